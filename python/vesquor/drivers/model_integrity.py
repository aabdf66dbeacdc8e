"""The model-integrity check of a whole file, streamed, and its registry row."""

from __future__ import annotations

from typing import Any

from vesquor import engine_rules
from vesquor.drivers.catalogue import CatalogueStream, padding_finding
from vesquor.drivers.results import Occurrences, grouped
from vesquor.engine_rules import malware_rule
from vesquor.formats.common import ReadAt
from vesquor.registry import HIGH, LOW, MEDIUM, Validator, register_validator
from vesquor.report import ValidatorResult

from vesquor import drivers as _package


def native(name: str) -> Any:
    # Looked up in the package at each call, so that a test can stand in for a build without a class.
    return _package.native(name)


class ModelIntegrityDriver:
    """The model-integrity check of a whole file, streamed: every catalogue occurrence, the
    zero-byte padding check and the report threshold of 3, as `validate_model_integrity` would
    judge the same bytes in one piece."""

    THRESHOLD = engine_rules.MODEL_INTEGRITY_THRESHOLD

    def __init__(self, num_cores: int, size: int, read_at: ReadAt, zero_counts: dict | None = None):
        self.name, self.offset, self.length = "model_integrity", 0, size
        self.read_at, self.zero_counts = read_at, zero_counts
        self.stream = CatalogueStream(num_cores)
        self.engine = self.stream.engine
        self.occurrences = Occurrences()

    def feed(self, piece: bytes) -> None:
        self.occurrences.add(self.stream.feed(piece))

    def finish(self) -> ValidatorResult:
        self.stream.close()
        score = self.occurrences.score()
        padding = padding_finding(self.read_at, self.offset, self.length, self.zero_counts) if score + engine_rules.PADDING_WEIGHT >= self.THRESHOLD else None
        score += engine_rules.PADDING_WEIGHT if padding else 0
        patterns = self.occurrences.listed + [padding] if padding else list(self.occurrences.listed)
        counts = dict(self.occurrences.counts)
        if score < self.THRESHOLD:
            patterns, counts = [], {}
        elif padding:
            counts[padding] = 1
        fields = {
            "is_valid": not patterns,
            "suspicious_patterns": patterns,
            "warnings": [engine_rules.INTEGRITY_PREFIX + p for p in patterns],
            "occurrences": dict(sorted(counts.items())),
        }
        rules = [(malware_rule(d), d) for d in counts]
        return ValidatorResult(self.name, self.engine, self.offset, self.length, fields, grouped(self.name, rules, counts))



register_validator(
    Validator(
        "model_integrity",
        "embedded executables, script shebangs and zero-byte padding",
        lambda ctx: ModelIntegrityDriver(ctx.pattern_groups, ctx.size, ctx.read_at, ctx.zero_counts),
        lambda: native("validate_model_integrity") is not None or native("ModelIntegrityStreamingValidator") is not None,
        severities={"executable": HIGH, "script": MEDIUM, "padding": LOW},
        rank=10,
    )
)
