"""Drivers of the structure analysers (vesquor.analysis): code that hides in files that look like
configuration. Each analyser is a plain function of a file's content; the driver gives it that
content and turns its flags into findings.

Two ways of getting the content, chosen by what the analyser needs:

- `HeldDriver` keeps the bytes it is fed, up to a bound, and judges them in `finish`: small text
  files (chat templates, tokenizer configurations, TorchScript code). A file past the bound is
  judged by `too_large(size)` instead, which is a finding where the file is certainly code (a
  template file of 50 MB is not a template anyone renders) and nothing where it may not be.
- `ReadingDriver` is fed nothing and reads what it needs through the file's positioned reads
  in `finish` (an ONNX protobuf, the members of a Keras archive, an HDF5 file's attributes).

Both report the validator's engine as the analyser's module and the findings in the analyser's
own severities.
"""

from __future__ import annotations

from typing import Any, Callable

from vesquor.analysis import Flag
from vesquor.report import Finding, ValidatorResult

Judge = Callable[[bytes], "tuple[list[Flag], dict[str, Any]]"]


def findings_of(validator: str, flags: list[Flag], where: str = "") -> list[Finding]:
    """The findings of `flags`. `where` ("template 'default'") leads each message when the flag's
    place is not a member of the file (a named template, an HDF5 attribute)."""
    lead = f"{where}: " if where else ""
    return [Finding(validator, flag.rule, flag.severity, lead + flag.message, member=flag.member, offset=flag.offset) for flag in flags]


class HeldDriver:
    """Holds up to `limit` bytes of its region, then `judge(data) -> (flags, result fields)`.
    Past the limit the bytes are dropped and `too_large(length, marked) -> flags` judges the
    file, `marked` saying whether the bytes `marker` occur in it (a JSON key that says the file
    holds what the analyser reads)."""

    def __init__(self, name: str, engine: str, offset: int, length: int, limit: int, judge: Callable[[bytes], tuple[list[Flag], dict[str, Any]]],
                 too_large: Callable[[int, bool], list[Flag]], marker: bytes = b""):
        self.name, self.engine, self.offset, self.length = name, engine, offset, length
        self.judge, self.too_large, self.marker = judge, too_large, marker
        self.held: list[bytes] | None = [] if length <= limit else None
        self.tail, self.marked = b"", False

    def feed(self, piece: bytes) -> None:
        if self.held is not None:
            self.held.append(piece)
        elif self.marker and not self.marked:
            # The end of the previous piece is carried so that a marker split between two pieces is seen.
            keep = len(self.marker) - 1
            self.marked = self.marker in self.tail + piece[:keep] or self.marker in piece
            self.tail = (self.tail + piece[-keep:])[-keep:] if keep else b""

    def finish(self) -> ValidatorResult:
        if self.held is None:
            flags = self.too_large(self.length, self.marked)
            fields = {"judged": False, "reason": f"{self.length} bytes, over the bound read whole"}
        else:
            flags, fields = self.judge(b"".join(self.held))
            self.held = None
            fields = {"judged": True, **fields}
        return ValidatorResult(self.name, self.engine, self.offset, self.length, fields, findings_of(self.name, flags))


class ReadingDriver:
    """Fed nothing: `judge()` reads what it needs itself, in `finish`, and returns (findings,
    result fields)."""

    def __init__(self, name: str, engine: str, judge: Callable[[], tuple[list[Finding], dict[str, Any]]]):
        self.name, self.engine, self.offset, self.length = name, engine, 0, 0
        self.judge = judge

    def feed(self, piece: bytes) -> None:  # never fed: its region is empty
        pass

    def finish(self) -> ValidatorResult:
        findings, fields = self.judge()
        return ValidatorResult(self.name, self.engine, self.offset, self.length, fields, findings)


def not_applicable(name: str, engine: str, kind: str) -> ReadingDriver:
    """The driver of an analyser asked for (by --validators or --all) on a kind it does not read."""
    return ReadingDriver(name, engine, lambda: ([], {"judged": False, "reason": f"nothing to judge in a file of kind {kind}"}))


__all__ = ["HeldDriver", "ReadingDriver", "findings_of", "not_applicable"]
