"""Drivers: each feeds the bytes of one file to one validator of the engine, chunk by chunk, and
turns the engine's result into plain values and findings.

A driver reads one byte range of the file (its region: the whole file, or the tensor data of a
SafeTensors or GGUF file) and is fed successive pieces of it, in file order, by the feed loop
(vesquor.pipeline). It has `name`, `engine` (the engine entries doing the work), `offset`,
`length`, `feed(piece)` and `finish() -> ValidatorResult`. One module per kind of driver:
results (plain values, grouped findings), catalogue (exact counting of malware-catalogue
matches, the padding check), executables (executables and scripts verified by their headers),
model_integrity, threats, structure (threat validators reading what a file's structure says),
gguf_safety (its five-byte rows confirmed by the text around each hit), safetensors, gguf.
"""

from __future__ import annotations

from typing import Any

from vesquor import _native, registry
from vesquor.formats.common import ReadAt
from vesquor.registry import DriverContext


def native(name: str) -> Any:
    """The engine entry `name`, or None when this build does not have it."""
    return getattr(_native, name, None)


# The driver modules ask `native` above at each call; they are imported after it exists.
from vesquor.drivers.executables import ExecutablesDriver, settle_catalogue_findings  # noqa: E402
from vesquor.drivers.catalogue import PADDING_MIN_LENGTH, CatalogueStream, padding_finding  # noqa: E402
from vesquor.drivers.gguf import GgufDriver  # noqa: E402
from vesquor.drivers.model_integrity import ModelIntegrityDriver  # noqa: E402
from vesquor.drivers.results import LIST_LIMIT, Occurrences, grouped, result_fields  # noqa: E402
from vesquor.drivers.safetensors import SafeTensorsDriver  # noqa: E402
from vesquor.drivers.threats import THREATS, ThreatDriver, threat_findings  # noqa: E402
from vesquor.drivers.pickle import PickleDriver  # noqa: E402
from vesquor.drivers.data_pass import KEY as DATA_PASS, DataPass  # noqa: E402


def available(name: str) -> bool:
    """Whether this build of the engine can run validator `name`."""
    row = registry.validators().get(name)
    return row is not None and row.available()


# The key of DriverContext.shared among a file's layouts: no format is called so.
SHARED = "(shared)"


def make_driver(name: str, kind: str, size: int, pattern_groups: int, read_at: ReadAt, layouts: dict[str, Any], file_name: str = "", allow_imports: tuple[str, ...] = (),
                folder: str | None = None, container: str = "") -> Any:
    """The driver of validator `name` for a file of `kind` and `size` bytes called `file_name`.
    `layouts` caches what several drivers of one file share: the format layouts by name, and
    under SHARED what DriverContext.shared says; `allow_imports` extends the pickle allowlist;
    `folder` is the local folder the file lies in, if any; `container` the format of the
    container the file is a member of, if any."""
    fmt = registry.format_of(kind)
    validator = registry.validators()[name]

    def layout(format_name: str) -> Any:
        if format_name not in layouts:
            reader = registry.format_of(format_name).layout
            assert reader is not None, f"format {format_name} has no layout"
            layouts[format_name] = reader(read_at, size)
        return layouts[format_name]

    offset, length = 0, size
    if name in fmt.data_only and fmt.data_region is not None:
        offset, length = fmt.data_region(layout(kind), size)
    shared = layouts.setdefault(SHARED, {})
    return validator.make_driver(DriverContext(kind, size, pattern_groups, read_at, layout, offset, length, fmt.mode_of(validator), file_name, allow_imports, folder, container, shared))




__all__ = [
    "native", "available", "make_driver", "result_fields", "grouped", "Occurrences", "LIST_LIMIT",
    "CatalogueStream", "DataPass", "DATA_PASS", "padding_finding", "PADDING_MIN_LENGTH", "ModelIntegrityDriver",
    "SafeTensorsDriver", "GgufDriver", "ExecutablesDriver", "settle_catalogue_findings", "PickleDriver", "ThreatDriver", "THREATS", "threat_findings",
]
