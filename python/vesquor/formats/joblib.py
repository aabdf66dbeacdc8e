"""Compressed joblib files: a pickle (with joblib's array bytes after its array wrappers) compressed
whole with zlib, gzip, bz2, lzma or xz. The file is a container of one member, the decompressed
pickle, read through a decompressing source with bounded memory and scanned as a pickle file."""

from __future__ import annotations

import posixpath
from typing import Iterator

from vesquor.formats.pickle import PICKLE_SUFFIXES
from vesquor.registry import Format, Recogniser, Sniff, register_format
from vesquor.sources import DecompressedSource, Source
from vesquor.targets import Target

NAME = "compressed"

#: The first bytes of each compressor's stream, as joblib writes them.
COMPRESSION_MAGIC = (
    (b"\x1f\x8b", "gzip"),
    (b"BZh", "bz2"),
    (b"\xfd7zXZ\x00", "xz"),
    (b"]\x00\x00", "lzma"),  # a raw .lzma stream with the default properties
)
COMPRESSED_SUFFIXES = PICKLE_SUFFIXES | {".z", ".gz", ".bz2", ".xz", ".lzma"}


def compression_of(head: bytes) -> str | None:
    """The codec whose stream `head` starts, or None."""
    for magic, codec in COMPRESSION_MAGIC:
        if head.startswith(magic):
            return codec
    # A zlib header: compression method 8, and the two bytes a multiple of 31.
    if len(head) >= 2 and head[0] == 0x78 and (head[0] << 8 | head[1]) % 31 == 0:
        return "zlib"
    return None


def _inner_name(name: str) -> str:
    base = posixpath.basename(name.replace("\\", "/"))
    stem, suffix = posixpath.splitext(base)
    # model.pkl.gz -> model.pkl; model.joblib stays model.joblib (recognised by its content).
    return stem if suffix.lower() in COMPRESSED_SUFFIXES - PICKLE_SUFFIXES else base


def _recognise(sniff: Sniff) -> bool:
    return sniff.suffix in COMPRESSED_SUFFIXES and compression_of(sniff.head) is not None


def members(source: Source, target: Target) -> Iterator[Target]:
    yield Target(target.path, target.display, member=_inner_name(source.name), container=NAME, size=None, version=target.version)


def open_member(source: Source, member: str) -> Source:
    codec = compression_of(source.read_at(0, 8))
    assert codec is not None, "recognised by its compression header"
    return DecompressedSource(source, codec, member)


register_format(
    Format(
        NAME,
        "compressed joblib or pickle file",
        (Recogniser(37, _recognise),),
        ("model_integrity", "executables"),
        detected_by="a pickle name (or `.z`, `.gz`, `.bz2`, `.xz`, `.lzma`) and a compression header",
        members=members,
        open_member=open_member,
    )
)
