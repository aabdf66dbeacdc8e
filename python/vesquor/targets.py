"""What a scan is made of: targets (one file, or one member of a container, to scan) and the
progress events a scan reports."""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Union

if TYPE_CHECKING:
    from vesquor.report import FileReport


@dataclass(frozen=True)
class Target:
    """One thing to scan, as small plain values so that it pickles to a worker process: `path`
    is what to open (a local path, or a URL for a source that reads one), `display` what the
    report calls it, `member` the path inside a container ("" for a plain file), `container`
    the format of that container, `size` the size in bytes when known."""

    path: str
    display: str
    member: str = ""
    container: str = ""
    size: int | None = None
    #: For a remote object, its version when listed (ETag, generation): a scan that finds another
    #: version reports an error instead of judging a file that is not the one planned.
    version: str = ""


#: An entry of a plan, in walk order: a target to scan, or a report made without scanning (a path
#: that cannot be read, a symbolic link not followed, an excluded entry).
PlanItem = Union[Target, "FileReport"]

STARTED = "started"
FINISHED = "finished"
PLANNED = "planned"
BYTES = "bytes"


@dataclass(frozen=True)
class Event:
    """Progress of a scan: "planned" once the walk is done (`items`, the plan: `count` entries,
    `total_bytes` to read), "started" and "finished" per entry (`index` of `count`; the entry's
    `target`, or its `report` when it needs no scan; "finished" carries the report), and "bytes"
    after each chunk read in this process (`nbytes`)."""

    type: str
    index: int = 0
    count: int = 0
    target: Target | None = None
    report: FileReport | None = None
    nbytes: int = 0
    total_bytes: int = 0
    items: tuple[PlanItem, ...] = ()

    @property
    def item(self) -> PlanItem | None:
        """The plan entry a "started" or "finished" event is about."""
        return self.target if self.target is not None else self.report


def total_bytes(items: list[PlanItem]) -> int:
    """The bytes a plan's targets will read, as far as their sizes are known."""
    return sum(item.size or 0 for item in items if isinstance(item, Target))
