"""Which validators run on which kind of file, and how serious each kind of finding is: views of
the registry's rows (each format's policy, each validator's severities), kept under the names
callers know.

The default policy is chosen so that clean, real files give no finding: a validator runs where
its catalogue means something. The buffer-overflow catalogue, for example, holds two-byte x86
gadgets that random tensor bytes contain every few KiB, so it runs only when asked for
(``--validators buffer_overflow`` or ``--all``); the GGUF safety catalogue looks for URLs and
shell words, which a GGUF file's metadata legitimately holds, so it reads only the tensor data.
"""

from __future__ import annotations

from typing import Any

from vesquor import registry
from vesquor.registry import HIGH, LOW, MEDIUM, SEVERITIES, Validator, severity

SEVERITY_RANK = {severity: rank for rank, severity in enumerate(SEVERITIES)}
DEFAULT_TOKENIZER_MODE = "vocab_heavy"


def default_policy() -> dict[str, tuple[str, ...]]:
    """The validators run on each kind of file, in this order."""
    return {name: fmt.validators for name, fmt in registry.formats().items()}


def severity_table() -> dict[str, dict[str, str]]:
    """Severity of a finding by validator and rule category (the text before ':' of the rule id)."""
    table = {name: dict(v.severities) for name, v in registry.validators().items()}
    table.update({name: dict(rows) for name, rows in registry.EXTRA_SEVERITIES.items()})
    return table


def category_text() -> dict[tuple[str, str], str]:
    """What a rule category means, in words, for the findings of the threat validators, whose
    results carry only labels such as "hidden_token:backdoor_tag"."""
    return {(name, category): text for name, v in registry.validators().items() for category, text in v.category_text.items()}


def tokenizer_modes() -> dict[str, str]:
    """The tokenizer-hygiene pattern mode of each kind that differs from the default."""
    return {name: fmt.modes["tokenizer_hygiene"] for name, fmt in registry.formats().items() if "tokenizer_hygiene" in fmt.modes}


def __getattr__(name: str) -> Any:
    # Views of the registry, computed when asked for, so that rows registered later are seen.
    views = {
        "VALIDATORS": registry.validators,
        "DEFAULT_POLICY": default_policy,
        "SEVERITY": severity_table,
        "CATEGORY_TEXT": category_text,
        "TOKENIZER_MODE": tokenizer_modes,
    }
    if name in views:
        return views[name]()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def validators_for(kind: str, requested: tuple[str, ...] | None = None, run_all: bool = False) -> tuple[str, ...]:
    """The validators to run on a file of `kind`: `requested` as given, every validator under
    `run_all` (format checks only on their own kind), else the default policy."""
    if requested:
        return tuple(requested)
    if run_all:
        return tuple(name for name, v in registry.validators().items() if v.format_of in (None, kind))
    return registry.format_of(kind).validators


__all__ = [
    "HIGH", "MEDIUM", "LOW", "SEVERITIES", "SEVERITY_RANK", "Validator", "severity", "validators_for",
    "default_policy", "severity_table", "category_text", "tokenizer_modes", "DEFAULT_TOKENIZER_MODE",
    "VALIDATORS", "DEFAULT_POLICY", "SEVERITY", "CATEGORY_TEXT", "TOKENIZER_MODE",
]
