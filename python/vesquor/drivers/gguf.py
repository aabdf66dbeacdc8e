"""GGUF: the container structure is read before streaming (vesquor.formats.gguf); nothing to feed."""

from __future__ import annotations

from vesquor.drivers.results import grouped
from vesquor.formats.gguf import GgufLayout
from vesquor.report import ValidatorResult


class GgufDriver:
    def __init__(self, layout: GgufLayout, size: int):
        self.name, self.engine, self.offset, self.length = "gguf", "vesquor.formats", 0, size
        self.layout = layout

    def feed(self, piece: bytes) -> None:  # the structure was read up front
        pass

    def finish(self) -> ValidatorResult:
        offsets: dict[tuple[str, str], int] = {}
        for problem in self.layout.problems:
            offset = self.layout.offset_of(problem[0])
            if offset is not None:
                offsets.setdefault(problem, offset)
        return ValidatorResult(self.name, self.engine, self.offset, self.length, self.layout.result(), grouped(self.name, self.layout.problems, offsets=offsets))
