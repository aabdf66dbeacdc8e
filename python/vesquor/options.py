"""The settings of a scan, in one frozen value that travels with every target (to a worker process
or a cluster as it is): which validators, which kind, how the bytes are read, what is walked."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Iterable

from vesquor import registry
from vesquor.registry import LOW, SEVERITIES

DEFAULT_CHUNK_SIZE = 4 << 20
#: Pattern groups per validator. Fixed rather than taken from the machine, so that a report does
#: not depend on where it was made: the group count decides which overlapping patterns the engine
#: reports (see the engine's documentation); the worker pool uses every core either way. Users
#: know it as `num_cores` (the keyword, `--num-cores`, the report's options).
DEFAULT_NUM_CORES = 4
DEFAULT_PATTERN_GROUPS = DEFAULT_NUM_CORES
#: Directories of version-control systems, skipped (and listed as skipped) unless named.
DEFAULT_EXCLUDE = (".git", ".hg", ".svn")


#: A chunk holds one read; above this a single read would itself be the memory problem.
MAX_CHUNK_SIZE = 1 << 30
#: Pattern groups split a catalogue of a few hundred rows; beyond this a group holds at most a row
#: or two and each is a scanner of its own, so a larger count only costs memory (and a count near
#: 2**64 would fail inside the engine for every file instead of once, here).
MAX_NUM_CORES = 1024


def _whole(name: str, value: object) -> None:
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{name} must be a whole number, not {type(value).__name__}")


def check_validators(names: Iterable[str]) -> list[str]:
    """The names, checked: raises ValueError for a name that is not a validator or that this
    build of the engine does not provide."""
    names = [n.strip() for n in names if n.strip()]
    known = registry.validators()
    for name in names:
        if name not in known:
            raise ValueError(f"unknown validator {name!r} (known: {', '.join(known)})")
        if not known[name].available():
            raise ValueError(f"validator {name!r} is not available in this build of the engine")
    return names


def check_import(name: str) -> str:
    """An allowed import as given ("module.name" or "module.*"), stripped; raises ValueError for
    one that is not a dotted path."""
    text = name.strip()
    parts = text.split(".")
    if len(parts) < 2 or not all(part.isidentifier() for part in parts[:-1]) or not (parts[-1].isidentifier() or parts[-1] == "*"):
        raise ValueError(f"not an import to allow: {name!r} (give module.name or module.*)")
    return text


@dataclass(frozen=True)
class ScanOptions:
    """How to scan. `validators` replaces the default policy for every file's kind (an empty list
    means the policy); `all_validators` runs every validator (format checks on their own kind
    only); `kind` overrides the detected kind; `pattern_groups` is the engine's group count per
    validator (the `num_cores` keyword of the scan functions); `fail_on` is the least severity
    that makes the exit code 1. Raises ValueError for a value out of range or a name not known."""

    validators: tuple[str, ...] | None = None
    all_validators: bool = False
    kind: str | None = None
    chunk_size: int = DEFAULT_CHUNK_SIZE
    pattern_groups: int = DEFAULT_PATTERN_GROUPS
    compute_hash: bool = True
    follow_symlinks: bool = False
    exclude: tuple[str, ...] = field(default=DEFAULT_EXCLUDE)
    fail_on: str = LOW
    #: More imports a pickle may reach, "module.name" or "module.*"; never overrides the denylist.
    allow_imports: tuple[str, ...] = ()

    def __post_init__(self) -> None:
        # Wrong types are refused here, before any scan, with the name the caller used: a count
        # that is a string or a bool, a single name where a list of names is meant.
        _whole("chunk_size", self.chunk_size)
        _whole("num_cores", self.pattern_groups)
        for name in ("all_validators", "compute_hash", "follow_symlinks"):
            if not isinstance(getattr(self, name), bool):
                raise TypeError(f"{name} must be True or False, not {type(getattr(self, name)).__name__}")
        if isinstance(self.validators, (str, bytes)):
            raise TypeError("validators must be a list of validator names, not a single string")
        if isinstance(self.exclude, (str, bytes)):
            raise TypeError("exclude must be a list of glob patterns, not a single string")
        if self.kind is not None and not isinstance(self.kind, str):
            raise TypeError(f"kind must be a string or None, not {type(self.kind).__name__}")
        if not isinstance(self.fail_on, str):
            raise TypeError(f"fail_on must be a string, not {type(self.fail_on).__name__}")
        if self.chunk_size < 1:
            raise ValueError("chunk_size must be at least 1")
        if self.chunk_size > MAX_CHUNK_SIZE:
            raise ValueError(f"chunk_size must be at most {MAX_CHUNK_SIZE} (1 GiB)")
        if self.pattern_groups < 1:
            raise ValueError("num_cores must be at least 1")
        if self.pattern_groups > MAX_NUM_CORES:
            raise ValueError(f"num_cores must be at most {MAX_NUM_CORES}")
        kinds = registry.formats()
        if self.kind is not None and self.kind not in kinds:
            raise ValueError(f"unknown kind {self.kind!r} (known: {', '.join(kinds)})")
        names = tuple(check_validators(self.validators)) if self.validators is not None else None
        object.__setattr__(self, "validators", names or None)
        object.__setattr__(self, "exclude", tuple(self.exclude))
        object.__setattr__(self, "allow_imports", tuple(check_import(name) for name in self.allow_imports))
        if self.fail_on not in SEVERITIES:
            raise ValueError(f"unknown severity {self.fail_on!r} (known: {', '.join(SEVERITIES)})")

    @classmethod
    def from_keywords(cls, options: ScanOptions | None = None, *, num_cores: int | None = None, **keywords: Any) -> ScanOptions:
        """`options` (or the defaults) with the keyword arguments of the scan functions applied:
        the one place where `num_cores` becomes `pattern_groups`."""
        if num_cores is not None:
            keywords["pattern_groups"] = num_cores
        if options is None:
            return cls(**keywords)
        values = {name: getattr(options, name) for name in cls.__dataclass_fields__}
        return cls(**{**values, **keywords})

    def record(self) -> dict[str, Any]:
        """The settings as the report's "options" lists them."""
        return {
            "validators": list(self.validators) if self.validators else None,
            "all_validators": self.all_validators,
            "kind": self.kind,
            "chunk_size": self.chunk_size,
            "num_cores": self.pattern_groups,
            "follow_symlinks": self.follow_symlinks,
            "exclude": list(self.exclude),
            "allow_imports": list(self.allow_imports),
        }
