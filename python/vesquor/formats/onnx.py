"""ONNX models: one protobuf ModelProto (`.onnx`, or content that reads as one), judged by the
`onnx` check (vesquor.analysis.onnx_model) through the onnx package's message definitions, with
external data never loaded: a location that leaves the model's folder, operators of custom
domains (native code to load), and tensors whose data does not match their declared size.

Recognition by content reads the first fields of the message: a ModelProto starts with its IR
version (field 1, a small varint), and every field after it is one of ModelProto's own with its
own wire type, for example

    08 08                 ir_version = 8
    12 07 "pytorch"       producer_name
    1a 05 "2.1.0"         producer_version
    3a ...                graph
"""

from __future__ import annotations

from typing import Any

from vesquor.drivers.analysis import ReadingDriver, findings_of, not_applicable
from vesquor.registry import HIGH, DriverContext, Format, Recogniser, Sniff, Validator, register_format, register_validator

NAME = "onnx"
ENGINE = "onnx.ModelProto"

# ModelProto's fields by number, with their wire type (0: varint, 2: length-delimited).
_MODEL_FIELDS = {1: 0, 2: 2, 3: 2, 4: 2, 5: 0, 6: 2, 7: 2, 8: 2, 14: 2, 20: 2, 25: 2, 26: 2}
# IR versions published so far run from 1 to 11; a few more leave room for the next.
_MAX_IR_VERSION = 20


def _varint(data: bytes, at: int) -> tuple[int, int] | None:
    value = shift = 0
    while at < len(data) and shift < 64:
        byte = data[at]
        value |= (byte & 0x7F) << shift
        at += 1
        if not byte & 0x80:
            return value, at
        shift += 7
    return None


def looks_like_onnx(head: bytes, size: int) -> bool:
    """Whether the first bytes read as a ModelProto: the IR version first, then only ModelProto
    fields with their wire types and lengths inside the file, at least two fields in all."""
    if len(head) < 4 or head[0] != 0x08 or not 1 <= head[1] <= _MAX_IR_VERSION:
        return False
    at, fields = 2, 1
    while at < len(head):
        tag = _varint(head, at)
        if tag is None:
            break
        key, at = tag
        number, wire = key >> 3, key & 7
        if _MODEL_FIELDS.get(number) != wire:
            return False
        if wire == 0:
            value = _varint(head, at)
            if value is None:
                break
            at = value[1]
        else:
            length = _varint(head, at)
            if length is None:
                break
            at = length[1] + length[0]
            if at > size:
                return False
        fields += 1
    return fields >= 2


def _judge(ctx: DriverContext) -> Any:
    def judge() -> tuple[list[Any], dict[str, Any]]:
        from vesquor.analysis.onnx_model import MAX_MODEL_BYTES, analyse_onnx

        # The protobuf is parsed whole, as every ONNX loader does; over 2 GiB none can.
        data = ctx.read_at(0, min(ctx.size, MAX_MODEL_BYTES + 1))
        flags = analyse_onnx(data, ctx.folder)
        return findings_of(NAME, flags), {"judged": True, "folder_checked": ctx.folder is not None}

    return judge


def make_driver(ctx: DriverContext) -> Any:
    if ctx.kind != NAME:
        return not_applicable(NAME, ENGINE, ctx.kind)
    return ReadingDriver(NAME, ENGINE, _judge(ctx))


register_validator(
    Validator(
        NAME,
        "ONNX graphs: external data outside the model's folder, custom operator domains, tensor sizes; subgraphs and functions walked",
        make_driver,
        format_of=NAME,
        severities={"onnx": HIGH},
        rank=7,
    )
)


def _recognise(sniff: Sniff) -> bool:
    return looks_like_onnx(sniff.head, sniff.size)


register_format(
    Format(
        NAME,
        "ONNX model",
        # By name before the zip and pickle claims (an ONNX file is neither); by content late,
        # after every text format, so that only binary files are asked.
        (Recogniser(34, lambda s: s.suffix == ".onnx"), Recogniser(95, _recognise)),
        (NAME, "model_integrity", "executables"),
        detected_by="`.onnx`, or a protobuf that starts as an ONNX model does",
    )
)
