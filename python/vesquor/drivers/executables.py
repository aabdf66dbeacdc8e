"""Executables and scripts anywhere in a file, each one verified by its structure before it counts.

The malware catalogue finds four-byte magics, and four given bytes turn up by chance about once
per 4 GiB of data per byte position tried: a quarter of a hit per GiB of random tensor data for
each row, far more for int8 and float32 weights near common values (`FE ED FA CE` is int8 -2,
-19, -6, -50). The executable scan (vesquor._formats.ExecutableScan) finds the same magics with
their offsets and reads the header that must follow each one: an ELF header's class, byte order,
version, type and machine; a PE file's "PE\\0\\0" where its DOS header points; a Mach-O CPU and
load commands; a script line naming a known interpreter. Chance bytes never pass that, so a
verified candidate is a finding on its own, whatever the catalogue's weights and thresholds say.

Example: the first 4 KiB of /bin/ls written at offset 1234567 of a tensor's data reads
"executable:elf  ELF 64-bit LSB x86-64 shared object at offset 1234567"; the 16 bytes
"\\x7fELF\\x02\\x01\\x01\\x00" + 8 zeros followed by float32 weights reads nothing, and is listed
among the unverified signatures with the check's reason.

Once this validator has run on a file, the catalogue's executable and script findings of the
other validators (model_integrity, the SafeTensors data check, gguf_safety) are moved out of the
findings into this validator's result, each marked confirmed or not by a verified executable of
the same family (`settle_catalogue_findings`): the verified finding here, with its offset, is
the one that counts.
"""

from __future__ import annotations

from collections import Counter
from typing import Any

from vesquor import engine_rules
from vesquor.drivers import data_pass
from vesquor.registry import HIGH, Validator, register_validator
from vesquor.report import Finding, ValidatorResult

NAME = "executables"
ENGINE = "ExecutableScan"

# The rule of a verified candidate by the family its magic names.
RULES = {
    "elf": "executable:elf",
    "pe": "executable:pe",
    "mach_o": "executable:mach_o",
    "universal": "executable:universal",
    "script": "script:shebang",
}
# Two-byte magics ("MZ", "#!"): their unverified candidates are counted, never listed.
COUNTED_ONLY = frozenset(data_pass.COUNTED_ONLY)
# Unverified candidates listed one by one in the result; the counts are always complete.
UNVERIFIED_LIST_LIMIT = 100


def _formats() -> Any:
    try:
        from vesquor import _formats
    except ImportError:  # a build without the second module
        return None
    return _formats if hasattr(_formats, "ExecutableScan") else None


class ExecutablesDriver:
    """Streams a region of the file through the executable scan; offsets in the result are the
    file's. `kind` is the kind of the file: in a source, a script line is part of its text (its
    own first line, a here-document, a string the code writes out), not something hidden in it;
    what the code does with it is the source checks' question. Binary executables are looked for
    in sources as anywhere else."""

    def __init__(self, kind: str, offset: int, length: int, shared: dict | None = None):
        self.name, self.engine, self.offset, self.length = NAME, ENGINE, offset, length
        self.kind = kind
        self.verified: list[dict[str, Any]] = []
        self.unverified: list[dict[str, Any]] = []
        self.unverified_counts: Counter = Counter()
        self.verified_count = 0
        # The one pass over the file finds the candidates of the whole of it (drivers/data_pass.py).
        whole = offset == 0
        self.data_pass = data_pass.shared_pass(shared, offset + length) if whole else None
        self.passive = self.data_pass is not None
        if self.data_pass is not None:
            self.engine = self.data_pass.engine
        else:
            self.scan = _formats().ExecutableScan()

    def _take(self, candidates: list[tuple[int, str, bool, str, str]]) -> None:
        for offset, label, verified, kind, text in candidates:
            at = self.offset + offset
            if verified and not self._part_of_source(kind):
                self.verified_count += 1
                self.verified.append({"offset": at, "kind": kind, "description": text, "label": label})
                continue
            self.unverified_counts[label] += 1
            if label not in COUNTED_ONLY and len(self.unverified) < UNVERIFIED_LIST_LIMIT:
                self.unverified.append({"offset": at, "label": label, "reason": text})

    def _part_of_source(self, kind: str) -> bool:
        return kind == "script" and self.kind == "source"

    def _take_summary(self, summary: dict[str, Any]) -> None:
        """The pass's summary: its lists keep the first entries by offset, its counts are complete."""
        self.unverified_counts.update(summary["unverified_counts"])
        self.verified_count = sum(summary["verified_counts"].values())
        for offset, label, kind, text in summary["verified"]:
            if self._part_of_source(kind):
                self.verified_count -= 1
                self.unverified_counts[label] += 1
            else:
                self.verified.append({"offset": offset, "kind": kind, "description": text, "label": label})
        self.unverified = [{"offset": offset, "label": label, "reason": text} for offset, label, _, text in summary["unverified"][:UNVERIFIED_LIST_LIMIT]]

    def feed(self, piece: bytes) -> None:
        self._take(self.scan.feed(piece))

    def finish(self) -> ValidatorResult:
        if self.data_pass is not None:
            self._take_summary(self.data_pass.summary())
        else:
            self._take(self.scan.finish())
        findings = [
            Finding(NAME, RULES.get(v["kind"], "executable:other"), HIGH, f"{v['description']} at offset {v['offset']}", offset=v["offset"])
            for v in self.verified
        ]
        listed_rows = sum(n for label, n in self.unverified_counts.items() if label not in COUNTED_ONLY)
        fields = {
            "verified": self.verified,
            "verified_count": self.verified_count,
            "unverified_signatures": self.unverified,
            "unverified_signature_count": listed_rows,
            "unverified_counts": dict(sorted(self.unverified_counts.items())),
            "catalogue_findings": [],
        }
        return ValidatorResult(NAME, self.engine, self.offset, self.length, fields, findings)


# ------------------------------------------------------------------------------------------------
# The catalogue's executable findings of the other validators


def _catalogue_family(finding: Finding) -> str | None:
    """The family ("elf", "pe", "mach_o", "script", "other") of a catalogue finding about an
    executable or a script, or None for any other finding (the padding check stays as it is)."""
    if finding.validator in ("model_integrity", "gguf_safety"):
        category, _, name = finding.rule.partition(":")
    elif finding.validator == "safetensors" and finding.rule.startswith("tensor_data:"):
        text = finding.message.removeprefix(engine_rules.DATA_PREFIX)
        category, _, name = engine_rules.malware_rule(text).partition(":")
    else:
        return None
    if category == "script" or (finding.validator == "gguf_safety" and "script" in name):
        return "script"
    if category != "executable":
        return None
    for family, words in (("elf", ("elf",)), ("pe", ("pe", "mz", "dos")), ("mach_o", ("mach", "macho", "universal"))):
        if any(word in name for word in words):
            return family
    return "other"


def settle_catalogue_findings(results: list[ValidatorResult]) -> None:
    """When the executables validator is among `results`, moves the catalogue's executable and
    script findings of the other results into its result's `catalogue_findings`, each marked
    `confirmed` when an executable of its family was verified in the file; they no longer count
    toward the verdict. Otherwise (the validator was not run) leaves everything as it is."""
    own = next((r for r in results if r.name == NAME), None)
    if own is None:
        return
    families = {v["kind"] if v["kind"] != "universal" else "mach_o" for v in own.result["verified"]}
    for result in results:
        if result is own:
            continue
        kept = []
        for finding in result.findings:
            family = _catalogue_family(finding)
            if family is None:
                kept.append(finding)
                continue
            own.result["catalogue_findings"].append({
                "validator": finding.validator,
                "rule": finding.rule,
                "message": finding.message,
                "count": finding.count,
                "confirmed": family in families or (family == "other" and bool(families - {"script"})),
            })
        result.findings = kept


register_validator(
    Validator(
        NAME,
        "executables and scripts anywhere in the file, each verified by the header after its magic",
        lambda ctx: ExecutablesDriver(ctx.kind, ctx.offset, ctx.length, ctx.shared),
        lambda: _formats() is not None,
        severities={"executable": HIGH, "script": HIGH},
        rank=5,
    )
)
