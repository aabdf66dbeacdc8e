"""Two small formats that exist only for the tests, each one module and one registry row, to show
that a format plugs in with no other file edited:

    toy     "TOY" + a version byte, then anything. Its own check reports a version other than 1
            at offset 3; the default policy adds the supply-chain catalogue.
    toybox  a container: "TBOX", then members, each a u16 name length, the name, a u32 data
            length and the data. Its members are scanned one by one as files of their own.

Importing this module registers both. `unregister()` takes them out again.
"""

from __future__ import annotations

import struct
from typing import Iterator

from vesquor import registry
from vesquor.registry import HIGH, Format, Recogniser, Validator
from vesquor.report import Finding, ValidatorResult
from vesquor.sources import RangeSource, Source
from vesquor.targets import Target

TOY_MAGIC = b"TOY"
TOYBOX_MAGIC = b"TBOX"


class ToyHeaderDriver:
    """Reads the version byte up front; needs none of the streamed bytes."""

    def __init__(self, ctx: registry.DriverContext):
        self.name, self.engine, self.offset, self.length = "toy_header", "tests.toy_formats", 0, 0
        self.version = ctx.read_at(3, 1)

    def feed(self, piece: bytes) -> None:
        pass

    def finish(self) -> ValidatorResult:
        findings = []
        if self.version != b"\x01":
            shown = self.version.hex() or "missing"
            findings.append(Finding("toy_header", "format:bad_version", HIGH, f"toy version {shown}, not 01", offset=3))
        return ValidatorResult(self.name, self.engine, 0, 0, {"version": self.version.hex()}, findings)


def toybox_entries(source: Source) -> Iterator[tuple[str, int, int]]:
    """(name, data offset, data length) of each member, in file order."""
    position = len(TOYBOX_MAGIC)
    while position < source.size:
        (name_length,) = struct.unpack("<H", source.read_at(position, 2))
        name = source.read_at(position + 2, name_length).decode()
        (length,) = struct.unpack("<I", source.read_at(position + 2 + name_length, 4))
        start = position + 6 + name_length
        yield name, start, length
        position = start + length


def toybox_members(source: Source, target: Target) -> Iterator[Target]:
    for name, _, length in toybox_entries(source):
        yield Target(target.path, target.display, member=name, container="toybox", size=length)


def toybox_open_member(source: Source, member: str) -> Source:
    for name, start, length in toybox_entries(source):
        if name == member:
            return RangeSource(source, start, length, name)
    raise KeyError(member)


def toybox(*members: tuple[str, bytes]) -> bytes:
    out = TOYBOX_MAGIC
    for name, data in members:
        out += struct.pack("<H", len(name)) + name.encode() + struct.pack("<I", len(data)) + data
    return out


VALIDATOR = Validator("toy_header", "the toy format's version byte", ToyHeaderDriver, format_of="toy", severities={"format": HIGH})
TOY = Format(
    "toy",
    "toy test format",
    (Recogniser(15, lambda s: s.head.startswith(TOY_MAGIC)),),
    ("toy_header", "supply_chain"),
    detected_by="the magic `TOY`",
)
TOYBOX = Format(
    "toybox",
    "toy test container",
    (Recogniser(16, lambda s: s.head.startswith(TOYBOX_MAGIC)),),
    ("model_integrity",),
    detected_by="the magic `TBOX`",
    members=toybox_members,
    open_member=toybox_open_member,
)

registry.register_validator(VALIDATOR)
registry.register_format(TOY)
registry.register_format(TOYBOX)


def unregister() -> None:
    registry.unregister_format("toybox")
    registry.unregister_format("toy")
    registry.unregister_validator("toy_header")
