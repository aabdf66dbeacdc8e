"""What every driver shares: an engine result object as plain values, findings grouped by rule
and message, and the occurrence counts of catalogue matches."""

from __future__ import annotations

from collections import Counter
from typing import Any

from vesquor import registry
from vesquor.engine_rules import label_score
from vesquor.report import Finding


def result_fields(obj: Any) -> dict[str, Any]:
    """Every public attribute of an engine result object as plain values. Lists that hold the
    distinct entries of a set (attributes ending in "_found") come sorted, so that the same file
    always gives the same report."""
    fields: dict[str, Any] = {}
    for name in dir(obj):
        if name.startswith("_"):
            continue
        value = getattr(obj, name)
        if callable(value):
            continue
        if isinstance(value, tuple):
            value = list(value)
        if isinstance(value, list) and name.endswith("_found"):
            value = sorted(value)
        elif isinstance(value, dict):
            value = dict(sorted(value.items()))
        fields[name] = value
    return fields


LIST_LIMIT = 1000


class Occurrences:
    def __init__(self) -> None:
        self.counts: Counter = Counter()
        self.listed: list[str] = []

    def add(self, descriptions: list[str]) -> None:
        self.counts.update(descriptions)
        room = LIST_LIMIT - len(self.listed)
        if room > 0:
            self.listed.extend(descriptions[:room])

    def score(self) -> int:
        return sum(label_score(d) * n for d, n in self.counts.items())


def grouped(validator: str, rules: list[tuple[str, str]], counts: dict[str, int] | None = None, offsets: dict[tuple[str, str], int] | None = None) -> list[Finding]:
    """Findings from (rule, message) pairs, equal pairs merged with their count; `offsets` gives
    the byte offset of a pair where it is known (the first one's, for merged pairs)."""
    seen: Counter = Counter(rules)
    return [
        Finding(validator, rule, registry.severity(validator, rule), message, (counts or {}).get(message, seen[(rule, message)]), offset=(offsets or {}).get((rule, message)))
        for rule, message in dict.fromkeys(rules)
    ]
