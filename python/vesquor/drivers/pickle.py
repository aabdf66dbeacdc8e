"""The pickle check: the native analyser (vesquor._formats.PickleAnalyser) reads the pickle opcodes
of a byte range, executing nothing, and every import that loading would reach becomes a row of the
inventory; denied and unknown imports, callables it cannot resolve, malformed streams and limits
become findings."""

from __future__ import annotations

from typing import Any

from vesquor import _formats
from vesquor.registry import HIGH, DriverContext, Validator, register_validator
from vesquor.report import Finding, ValidatorResult

NAME = "pickle"


class PickleDriver:
    """Feeds its byte range to the analyser. With `max_pickles` (a legacy PyTorch file: raw storage
    bytes follow its pickles) each pickle is read by an analyser of its own, as the loader reads
    each with a fresh unpickler and so a fresh memo, and what follows the last is not fed.
    A range of length 0 (a NumPy array with no objects) is not a pickle and is not analysed."""

    def __init__(self, offset: int, length: int, allow_imports: tuple[str, ...] = (), max_pickles: int = 0):
        self.name, self.engine, self.offset, self.length = NAME, "vesquor._formats.PickleAnalyser", offset, length
        self.allow_imports, self.max_pickles = allow_imports, max_pickles
        self.reports: list[tuple[int, dict[str, Any]]] = []  # (offset of the pickle, its report)
        self.start = offset  # where the current analyser began
        self.analyser = self._new() if length else None

    def _new(self) -> Any:
        return _formats.PickleAnalyser(allow_imports=self.allow_imports, max_pickles=1 if self.max_pickles else 0)

    def feed(self, piece: bytes) -> None:
        while piece and self.analyser is not None:
            consumed = self.analyser.feed(piece)
            if not self.analyser.done:
                return
            report = self.analyser.finish()
            self.reports.append((self.start, report))
            self.start += report["end_offset"]
            self.analyser = self._new() if len(self.reports) < self.max_pickles else None
            piece = piece[consumed:]

    def finish(self) -> ValidatorResult:
        if not self.length:
            return ValidatorResult(self.name, self.engine, self.offset, self.length, {"analysed": False, "imports": []})
        if self.analyser is not None:
            self.reports.append((self.start, self.analyser.finish()))
            self.analyser = None
        findings = [pickle_finding(row, base) for base, report in self.reports for row in report["findings"]]
        imports = [dict(row, first_offset=base + row["first_offset"]) for base, report in self.reports for row in report["imports"]]
        last_base, last = self.reports[-1]
        result = {
            "analysed": True,
            "imports": inventory(imports),
            "pickles": sum(report["pickles"] for _, report in self.reports),
            "opcodes": sum(report["opcodes"] for _, report in self.reports),
            "protocol": max(report["protocol"] for _, report in self.reports),
            "complete": all(report["complete"] for _, report in self.reports),
            "end_offset": last_base + last["end_offset"],
            "persistent_ids": sum(len(report["persistent_ids"]) for _, report in self.reports),
            # After a complete pickle, bytes that begin no opcode: nothing a loader reads on.
            "trailing_bytes": self.offset + self.length - (last_base + last["bytes"]) if not self.max_pickles else 0,
        }
        return ValidatorResult(self.name, self.engine, self.offset, self.length, result, findings)


#: The classes of a TorchScript archive's own code: its pickles (data.pkl, constants.pkl) name them
#: as `__torch__.<path>.<Class>`, and the loader resolves them to the code/ members of the same
#: archive, which the torchscript check judges; no module called `__torch__` is imported. In a
#: PyTorch zip that is not TorchScript, such a name cannot be resolved and loading fails.
TORCHSCRIPT_CLASSES = "__torch__.*"


def container_imports(container: str) -> tuple[str, ...]:
    """Imports a pickle may reach because of the container it is a member of."""
    return (TORCHSCRIPT_CLASSES,) if container == "pytorch_zip" else ()


def pickles_of(mode: str | None) -> int:
    """The pickle count a format gives as the mode ("5 pickles": the legacy PyTorch file); 0, read
    every pickle to the end, when it gives none."""
    return int(mode.split()[0]) if mode else 0


def pickle_finding(row: dict[str, Any], base: int = 0) -> Finding:
    # The analyser grades its own findings (a denied import is high, an unknown one medium): the
    # severity is taken from it, not from a table kept here.
    return Finding(NAME, row["rule"], row["severity"], row["message"], offset=base + row["offset"])


#: The ways of reaching an import that are the import itself; the others (REDUCE, BUILD, NEWOBJ...)
#: use an import already counted.
IMPORTING = ("global", "inst", "ext")


def inventory(imports: list[dict[str, Any]], base: int = 0) -> list[dict[str, Any]]:
    """Every import the stream reaches, merged over the ways it is reached: module.name, how many
    times it is imported, the first offset, the verdict, and how loading uses it."""
    merged: dict[str, dict[str, Any]] = {}
    for row in imports:
        path = f"{row['module']}.{row['name']}"
        entry = merged.setdefault(path, {"import": path, "count": 0, "first_offset": base + row["first_offset"], "verdict": row["verdict"], "access": []})
        if row["access"] in IMPORTING:
            entry["count"] += row["count"]
        entry["first_offset"] = min(entry["first_offset"], base + row["first_offset"])
        if row["access"] not in entry["access"]:
            entry["access"].append(row["access"])
    for entry in merged.values():
        entry["access"].sort()
    return sorted(merged.values(), key=lambda entry: entry["first_offset"])


register_validator(
    Validator(
        NAME,
        "pickle streams: every import and call loading would reach, judged against an allowlist and a denylist",
        lambda ctx: PickleDriver(ctx.offset, ctx.length, ctx.allow_imports + container_imports(ctx.container), pickles_of(ctx.mode)),
        lambda: hasattr(_formats, "PickleAnalyser"),
        format_of="pickle",
        severities={"pickle": HIGH},
        rank=5,
    )
)

__all__ = ["PickleDriver", "pickle_finding", "inventory", "DriverContext"]
