"""Compressed joblib files: a pickle (with joblib's array bytes after its array wrappers) compressed
whole with zlib, gzip, bz2, lzma or xz, or in the "ZF" container of joblib before 0.10. The file is a container of one member, the decompressed
pickle, read through a decompressing source with bounded memory and scanned as a pickle file."""

from __future__ import annotations

import posixpath
import re
from typing import Iterator

from vesquor.formats.pickle import PICKLE_SUFFIXES
from vesquor.registry import Format, Recogniser, Sniff, register_format
from vesquor.sources import DecompressedSource, RangeSource, Source
from vesquor.targets import Target

NAME = "compressed"

#: The first bytes of each compressor's stream, as joblib writes them.
COMPRESSION_MAGIC = (
    (b"\x1f\x8b", "gzip"),
    (b"BZh", "bz2"),
    (b"\xfd7zXZ\x00", "xz"),
    (b"]\x00\x00", "lzma"),  # a raw .lzma stream with the default properties
)
COMPRESSED_SUFFIXES = PICKLE_SUFFIXES | {".z", ".gz", ".gzip", ".bz2", ".xz", ".lzma"}


#: joblib before 0.10 wrote compressed pickles and arrays as "ZF", the hexadecimal length of the
#: data padded with spaces to 19 characters (20 under Python 2, whose hex() adds an L), then a zlib
#: stream: `ZF0x31f               x^...`.
ZFILE_HEAD = re.compile(rb"ZF0x[0-9a-fA-F]{1,17}L? *(?=x)")


def compression_of(head: bytes) -> str | None:
    """The codec whose stream `head` starts, or None."""
    if ZFILE_HEAD.match(head):
        return "joblib_zfile"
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


#: The headers that are long enough to tell a compressed stream on their own: gzip with deflate,
#: xz, bz2 with its block or end-of-stream magic, joblib's ZF container.
SELF_EVIDENT_HEAD = re.compile(rb"\x1f\x8b\x08|\xfd7zXZ\x00|BZh[1-9](?:1AY&SY|\x17rE8P\x90)|" + ZFILE_HEAD.pattern)


def _recognise_by_content(sniff: Sniff) -> bool:
    """A gzip, bz2 or xz stream whatever the file is called: renaming `model.pkl.gz` to
    `model.bin` must not hide the pickle inside. The zlib and raw lzma headers are two and three
    bytes that binary data holds by chance, so those need a name too."""
    return SELF_EVIDENT_HEAD.match(sniff.head) is not None


def members(source: Source, target: Target) -> Iterator[Target]:
    yield Target(target.path, target.display, member=_inner_name(source.name), container=NAME, size=None, version=target.version)


def open_member(source: Source, member: str) -> Source:
    head = source.read_at(0, 64)
    codec = compression_of(head)
    assert codec is not None, "recognised by its compression header"
    if codec == "joblib_zfile":
        start = ZFILE_HEAD.match(head).end()
        return DecompressedSource(RangeSource(source, start, source.size - start, source.name), "zlib", member)
    return DecompressedSource(source, codec, member)


register_format(
    Format(
        NAME,
        "compressed joblib or pickle file",
        # By content after every format with a magic of its own, before text and binary.
        (Recogniser(37, _recognise), Recogniser(46, _recognise_by_content)),
        ("model_integrity", "executables"),
        detected_by="a pickle name (or `.z`, `.gz`, `.gzip`, `.bz2`, `.xz`, `.lzma`) and a compression header; a gzip, bz2, xz or old joblib (`ZF0x...`) stream under any name",
        members=members,
        open_member=open_member,
    )
)
