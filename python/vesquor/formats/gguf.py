"""GGUF: a self-describing container of metadata and tensors, read here by vesquor's own reader
(the engine reads no GGUF structure). The reader records every structural problem with the byte
offset it concerns, and where the tensor data starts, which is the region the GGUF safety check reads.

Layout, little-endian (version 1 uses 32-bit counts and lengths where later ones use 64):

    "GGUF"  u32 version  u64 tensor_count  u64 kv_count
    kv_count x { string key, u32 value_type, value }       string = u64 length + bytes
    tensor_count x { string name, u32 n_dims, u64 dims[n_dims], u32 ggml_type, u64 offset }
    padding to `general.alignment` (default 32), then the tensor data; offsets count from there.

The reader never holds more than a 1 MiB window of the file; string values are skipped, not read,
and keys and tensor names are read only up to the format's limits.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

from vesquor import engine_rules
from vesquor.formats.common import ReadAt, Truncated
from vesquor.registry import HIGH, MEDIUM, Format, Recogniser, Validator, register_format, register_validator

NAME = "gguf"
GGUF_MAGIC = engine_rules.GGUF_MAGIC

GGUF_VERSIONS = (1, 2, 3)
GGUF_DEFAULT_ALIGNMENT = 32
# Limits of the format's reference reader: keys are at most 65535 bytes, tensor names at most 64,
# tensors have at most 4 dimensions. Nested arrays deeper than this are not written by any
# converter and bound the recursion.
GGUF_MAX_KEY = 65535
GGUF_MAX_NAME = 64
GGUF_MAX_DIMS = 4
GGUF_MAX_ARRAY_DEPTH = 4

# Value types: fixed sizes of the scalar ones; 8 is a string, 9 an array.
_SCALAR_SIZE = {0: 1, 1: 1, 2: 2, 3: 2, 4: 4, 5: 4, 6: 4, 7: 1, 10: 8, 11: 8, 12: 8}
_STRING, _ARRAY, _UINT32 = 8, 9, 4

# ggml tensor types: (elements per block, bytes per block). Types not listed (new ones) are
# accepted without a size check.
GGML_BLOCKS = {
    0: (1, 4), 1: (1, 2), 2: (32, 18), 3: (32, 20), 6: (32, 22), 7: (32, 24), 8: (32, 34), 9: (32, 40),
    10: (256, 84), 11: (256, 110), 12: (256, 144), 13: (256, 176), 14: (256, 210), 15: (256, 292),
    16: (256, 66), 17: (256, 74), 18: (256, 98), 19: (256, 50), 20: (32, 18), 21: (256, 110),
    22: (256, 82), 23: (256, 136), 24: (1, 1), 25: (1, 2), 26: (1, 4), 27: (1, 8), 28: (1, 8),
    29: (256, 56), 30: (1, 2), 34: (256, 54), 35: (256, 66), 39: (32, 17), 40: (64, 36), 41: (128, 18),
}

_WINDOW = 1 << 20


@dataclass
class GgufLayout:
    #: (rule, message) pairs: every structural problem found, in file order.
    problems: list[tuple[str, str]] = field(default_factory=list)
    #: The byte offset each problem concerns, beside `problems`.
    offsets: list[int] = field(default_factory=list)
    version: int | None = None
    tensor_count: int | None = None
    metadata_count: int | None = None
    alignment: int = GGUF_DEFAULT_ALIGNMENT
    #: Where the tensor data starts, or None when the structure could not be read that far.
    data_start: int | None = None

    def add(self, rule: str, message: str, offset: int) -> None:
        self.problems.append((rule, message))
        self.offsets.append(offset)

    def result(self) -> dict:
        return {
            "is_valid": not self.problems,
            "version": self.version,
            "tensor_count": self.tensor_count,
            "metadata_count": self.metadata_count,
            "alignment": self.alignment,
            "data_offset": self.data_start,
            "warnings": [message for _, message in self.problems],
        }


class _Cursor:
    """Sequential reads through a window of the file."""

    def __init__(self, read_at: ReadAt, size: int):
        self.read_at = read_at
        self.size = size
        self.pos = 0
        self._window = b""
        self._window_at = 0

    def remaining(self) -> int:
        return self.size - self.pos

    def take(self, n: int, what: str) -> bytes:
        if n > self.remaining():
            raise Truncated(f"{what} at offset {self.pos} needs {n} bytes, the file has {self.remaining()} left")
        start = self.pos - self._window_at
        if start < 0 or start + n > len(self._window):
            self._window = self.read_at(self.pos, max(n, _WINDOW))
            self._window_at = self.pos
            start = 0
            if len(self._window) < n:
                raise Truncated(f"{what} at offset {self.pos}: the file ended early")
        self.pos += n
        return self._window[start:start + n]

    def skip(self, n: int, what: str) -> None:
        if n > self.remaining():
            raise Truncated(f"{what} at offset {self.pos} needs {n} bytes, the file has {self.remaining()} left")
        self.pos += n

    def u32(self, what: str) -> int:
        return struct.unpack("<I", self.take(4, what))[0]

    def u64(self, what: str) -> int:
        return struct.unpack("<Q", self.take(8, what))[0]


def read_gguf_layout(read_at: ReadAt, size: int) -> GgufLayout:
    """The structure of a GGUF file and its problems. Reading stops at the first problem that
    leaves the rest unreadable (a wrong magic, a length past the end); others are collected."""
    return _Reader(read_at, size).read()


class _Reader:
    """One pass over the structure: the header, the metadata, the tensor table, then the checks
    of each tensor against the data region. Each part returns False when the rest cannot be read."""

    def __init__(self, read_at: ReadAt, size: int):
        self.size = size
        self.cur = _Cursor(read_at, size)
        self.layout = GgufLayout()
        self.count = self.cur.u64
        self.version = 0

    def read(self) -> GgufLayout:
        try:
            if self._header():
                tensor_count = self.layout.tensor_count or 0
                self._metadata(self.layout.metadata_count or 0)
                self._check_tensors(self._tensor_table(tensor_count))
        except Truncated as e:
            self.layout.add("format:truncated", f"GGUF structure truncated: {e}", self.cur.pos)
        except _Malformed as e:
            self.layout.add(e.rule, e.message, self.cur.pos)
        return self.layout

    def _header(self) -> bool:
        cur, layout, size = self.cur, self.layout, self.size
        magic = cur.take(4, "magic") if size >= 4 else b""
        if magic != GGUF_MAGIC:
            shown = magic.hex(" ") if magic else f"a {size}-byte file"
            layout.add("format:bad_magic", f"GGUF magic missing: the file starts with {shown}, not 47 47 55 46 ('GGUF')", 0)
            return False
        self.version = layout.version = cur.u32("version")
        if self.version not in GGUF_VERSIONS:
            layout.add("format:unsupported_version", f"unsupported GGUF version {self.version} (known: 1, 2, 3)", 4)
            return False
        self.count = cur.u32 if self.version == 1 else cur.u64
        tensor_count = self.count("tensor count")
        kv_count_at = cur.pos
        kv_count = self.count("metadata count")
        layout.tensor_count, layout.metadata_count = tensor_count, kv_count
        # The smallest metadata entry is an empty key, a type and a one-byte value (13 bytes in
        # version 2 and later); the smallest tensor entry is an empty name, no dimensions, a type
        # and an offset (24 bytes). A count the rest of the file cannot hold is a forgery.
        if kv_count * 13 > cur.remaining():
            layout.add("format:count_too_large", f"declares {kv_count} metadata entries, more than the {size}-byte file can hold", kv_count_at)
            return False
        if tensor_count * 24 > cur.remaining():
            layout.add("format:count_too_large", f"declares {tensor_count} tensors, more than the {size}-byte file can hold", 8)
            return False
        return True

    def _string_length(self, what: str) -> int:
        return self.count(f"length of {what}")

    def _value(self, value_type: int, what: str, depth: int = 0) -> bytes | None:
        """A scalar value's bytes; strings and arrays are skipped (None)."""
        cur = self.cur
        if value_type in _SCALAR_SIZE:
            return cur.take(_SCALAR_SIZE[value_type], what)
        if value_type == _STRING:
            cur.skip(self._string_length(what), what)
            return None
        if value_type != _ARRAY:
            raise _Malformed("format:bad_value", f"{what}: unknown value type {value_type}")
        if depth >= GGUF_MAX_ARRAY_DEPTH:
            raise _Malformed("format:bad_value", f"{what}: arrays nested deeper than {GGUF_MAX_ARRAY_DEPTH}")
        element_type = cur.u32(f"element type of {what}")
        n = self.count(f"length of {what}")
        if element_type in _SCALAR_SIZE:
            cur.skip(n * _SCALAR_SIZE[element_type], what)
        elif element_type == _STRING:
            if n * (4 if self.version == 1 else 8) > cur.remaining():
                raise Truncated(f"{what}: an array of {n} strings cannot fit in the rest of the file")
            for _ in range(n):
                cur.skip(self._string_length(what), what)
        elif element_type == _ARRAY:
            if n * 12 > cur.remaining():
                raise Truncated(f"{what}: an array of {n} arrays cannot fit in the rest of the file")
            for _ in range(n):
                self._value(_ARRAY, what, depth + 1)
        else:
            raise _Malformed("format:bad_value", f"{what}: unknown array element type {element_type}")
        return None

    def _metadata(self, kv_count: int) -> None:
        cur, layout = self.cur, self.layout
        alignment_value = None
        alignment_at = 0
        for index in range(kv_count):
            entry_at = cur.pos
            key_length = self._string_length(f"metadata key {index}")
            if key_length > GGUF_MAX_KEY:
                raise _Malformed("format:bad_key", f"metadata key {index} is {key_length} bytes long (at most {GGUF_MAX_KEY})")
            raw_key = cur.take(key_length, f"metadata key {index}")
            try:
                key = raw_key.decode("utf-8")
            except UnicodeDecodeError:
                key = raw_key.decode("utf-8", "backslashreplace")
                layout.add("metadata:invalid_key", f"metadata key {key!r} is not valid UTF-8", entry_at)
            value_type = cur.u32(f"type of {key!r}")
            value = self._value(value_type, f"metadata {key!r}")
            if key == "general.alignment":
                if value_type != _UINT32:
                    layout.add("format:bad_alignment", f"general.alignment has value type {value_type}, not uint32", entry_at)
                elif value is not None:
                    alignment_value = struct.unpack("<I", value)[0]
                    alignment_at = entry_at
        if alignment_value is not None:
            if alignment_value == 0 or alignment_value & (alignment_value - 1):
                layout.add("format:bad_alignment", f"general.alignment {alignment_value} is not a power of two", alignment_at)
            else:
                layout.alignment = alignment_value

    def _tensor_table(self, tensor_count: int) -> list[tuple[str, list[int], int, int]]:
        """(name, dims, ggml type, data offset) of each tensor, in table order."""
        cur, layout = self.cur, self.layout
        tensors = []
        names: set[bytes] = set()
        for index in range(tensor_count):
            entry_at = cur.pos
            name_length = self._string_length(f"name of tensor {index}")
            if name_length > GGUF_MAX_NAME:
                layout.add("tensor:long_name", f"tensor {index} has a {name_length}-byte name (at most {GGUF_MAX_NAME})", entry_at)
                cur.skip(name_length, f"name of tensor {index}")
                raw_name = b"#%d" % index
            else:
                raw_name = cur.take(name_length, f"name of tensor {index}")
            name = raw_name.decode("utf-8", "backslashreplace")
            if raw_name in names:
                layout.add("tensor:duplicate_name", f"tensor name {name!r} occurs more than once", entry_at)
            names.add(raw_name)
            n_dims = cur.u32(f"dimension count of tensor {name!r}")
            if n_dims > GGUF_MAX_DIMS:
                raise _Malformed("tensor:bad_dims", f"tensor {name!r} declares {n_dims} dimensions (at most {GGUF_MAX_DIMS})")
            dims = [self.count(f"dimensions of tensor {name!r}") for _ in range(n_dims)]
            ggml_type = cur.u32(f"type of tensor {name!r}")
            offset = cur.u64(f"offset of tensor {name!r}")
            tensors.append((name, dims, ggml_type, offset))
        return tensors

    def _check_tensors(self, tensors: list[tuple[str, list[int], int, int]]) -> None:
        """Where the data region starts, and each tensor's alignment, shape and extent in it."""
        layout, size = self.layout, self.size
        alignment = layout.alignment
        data_start = -(-self.cur.pos // alignment) * alignment
        if tensors and data_start > size:
            layout.add("format:truncated", f"the tensor data should start at offset {data_start}, past the end of the {size}-byte file", self.cur.pos)
            return
        layout.data_start = min(data_start, size)
        for name, dims, ggml_type, offset in tensors:
            at = data_start + offset
            if offset % alignment:
                layout.add("tensor:misaligned", f"tensor {name!r} data offset {offset} is not a multiple of the alignment {alignment}", at)
            elements = 1
            for d in dims:
                elements *= d
            block = GGML_BLOCKS.get(ggml_type)
            nbytes = 0
            if block is not None:
                per_block, block_bytes = block
                if elements % per_block:
                    layout.add("tensor:bad_shape", f"tensor {name!r} has {elements} elements, not a multiple of its type's block of {per_block}", at)
                nbytes = elements // per_block * block_bytes
            end = at + nbytes
            if end > size:
                layout.add("tensor:out_of_bounds", f"tensor {name!r} data ends at offset {end}, past the end of the {size}-byte file", at)


class _Malformed(Exception):
    def __init__(self, rule: str, message: str):
        super().__init__(message)
        self.rule = rule
        self.message = message


def gguf_data_region(layout: GgufLayout, size: int) -> tuple[int, int]:
    start = 0 if layout.data_start is None else layout.data_start
    return start, size - start


def _make_driver(ctx):  # type: ignore[no-untyped-def]
    from vesquor.drivers import GgufDriver

    return GgufDriver(ctx.layout(NAME), ctx.size)


register_validator(
    Validator(
        NAME,
        "GGUF container: magic, version, metadata, tensor table and offsets",
        _make_driver,
        format_of=NAME,
        severities={"format": HIGH, "metadata": MEDIUM, "tensor": HIGH},
        rank=0,
    )
)

# The magic claims a file whatever its name ("tokenizer.json" starting with GGUF is GGUF), but a
# ".safetensors" name is asked first.
register_format(
    Format(
        NAME,
        "GGUF model",
        (Recogniser(20, lambda s: s.suffix == ".gguf" or s.head.startswith(GGUF_MAGIC)),),
        (NAME, "gguf_safety", "model_integrity", "executables"),
        detected_by="`.gguf`, or the magic `GGUF`",
        layout=read_gguf_layout,
        # The GGUF safety catalogue looks for URLs and shell words, which the metadata holds
        # legitimately ("general.url"); the tensor data does not.
        data_region=gguf_data_region,
        data_only=frozenset({"gguf_safety"}),
    )
)
