"""TorchScript code: the `code/` members of a TorchScript archive (a PyTorch zip holding
`constants.pkl` beside its `data.pkl`), `<folder>/code/__torch__/....py`, which hold the model's
methods as Python-syntax source that the loader compiles and runs. The `torchscript` check
(vesquor.analysis.torchscript) reads each member's syntax tree: calls that reach the operating
system, files or the network, and operators of namespaces PyTorch does not ship, are findings;
the ordinary tensor code of real models (`torch.*`, `ops.prim.*`, methods of `self`) is not.

The archive is a PyTorch zip (vesquor.formats.archive): its pickles are analysed as pickles,
and each code member is a file of this kind.
"""

from __future__ import annotations

import re
from typing import Any

from vesquor.analysis import MEDIUM, Flag
from vesquor.drivers.analysis import HeldDriver, not_applicable
from vesquor.registry import HIGH, DriverContext, Format, Recogniser, Sniff, Validator, register_format, register_validator

NAME = "torchscript"
KIND = "torchscript_code"
ENGINE = "vesquor.analysis.torchscript"

# Members are judged whole up to this size; the analyser reads the first 4 Mi characters of a
# larger one by tokens and says so. Past this, the member is a finding without being read.
HOLD_LIMIT = 64 << 20


def is_torchscript_member(name: str) -> bool:
    """A Python file below a `code/__torch__` folder, as TorchScript writes its members."""
    parts = name.replace("\\", "/").split("/")
    if not parts[-1].endswith(".py"):
        return False
    return any(part == "code" and index + 1 < len(parts) and parts[index + 1].startswith("__torch__") for index, part in enumerate(parts[:-1]))


# A method whose `self` is typed with TorchScript's own class path, at the start of a line, as
# TorchScript writes every method: "  def forward(self: __torch__.vad.model.Model,".
_TYPED_METHOD = re.compile(rb"^[ \t]*def \w+\(self: __torch__\.", re.M)
# Import statements at the start of a line: written Python has them, TorchScript members do not.
_IMPORT_LINE = re.compile(rb"^(?:import|from)[ \t]+\w", re.M)


def looks_like_torchscript(head: bytes) -> bool:
    """Text whose methods are typed with TorchScript's own class paths, without the imports every
    hand-written Python module starts with."""
    return b"\x00" not in head and _TYPED_METHOD.search(head) is not None and _IMPORT_LINE.search(head) is None


def _recognise(sniff: Sniff) -> bool:
    return b"\x00" not in sniff.head and (is_torchscript_member(sniff.name) or looks_like_torchscript(sniff.head))


def _judge(member: str) -> Any:
    def judge(data: bytes) -> tuple[list[Flag], dict[str, Any]]:
        from vesquor.analysis.torchscript import analyse_torchscript_code

        text = data.decode("utf-8", "replace")
        # The flags' member is the target's own (set by the scan when this is a member).
        return analyse_torchscript_code(text, ""), {}

    return judge


def _too_large(length: int, marked: bool) -> list[Flag]:
    return [Flag("torchscript:too_large", MEDIUM, f"code member of {length} bytes is over the {HOLD_LIMIT} bytes read; not judged")]


def make_driver(ctx: DriverContext) -> Any:
    if ctx.kind != KIND:
        return not_applicable(NAME, ENGINE, ctx.kind)
    return HeldDriver(NAME, ENGINE, 0, ctx.size, HOLD_LIMIT, _judge(ctx.name), _too_large)


register_validator(
    Validator(
        NAME,
        "TorchScript code members: calls reaching the system, files or the network, operators of namespaces PyTorch does not ship",
        make_driver,
        format_of=KIND,
        severities={"torchscript": HIGH},
        rank=7,
    )
)

register_format(
    Format(
        KIND,
        "TorchScript code (a `code/` member of a TorchScript archive)",
        # Ahead of the Python sources (60): TorchScript's methods are not a library's Python.
        (Recogniser(55, _recognise),),
        (NAME, "executables"),
        detected_by="a `.py` below `code/__torch__`, or text typed with `__torch__.` classes",
    )
)
