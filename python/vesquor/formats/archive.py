"""Zip archives, read through Python's zipfile for the central directory only: members are read
in place from the archive (a stored member as a byte range, a compressed one through zipfile's
decompressing reader, chunk by chunk) and never extracted to disk.

Two formats share the reading: a PyTorch zip (any name, .pt, .pth, .bin, .ckpt...: a zip whose
entries sit in one folder with a `data.pkl`; its pickles are analysed, the code/ members of a
TorchScript archive judged by the torchscript check, its storages searched for embedded
executables) and any other zip (NumPy's .npz
among them). The archive check reports what makes an archive hostile to whoever extracts it: too
many members, too many bytes, a compression ratio no model reaches, names that leave the folder,
encrypted members, archives nested deeper than a few levels. Members over those limits are
listed as findings and not scanned.
"""

from __future__ import annotations

import io
import posixpath
import re
import zipfile
from dataclasses import dataclass, field
from typing import Any, Iterator

from vesquor.formats.common import ReadAt
from vesquor.registry import HIGH, MEDIUM, Format, Recogniser, Sniff, Validator, register_format, register_validator
from vesquor.report import Finding, ValidatorResult
from vesquor.sources import RangeSource, ScanError, Source
from vesquor.targets import Target

ZIP = "zip"
PYTORCH_ZIP = "pytorch_zip"
ZIP_MAGIC = (b"PK\x03\x04", b"PK\x05\x06")

#: A model archive holds a few thousand storages; a hundred thousand entries is a bomb or a hoard.
MAX_MEMBERS = 100_000
#: Declared bytes of all members together.
MAX_TOTAL_SIZE = 64 << 30
#: Weights compress by a few times at most; a thousand times is a crafted stream of zeros.
MAX_RATIO = 1000
#: Ratios are judged only above this size: a tiny member compresses as it likes.
RATIO_MIN_SIZE = 1 << 20
#: Archives inside archives: the depth at which the check stops looking.
MAX_NESTING = 3


class _SourceFile(io.RawIOBase):
    """A source as the seekable binary file zipfile reads."""

    def __init__(self, read_at: ReadAt, size: int):
        self.read_at, self.size, self.position = read_at, size, 0

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        self.position = {io.SEEK_SET: 0, io.SEEK_CUR: self.position, io.SEEK_END: self.size}[whence] + offset
        return self.position

    def tell(self) -> int:
        return self.position

    def readinto(self, buffer: Any) -> int:
        data = self.read_at(self.position, len(buffer))
        buffer[: len(data)] = data
        self.position += len(data)
        return len(data)


@dataclass
class ZipLayout:
    entries: list[zipfile.ZipInfo] = field(default_factory=list)
    problems: list[tuple[str, str, str]] = field(default_factory=list)  # (rule, message, member)
    skipped: set[str] = field(default_factory=set)  # members not scanned
    error: str = ""


def _escapes(name: str) -> bool:
    path = name.replace("\\", "/")
    return path.startswith("/") or (len(path) > 1 and path[1] == ":") or ".." in path.split("/")


def read_zip_layout(read_at: ReadAt, size: int) -> ZipLayout:
    layout = ZipLayout()
    try:
        with zipfile.ZipFile(io.BufferedReader(_SourceFile(read_at, size), 1 << 16)) as archive:
            entries = archive.infolist()
    except (zipfile.BadZipFile, zipfile.LargeZipFile, ValueError, EOFError, OSError) as e:
        layout.error = str(e)
        layout.problems.append(("archive:malformed", f"the central directory cannot be read ({e})", ""))
        return layout
    if len(entries) > MAX_MEMBERS:
        layout.problems.append(("archive:too_many_members", f"{len(entries)} members (more than {MAX_MEMBERS})", ""))
        layout.skipped.update(info.filename for info in entries[MAX_MEMBERS:])
        entries = entries[:MAX_MEMBERS]
    total = 0
    for info in entries:
        name = info.filename
        if _escapes(name):
            layout.problems.append(("archive:path_traversal", f"member name {name!r} leaves the folder it is extracted to", name))
        if info.flag_bits & 0x1:
            layout.problems.append(("archive:encrypted", f"member {name!r} is encrypted and cannot be scanned", name))
            layout.skipped.add(name)
            continue
        if info.file_size >= RATIO_MIN_SIZE and info.file_size > MAX_RATIO * max(1, info.compress_size):
            layout.problems.append(("archive:compression_ratio", f"member {name!r} expands {info.file_size // max(1, info.compress_size)} times (a decompression bomb)", name))
            layout.skipped.add(name)
            continue
        total += info.file_size
        if total > MAX_TOTAL_SIZE:
            layout.problems.append(("archive:total_size", f"members declare more than {MAX_TOTAL_SIZE} bytes", name))
            layout.skipped.add(name)
            continue
        if info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA):
            layout.problems.append(("archive:unsupported", f"member {name!r} uses compression method {info.compress_type}", name))
            layout.skipped.add(name)
    layout.entries = entries
    return layout


def looks_like_zip(head: bytes) -> bool:
    return head.startswith(ZIP_MAGIC)


# The first entry of an archive PyTorch wrote: its pickle (`<folder>/data.pkl`), or, in the
# TorchScript archives of older versions, a storage (`<folder>/data/0`) or a record beside them.
_PYTORCH_FIRST_ENTRY = re.compile(rb"(?:[^/]+/)?(?:data\.pkl|data/\d+|version|byteorder|\.data/version)")


def looks_like_pytorch_zip(sniff: Sniff) -> bool:
    """A zip whose first entry is one PyTorch writes first, or whose first bytes name a
    `<folder>/data.pkl` (PyTorch writes the pickle first, and the version record and byte order
    record beside it)."""
    if not sniff.head.startswith(b"PK\x03\x04") or len(sniff.head) < 30:
        return False
    length = int.from_bytes(sniff.head[26:28], "little")
    first = sniff.head[30:30 + length]
    return _PYTORCH_FIRST_ENTRY.fullmatch(first) is not None or b"/data.pkl" in sniff.head


def _holds_data_pkl(layout: ZipLayout) -> bool:
    """Whether the archive holds `data.pkl` at its top or in its one top folder, as PyTorch writes it."""
    return any(info.filename == "data.pkl" or (info.filename.count("/") == 1 and info.filename.endswith("/data.pkl")) for info in layout.entries)


def _layout_of(source: Source) -> ZipLayout:
    return read_zip_layout(source.read_at, source.size)


def members(source: Source, target: Target) -> Iterator[Target]:
    layout = _layout_of(source)
    if layout.error:
        return  # the archive check of the file itself reports it
    # The whole listing says what the first bytes may not: a TorchScript archive written by an
    # older PyTorch puts its storages first and data.pkl far past them.
    container = PYTORCH_ZIP if looks_like_pytorch_zip(Sniff.of(source.name, source.read_at(0, 4096), source.size)) or _holds_data_pkl(layout) else ZIP
    for info in layout.entries:
        if info.is_dir() or info.filename in layout.skipped:
            continue
        yield Target(target.path, target.display, member=info.filename, container=container, size=info.file_size, version=target.version)


class ZipMemberSource:
    """A compressed member, decompressed by zipfile chunk by chunk (and checked against its CRC);
    `read_at` reads again from the start of the member. Closing it closes the archive source."""

    def __init__(self, parent: Source, info: zipfile.ZipInfo):
        self.parent, self.info, self.name, self.size = parent, info, info.filename, info.file_size

    def _open(self) -> Any:
        archive = zipfile.ZipFile(io.BufferedReader(_SourceFile(self.parent.read_at, self.parent.size), 1 << 16))
        return archive, archive.open(self.info)

    def read_at(self, offset: int, n: int) -> bytes:
        archive, member = self._open()
        with archive, member:
            remaining = offset
            while remaining > 0:
                skipped = member.read(min(remaining, 1 << 20))
                if not skipped:
                    return b""
                remaining -= len(skipped)
            return member.read(n)

    def chunks(self, chunk_size: int) -> Iterator[bytes]:
        archive, member = self._open()
        read = 0
        try:
            with archive, member:
                while piece := member.read(chunk_size):
                    read += len(piece)
                    yield piece
        except (zipfile.BadZipFile, EOFError, OSError, ValueError) as e:
            raise ScanError(f"member {self.name} cannot be read ({e})") from None
        if read != self.size:
            raise ScanError(f"member {self.name}: {read} bytes read, {self.size} declared")

    def close(self) -> None:
        self.parent.close()


def open_member(source: Source, member: str) -> Source:
    layout = _layout_of(source)
    info = next((entry for entry in layout.entries if entry.filename == member), None)
    if info is None or member in layout.skipped:
        raise ScanError(f"no member {member!r} to scan in the archive")
    if info.compress_type == zipfile.ZIP_STORED:
        # The data follows the local header, whose name and extra field may differ in length from
        # the central directory's.
        local = source.read_at(info.header_offset, 30)
        if len(local) < 30 or not local.startswith(b"PK\x03\x04"):
            raise ScanError(f"member {member}: no local header at offset {info.header_offset}")
        start = info.header_offset + 30 + int.from_bytes(local[26:28], "little") + int.from_bytes(local[28:30], "little")
        return RangeSource(source, start, info.file_size, member)
    return ZipMemberSource(source, info)


class ArchiveDriver:
    """Reports the archive's own problems; its members are scanned as files of their own. A member
    that is itself an archive is listed to the nesting limit."""

    def __init__(self, layout: ZipLayout, size: int, read_at: ReadAt):
        self.name, self.engine, self.offset, self.length = "archive", "zipfile", 0, 0
        self.layout, self.size, self.read_at = layout, size, read_at

    def feed(self, piece: bytes) -> None:  # the central directory was read up front
        pass

    def finish(self) -> ValidatorResult:
        problems = list(self.layout.problems)
        nested = [info for info in self.layout.entries if info.filename.lower().endswith((".zip", ".npz", ".pt", ".pth"))]
        depth = _nesting(self.layout, self.read_at, self.size, 1)
        if depth > MAX_NESTING:
            problems.append(("archive:nesting", f"archives nested more than {MAX_NESTING} deep", ""))
        findings = [Finding(self.name, rule, SEVERITY[rule], message, member=member) for rule, message, member in problems]
        entries = self.layout.entries
        result = {
            "members": len(entries),
            "total_size": sum(info.file_size for info in entries),
            "compressed_size": sum(info.compress_size for info in entries),
            "skipped": sorted(self.layout.skipped),
            "nested_archives": [info.filename for info in nested],
        }
        return ValidatorResult(self.name, self.engine, self.offset, self.length, result, findings)


def _nesting(layout: ZipLayout, read_at: ReadAt, size: int, depth: int) -> int:
    """How deep archives nest below this one, looked at through stored members only and never
    past MAX_NESTING + 1 (a compressed nested archive is scanned as a member of its own)."""
    if depth > MAX_NESTING:
        return depth
    deepest = depth
    for info in layout.entries:
        if info.compress_type != zipfile.ZIP_STORED or info.filename in layout.skipped:
            continue
        local = read_at(info.header_offset, 30)
        if len(local) < 30:
            continue
        start = info.header_offset + 30 + int.from_bytes(local[26:28], "little") + int.from_bytes(local[28:30], "little")
        if not read_at(start, 4).startswith(ZIP_MAGIC) or start + info.file_size > size:
            continue
        def inner_read(offset: int, n: int, start: int = start, length: int = info.file_size) -> bytes:
            n = max(0, min(n, length - offset))
            return read_at(start + offset, n) if n else b""

        nested = read_zip_layout(inner_read, info.file_size)
        if not nested.error:
            deepest = max(deepest, _nesting(nested, inner_read, info.file_size, depth + 1))
        if deepest > MAX_NESTING:
            break
    return deepest


SEVERITY = {
    "archive:malformed": MEDIUM,
    "archive:too_many_members": HIGH,
    "archive:total_size": HIGH,
    "archive:compression_ratio": HIGH,
    "archive:path_traversal": HIGH,
    "archive:encrypted": MEDIUM,
    "archive:unsupported": MEDIUM,
    "archive:nesting": HIGH,
}

register_validator(
    Validator(
        "archive",
        "zip archives: member count, sizes, compression ratio, names that leave the folder, encryption, nesting",
        lambda ctx: ArchiveDriver(ctx.layout(ctx.kind), ctx.size, ctx.read_at),
        format_of=ZIP,
        severities={"archive": HIGH},
        rank=4,
    )
)

register_format(
    Format(
        PYTORCH_ZIP,
        "PyTorch zip archive",
        (Recogniser(33, looks_like_pytorch_zip),),
        ("archive", "model_integrity", "executables"),
        detected_by="a zip holding `<folder>/data.pkl`, or starting with a storage or record PyTorch writes, whatever its name",
        layout=read_zip_layout,
        members=members,
        open_member=open_member,
    )
)

register_format(
    Format(
        ZIP,
        "zip archive (NumPy .npz among them)",
        (Recogniser(36, lambda s: looks_like_zip(s.head) or s.suffix in (".zip", ".npz")),),
        ("archive", "model_integrity", "executables"),
        detected_by="the magic `PK\\x03\\x04`, or `.zip` / `.npz`",
        layout=read_zip_layout,
        members=members,
        open_member=open_member,
    )
)
