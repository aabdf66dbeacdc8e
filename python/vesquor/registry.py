"""The formats and validators vesquor knows: one row each, and everything else is read from here.

A format row says how a file of that format is recognised (from its name and first bytes), how
its layout is read, which validators the default policy runs on it and, for a container, how its
members are listed. A validator row says what the validator looks for, how serious each category
of its findings is, and how a driver feeding it is made. The kinds, the default policy, the
severities, `vesquor validators`, the CLI's `--kind` choices, the JSON schema's kind enum and the
README's kinds table all come from these rows (the last two are checked against them by tests).

Recognition asks every format's recognisers in priority order, lowest number first, and the first
that claims the file decides; a format may have several recognisers at different priorities.
Today's order, for example: a ".safetensors" name (10) beats the "GGUF" magic (20), which beats a
SafeTensors length prefix found in a file called "pytorch_model.bin" (30). A new format picks a
priority that places its claim among these; the catch-all "binary" sits at 1000.

    >>> register_format(Format("npy", "NumPy array", (Recogniser(15, lambda s: s.head.startswith(b"\\x93NUMPY")),),
    ...                        ("model_integrity",), detected_by="the magic \\x93NUMPY"))
"""

from __future__ import annotations

import posixpath
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Iterable, Iterator, Mapping

if TYPE_CHECKING:
    from vesquor.targets import Target
    from vesquor.sources import Source

#: `read_at(offset, n) -> bytes`: at most n bytes from offset, fewer only at the end of the file.
ReadAt = Callable[[int, int], bytes]

HIGH = "high"
MEDIUM = "medium"
LOW = "low"
#: Severities, most serious first.
SEVERITIES = (HIGH, MEDIUM, LOW)

_EMPTY: Mapping[str, Any] = {}


@dataclass(frozen=True)
class Sniff:
    """What recognition sees of a file: its name (a path or a base name), its base name in lower
    case, that name's suffix (".safetensors"), its first bytes and its size."""

    name: str
    head: bytes
    size: int
    base: str = ""
    suffix: str = ""

    @classmethod
    def of(cls, name: str, head: bytes, size: int | None = None) -> Sniff:
        base = posixpath.basename(name.replace("\\", "/")).lower()
        return cls(name, head, len(head) if size is None else size, base, posixpath.splitext(base)[1])


@dataclass(frozen=True)
class Recogniser:
    """One claim a format makes on a file: `test(sniff)` is asked at `priority` (lower first)."""

    priority: int
    test: Callable[[Sniff], bool]


@dataclass(frozen=True)
class DriverContext:
    """What a driver factory is given for one file: the kind it was judged to be, its size, the
    engine's pattern-group count, positioned reads, the layout of a format (read once per file
    and shared by its drivers), the byte range and pattern mode the format gives this
    validator, and the file's name."""

    kind: str
    size: int
    pattern_groups: int
    read_at: ReadAt
    layout: Callable[[str], Any]
    offset: int
    length: int
    mode: str | None
    #: The file's name (a path, or a member's name in its container): which language a source
    #: is written in, which layout a JSON document follows.
    name: str = ""
    #: Imports a pickle may reach beyond the allowlist (ScanOptions.allow_imports).
    allow_imports: tuple[str, ...] = ()
    #: The local folder the file lies in, for a file read from the local file system (not a
    #: member, a remote object or bytes): where an ONNX model's external data is looked for.
    folder: str | None = None
    #: For a member, the format of its container ("pytorch_zip"); "" for a file of its own.
    container: str = ""
    #: What the drivers of one file share, by key: the padding check's zero counts of the file's
    #: pieces ("zero_counts", drivers.padding_finding), and the SafeTensors data check's catalogue
    #: occurrences of the data region ("catalogue_region"), which the whole-file check takes
    #: instead of scanning those bytes again.
    shared: dict | None = None


@dataclass(frozen=True)
class Validator:
    name: str
    summary: str
    #: How a driver feeding this validator is made for one file (see DriverContext); the driver
    #: has `name`, `engine`, `offset`, `length`, `feed(piece)` and `finish() -> ValidatorResult`.
    make_driver: Callable[[DriverContext], Any]
    #: Whether this build of the engine provides what the driver needs.
    available: Callable[[], bool] = lambda: True
    #: Set for the check of one format: under --all it still runs only on that kind.
    format_of: str | None = None
    #: Severity of a finding by its rule's category (the text before ':'); MEDIUM when not listed.
    severities: Mapping[str, str] = field(default_factory=dict)
    #: What a category means, in words, for validators whose results carry only labels.
    category_text: Mapping[str, str] = field(default_factory=dict)
    #: The engine's pattern mode, where the validator has modes; a format may ask for another.
    default_mode: str | None = None
    #: Listing order in `vesquor validators` and under --all: format checks first, then the
    #: whole-file checks, then the threat families.
    rank: int = 100


@dataclass(frozen=True)
class Format:
    name: str
    description: str
    recognisers: tuple[Recogniser, ...]
    #: The default policy: validators run on a file of this format, in this order.
    validators: tuple[str, ...]
    #: How it is recognised, in words, for the README's table.
    detected_by: str = ""
    #: `layout(read_at, size)`: the structure read before the bytes are streamed, shared by the
    #: drivers of one file; None for a format that has none.
    layout: Callable[[ReadAt, int], Any] | None = None
    #: `data_region(layout, size) -> (offset, length)`: the part of the file that validators in
    #: `data_only` read (GGUF metadata legitimately holds URLs and shell words; its tensors do not).
    data_region: Callable[[Any, int], tuple[int, int]] | None = None
    data_only: frozenset[str] = frozenset()
    #: Pattern mode per validator where it differs from the validator's default.
    modes: Mapping[str, str] = field(default_factory=dict)
    #: For a container: `members(source, target)` yields a target per member, each scanned one by
    #: one as a file of its own. None for a plain file.
    members: Callable[[Source, Target], Iterable[Target]] | None = None
    #: For a container: `open_member(source, member) -> Source`, the bytes of one member, read
    #: from the open container `source` (which the member source closes with itself).
    open_member: Callable[[Source, str], Source] | None = None

    def mode_of(self, validator: Validator) -> str | None:
        return self.modes.get(validator.name, validator.default_mode)

    def note(self, validator: str) -> str:
        """The README's remark on a validator of this format's policy ("tensor data only")."""
        if validator in self.data_only:
            return "tensor data only"
        row = validators().get(validator)
        return (self.mode_of(row) if row is not None else self.modes.get(validator)) or ""


_FORMATS: dict[str, Format] = {}
_VALIDATORS: dict[str, Validator] = {}
_BUILTIN_LOADED = False


def register_format(fmt: Format) -> Format:
    """Adds `fmt` (or replaces the row of the same name); returns it. Raises ValueError for a
    policy naming a validator that is not registered (the built-in rows, registered while their
    validators are, are checked by the tests instead)."""
    if _BUILTIN_LOADED:
        unknown = [name for name in fmt.validators if name not in validators()]
        if unknown:
            raise ValueError(f"format {fmt.name!r}: unknown validators {', '.join(unknown)}")
    _FORMATS[fmt.name] = fmt
    return fmt


def register_validator(validator: Validator) -> Validator:
    _VALIDATORS[validator.name] = validator
    return validator


_LOADING = False


def unregister_format(name: str) -> None:
    """Takes the row of format `name` out (a plug-in unloaded, a test's own format)."""
    _FORMATS.pop(name, None)


def unregister_validator(name: str) -> None:
    _VALIDATORS.pop(name, None)


def _load_builtin() -> None:
    # The built-in rows live in the modules that implement them (the formats and their checks in
    # vesquor.formats, the whole-file and threat validators in vesquor.drivers); importing those
    # registers them. The flag set before the imports keeps their own lookups from coming back here.
    global _BUILTIN_LOADED, _LOADING
    if not (_BUILTIN_LOADED or _LOADING):
        _LOADING = True
        try:
            import vesquor.drivers  # noqa: F401
            import vesquor.formats  # noqa: F401
        finally:
            _LOADING = False
        _BUILTIN_LOADED = True


def formats() -> dict[str, Format]:
    """Every format by name, in registration order (the order the kinds are listed in)."""
    _load_builtin()
    return dict(_FORMATS)


def format_of(name: str) -> Format:
    _load_builtin()
    return _FORMATS[name]


def validators() -> dict[str, Validator]:
    """Every validator by name, in listing order."""
    _load_builtin()
    return dict(sorted(_VALIDATORS.items(), key=lambda item: item[1].rank))


def recognisers() -> Iterator[tuple[Recogniser, Format]]:
    """Every claim of every format, in the order they are asked."""
    claims = [(r, f) for f in formats().values() for r in f.recognisers]
    return iter(sorted(claims, key=lambda claim: claim[0].priority))


def recognise(sniff: Sniff) -> str:
    for recogniser, fmt in recognisers():
        if recogniser.test(sniff):
            return fmt.name
    raise LookupError(f"no format claims {sniff.name!r}")  # the catch-all format claims everything


def severity(validator: str, rule: str) -> str:
    row = validators().get(validator)
    return (row.severities if row else EXTRA_SEVERITIES.get(validator, _EMPTY)).get(rule.partition(":")[0], MEDIUM)


#: Severities of findings made outside any validator (the walk's symbolic-link findings).
EXTRA_SEVERITIES: dict[str, Mapping[str, str]] = {"filesystem": {"symlink": MEDIUM}}


__all__ = [
    "Format",
    "Validator",
    "Recogniser",
    "Sniff",
    "DriverContext",
    "register_format",
    "register_validator",
    "unregister_format",
    "unregister_validator",
    "formats",
    "format_of",
    "validators",
    "recognise",
    "severity",
]
