"""SafeTensors: an 8-byte little-endian header length N, N bytes of JSON naming each tensor with its
dtype, shape and data offsets, then the tensor data.

The layout reader finds where the header ends without holding more than the header (at most the
engine's 100 MB limit, checked before anything is read); the header's structure (data offsets
against the real file size, dtypes, shapes, overlaps, holes, trailing bytes) is checked here by
the native layout check, since the engine's header check sees only the header of a streamed file.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass

from vesquor import _formats, engine_rules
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
    #: The header's structural findings (see safetensors_layout_findings), checked as soon as the
    #: header is read so that its JSON is held once; None when the header was not read.
    structure: list[tuple[str, str]] | None = None
    #: Why the structure could not be checked (the header is not a JSON object), or None.
    structure_error: str | None = None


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
    try:
        structure, error = safetensors_layout_findings(header, size), None
    except ValueError as e:
        structure, error = None, str(e)
    return SafeTensorsLayout(prefix + header, length, 8 + length, structure=structure, structure_error=error)


def safetensors_layout_findings(header_json: bytes, size: int) -> list[tuple[str, str]]:
    """The structural findings of a SafeTensors header of a `size`-byte file, as (rule, message)
    pairs, read natively in one pass without building the document: first each tensor's end past
    the file and start after its end, in tensor-name order (UTF-8 bytes); then, entry by entry,
    malformed data offsets, unknown dtypes, shapes that disagree with their offsets and metadata
    that is not string to string; then overlaps, holes and trailing bytes in offset order. Each
    rule's list is capped, with one line saying how many more there are. Raises ValueError when
    the header is not a JSON object (the header check reports that)."""
    return list(_formats.check_safetensors_layout(header_json, size)["findings"])


def safetensors_offset_warnings(header_json: bytes, header_length: int, size: int) -> list[str]:
    """The data-offset findings of a SafeTensors header, in tensor-name order: an end past the end
    of the file, a start after the end, worded as the engine's one-shot check words them. Entries
    whose "data_offsets" is not a pair of unsigned integers are left to offsets:malformed."""
    assert header_length == len(header_json), "the header is the JSON after the length prefix"
    return [message for rule, message in safetensors_layout_findings(header_json, size) if rule in engine_rules.OFFSET_RULES]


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

    return SafeTensorsDriver(ctx.pattern_groups, ctx.size, ctx.layout(NAME), ctx.read_at, ctx.shared)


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
        # The structural rules of the header (offsets:*, dtype:*, shape:*, metadata:*) are high: a
        # loader refuses such a file, or reads another tensor's bytes, or bytes no tensor owns.
        severities={"format": HIGH, "name": HIGH, "offsets": HIGH, "tensor_data": HIGH, "dtype": HIGH, "shape": HIGH, "metadata": HIGH},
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

__all__ = ["SafeTensorsLayout", "read_safetensors_layout", "safetensors_layout_findings", "safetensors_offset_warnings", "looks_like_safetensors", "Sniff"]
