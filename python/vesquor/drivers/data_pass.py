"""One pass over a file's bytes for every check that reads all of them.

The executables check (every magic that opens an executable or a script, verified by the header
after it), the whole-file malware-catalogue check with its padding rule, and the SafeTensors
tensor-data check read every byte of a file, the last two through the same catalogue. Scanned
separately, a 6 GiB file went through memory three times. `DataPass` streams the file once
through vesquor._formats.DataScan, whose table holds the executable candidates and the catalogue
together, and hands each driver its part of the one summary: the verified and unverified
candidates, and per byte region (the whole file; the tensor data) the catalogue's occurrences,
counted exactly, and the region's zero bytes, counted on the way (the padding rule needs them).

The drivers that take their answers from the pass are not fed themselves (`passive`); the feed
loop feeds the pass. A region is asked for when a driver is made, before the first byte is fed.
The pass reads any contiguous buffer in place (`takes_views`), so a file mapped into memory is
scanned without a copy.
"""

from __future__ import annotations

from collections import Counter
from typing import Any

from vesquor.drivers.results import LIST_LIMIT, Occurrences

# Two-byte magics ("MZ", "#!") occur every 64 KiB of random data, and "#!" in every script and
# many texts: their unverified candidates are counted, never listed.
COUNTED_ONLY = ("executable:pe", "executable:script")

# The key of the pass among what the drivers of one file share.
KEY = "data_pass"


def data_scan_class() -> Any:
    """vesquor._formats.DataScan, or None in a build without it."""
    try:
        from vesquor import _formats
    except ImportError:
        return None
    return getattr(_formats, "DataScan", None)


class DataPass:
    """The one pass over a file of `size` bytes; see the module text."""

    name = "data_pass"
    engine = "DataScan"
    passive = False
    takes_views = True

    def __init__(self, size: int):
        self.offset, self.length = 0, size
        self._regions: list[tuple[int, int]] = []
        self._scan: Any = None
        self._summary: dict[str, Any] | None = None
        # The most pool threads a chunk's parts use (0: all); set before the first feed.
        self.workers = 0

    def region(self, begin: int, end: int) -> int:
        """The index of region [begin, end) in the summary; asked for before the first feed."""
        if (begin, end) in self._regions:
            return self._regions.index((begin, end))
        assert self._scan is None, "a region asked for after the pass began"
        self._regions.append((begin, end))
        return len(self._regions) - 1

    def leave_a_core(self) -> None:
        """Cut chunks into parts for one worker fewer than the pool runs (at least one)."""
        from vesquor import _formats

        self.workers = max(1, _formats.pool_threads() - 1)

    def _started(self) -> Any:
        if self._scan is None:
            self._scan = data_scan_class()(regions=self._regions, list_limit=LIST_LIMIT, counted_only=COUNTED_ONLY, workers=self.workers)
        return self._scan

    def feed(self, piece: Any) -> None:
        self._started().feed(piece)

    def summary(self) -> dict[str, Any]:
        """What the pass found; the first call ends it."""
        if self._summary is None:
            self._summary = self._started().finish()
            self._scan = None
        return self._summary

    def occurrences(self, index: int) -> tuple[Occurrences, dict[str, int], int]:
        """Region `index`'s catalogue occurrences, the offset of each description's first one, and
        the region's zero bytes."""
        region = self.summary()["regions"][index]
        found = Occurrences()
        found.counts = Counter(region["counts"])
        found.listed = [description for _, description in region["listed"]]
        first: dict[str, int] = {}
        for offset, description in region["listed"]:
            first.setdefault(description, offset)
        return found, first, region["zero_bytes"]


def shared_pass(shared: dict | None, size: int) -> DataPass | None:
    """The pass of the file whose drivers share `shared`, made by the first driver that asks; None
    when this build has no DataScan or the drivers share nothing."""
    if shared is None or data_scan_class() is None:
        return None
    if KEY not in shared:
        shared[KEY] = DataPass(size)
    return shared[KEY]
