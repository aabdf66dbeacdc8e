"""SafeTensors: an 8-byte little-endian header length N, N bytes of JSON naming each tensor with its
dtype, shape and data offsets, then the tensor data.

The layout reader finds where the header ends without holding more than the header (at most the
engine's 100 MB limit, checked before anything is read); the data offsets are checked here against
the real file size, since the engine's header check sees only the header of a streamed file.
"""

from __future__ import annotations

import json
import struct
from dataclasses import dataclass

from vesquor import engine_rules
from vesquor.formats.common import ReadAt, Truncated
from vesquor.registry import HIGH, Format, Recogniser, Sniff, Validator, register_format, register_validator

NAME = "safetensors"
SAFETENSORS_MAX_HEADER = engine_rules.SAFETENSORS_MAX_HEADER


@dataclass
class SafeTensorsLayout:
    #: The bytes to validate as the header: the 8-byte prefix and the JSON header when its length
    #: is usable, else only what the checks of the prefix need.
    header: bytes
    #: N, the declared header length (None for a file shorter than 8 bytes).
    header_length: int | None
    #: Where the data region starts (8 + N), or None when N is unusable.
    data_start: int | None
    #: The finding for a header length past the end of the file, which needs the whole file to be
    #: stated by the engine's own header check and is stated here instead.
    stop_warning: str | None = None


def read_safetensors_layout(read_at: ReadAt, size: int) -> SafeTensorsLayout:
    if size < 8:
        return SafeTensorsLayout(read_at(0, size), None, None)
    prefix = read_at(0, 8)
    (length,) = struct.unpack("<Q", prefix)
    if length > SAFETENSORS_MAX_HEADER:
        return SafeTensorsLayout(prefix, length, None)
    if length > size - 8:
        return SafeTensorsLayout(prefix, length, None, engine_rules.header_past_end_warning(length, size))
    header = read_at(8, length)
    if len(header) < length:
        raise Truncated("the file ended inside the SafeTensors header")
    return SafeTensorsLayout(prefix + header, length, 8 + length)


U64_MAX = 2**64 - 1


class _UInt(int):
    """A JSON integer written without a minus sign (so -0 is not one)."""


def _parse_int(text: str) -> int:
    return int(text) if text.startswith("-") else _UInt(text)


def _is_uint(value: object) -> bool:
    return isinstance(value, _UInt) and value <= U64_MAX


def safetensors_offset_warnings(header_json: bytes, header_length: int, size: int) -> list[str]:
    """The data-offset findings of a SafeTensors header, in tensor-name order: an end past the end
    of the file, a start after the end. Entries whose "data_offsets" is not a pair of unsigned
    integers are passed over, as the engine's one-shot check does. Raises ValueError when the
    header is not a JSON object (the header check reports that)."""
    header = json.loads(header_json, parse_int=_parse_int)
    if not isinstance(header, dict):
        raise ValueError("header is not a JSON object")
    data_start = 8 + header_length
    warnings = []
    for name in sorted(header, key=lambda n: n.encode("utf-8", "surrogatepass")):
        value = header[name]
        if name == "__metadata__" or not isinstance(value, dict) or not value:
            continue
        offsets = value.get("data_offsets")
        if not isinstance(offsets, list) or len(offsets) != 2 or not all(_is_uint(o) for o in offsets):
            continue
        start, end = offsets
        if end + data_start > size:
            warnings.append(engine_rules.offset_past_end_warning(name, end + data_start, size))
        if start > end:
            warnings.append(engine_rules.offsets_reversed_warning(name, start, end))
    return warnings


def looks_like_safetensors(head: bytes, size: int) -> bool:
    """True when `head` (the first bytes of a file of `size` bytes) starts with a plausible
    SafeTensors length prefix followed by the opening brace of a JSON object."""
    if size < 10 or len(head) < 9:
        return False
    (length,) = struct.unpack_from("<Q", head)
    if not 2 <= length <= min(SAFETENSORS_MAX_HEADER, size - 8):
        return False
    text = head[8:8 + min(length, 64)].lstrip(b" \t\r\n")
    return text.startswith(b"{")


def _make_driver(ctx):  # type: ignore[no-untyped-def]
    from vesquor.drivers import SafeTensorsDriver

    return SafeTensorsDriver(ctx.pattern_groups, ctx.size, ctx.layout(NAME), ctx.read_at)


def _available() -> bool:
    from vesquor.drivers import native

    return native("validate_safetensors") is not None or native("SafeTensorsStreamingValidator") is not None


register_validator(
    Validator(
        NAME,
        "SafeTensors header, tensor names, data offsets and tensor data",
        _make_driver,
        _available,
        format_of=NAME,
        severities={"format": HIGH, "name": HIGH, "offsets": HIGH, "tensor_data": HIGH},
        rank=0,
    )
)

# The name wins where it names the format: a "model.safetensors" with a forged header is judged as
# SafeTensors, never passed as something harmless. The content is asked later, after the GGUF
# magic, for names that say nothing ("pytorch_model.bin").
register_format(
    Format(
        NAME,
        "SafeTensors weights",
        (
            Recogniser(10, lambda s: s.suffix == ".safetensors"),
            Recogniser(30, lambda s: looks_like_safetensors(s.head, s.size)),
        ),
        (NAME, "model_integrity", "executables"),
        detected_by="`.safetensors`, or a valid length prefix followed by a JSON object",
        layout=read_safetensors_layout,
    )
)

__all__ = ["SafeTensorsLayout", "read_safetensors_layout", "safetensors_offset_warnings", "looks_like_safetensors", "Sniff"]
