"""The model-integrity check of a whole file, streamed, and its registry row."""

from __future__ import annotations

from collections import Counter
from typing import Any

from vesquor import engine_rules
from vesquor.drivers.catalogue import CatalogueStream, padding_finding, padding_from_zeros
from vesquor.drivers.data_pass import shared_pass
from vesquor.drivers.results import LIST_LIMIT, Occurrences, grouped
from vesquor.engine_rules import malware_rule
from vesquor.formats.common import ReadAt
from vesquor.registry import HIGH, LOW, MEDIUM, Validator, register_validator
from vesquor.report import ValidatorResult

from vesquor import drivers as _package


def native(name: str) -> Any:
    # Looked up in the package at each call, so that a test can stand in for a build without a class.
    return _package.native(name)


# Bytes past the start of another driver's catalogue region that this one still scans itself, so
# that an occurrence starting before the region and ending inside it is found: longer than any
# catalogue row.
SPAN = 256


class ModelIntegrityDriver:
    """The model-integrity check of a whole file, streamed: every catalogue occurrence, the
    zero-byte padding check and the report threshold of 3, as `validate_model_integrity` would
    judge the same bytes in one piece.

    The occurrences and the zero bytes of the file come from the one pass over it
    (drivers/data_pass.py). What follows is the way of a build without that pass.

    In a SafeTensors file the data check already streams the data region through the same
    catalogue, exactly; this check then scans the header and the first SPAN bytes of the data
    itself and takes the data check's occurrences for the rest. No two rows of the catalogue can
    overlap (no row's end is another's beginning, none holds another), so the occurrences of the
    file are those of the two parts, plus those across the start of the region (found here),
    counted once: the occurrences wholly inside the first SPAN bytes, which both saw, are counted
    again in those bytes alone and taken out of this check's own."""

    THRESHOLD = engine_rules.MODEL_INTEGRITY_THRESHOLD

    def __init__(self, num_cores: int, size: int, read_at: ReadAt, shared: dict | None = None):
        self.name, self.offset, self.length = "model_integrity", 0, size
        self.num_cores, self.read_at, self.shared = num_cores, read_at, shared if shared is not None else {}
        self.zero_counts = self.shared.setdefault("zero_counts", {})
        self.occurrences = Occurrences()
        self.first_offsets: dict[str, int] = {}
        # The one pass over the file answers for the whole of it (drivers/data_pass.py).
        self.data_pass = shared_pass(shared, size)
        self.passive = self.data_pass is not None
        if self.data_pass is not None:
            self.pass_region = self.data_pass.region(0, size)
            self.engine = self.data_pass.engine
            return
        self.stream = CatalogueStream(num_cores)
        self.engine = self.stream.engine
        self.position = 0
        # Set at the first piece when another driver streams the catalogue over [start, size):
        # (that driver, the end of what this one scans itself, the bytes of [start, that end)).
        self.region: tuple[Any, int, bytearray] | None = None

    def feed(self, piece: bytes) -> None:
        start, self.position = self.position, self.position + len(piece)
        if start == 0:
            self.region = self._shared_region()
        if self.region is not None:
            other, cut, overlap = self.region
            if start >= cut:
                return
            piece = piece[:cut - start]
            if start + len(piece) > other.offset:
                overlap += piece[max(0, other.offset - start):]
        self.occurrences.add(self.stream.feed(piece))

    def _shared_region(self) -> tuple[Any, int, bytearray] | None:
        other = self.shared.get("catalogue_region")
        if other is None or other.offset + other.length != self.length or other.length <= 0:
            return None
        return other, min(self.length, other.offset + SPAN), bytearray()

    def _all_occurrences(self) -> Occurrences:
        """Every occurrence of the file: this driver's own, over [0, cut), then the other
        driver's over [start, size), minus those this one also saw wholly inside [start, cut)."""
        if self.region is None:
            return self.occurrences
        other, _, overlap = self.region
        fresh = CatalogueStream(self.num_cores)
        repeated = Counter(fresh.feed(bytes(overlap)))
        fresh.close()
        merged = Occurrences()
        merged.counts = self.occurrences.counts - repeated + other.occurrences.counts
        own = list(self.occurrences.listed)
        if len(own) == sum(self.occurrences.counts.values()):
            # Complete: the repeats are its last entries, in file order.
            for index in range(len(own) - 1, -1, -1):
                if repeated[own[index]] > 0:
                    repeated[own[index]] -= 1
                    del own[index]
        merged.listed = (own + other.occurrences.listed)[:LIST_LIMIT]
        return merged

    def finish(self) -> ValidatorResult:
        if self.data_pass is not None:
            self.occurrences, self.first_offsets, zeros = self.data_pass.occurrences(self.pass_region)
            padding = padding_from_zeros(zeros, self.length)
        else:
            self.stream.close()
            self.occurrences = self._all_occurrences()
            padding = None
        score = self.occurrences.score()
        if self.data_pass is None and score + engine_rules.PADDING_WEIGHT >= self.THRESHOLD:
            padding = padding_finding(self.read_at, self.offset, self.length, self.zero_counts)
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
        offsets = {(malware_rule(d), d): at for d, at in self.first_offsets.items() if d in counts}
        return ValidatorResult(self.name, self.engine, self.offset, self.length, fields, grouped(self.name, rules, counts, offsets))



register_validator(
    Validator(
        "model_integrity",
        "embedded executables, script shebangs and zero-byte padding",
        lambda ctx: ModelIntegrityDriver(ctx.pattern_groups, ctx.size, ctx.read_at, ctx.shared),
        lambda: native("validate_model_integrity") is not None or native("ModelIntegrityStreamingValidator") is not None,
        severities={"executable": HIGH, "script": MEDIUM, "padding": LOW},
        rank=10,
    )
)
