"""Counting malware-catalogue matches exactly. The engine's streaming scanners carry the last bytes
of the stream into the next call, so a signature cut by a chunk boundary is found; an occurrence
lying wholly inside those carried bytes is therefore reported twice, by the call that completed it
and by the next one (and by the final flush). The threat validators score distinct labels, so a
repeat changes nothing there; the model-integrity and SafeTensors data checks add up weights per
occurrence, so a shebang in the last bytes of a chunk would count double and could cross a report
threshold on its own. `CatalogueStream` removes the repeats: whenever a call reports anything, a
fresh scanner of the same catalogue and group count is fed the last bytes of the stream before
the call and flushed; what that flush reports is exactly what the call repeated. Example, chunks
"..#!/bin/sh" + "xyz": the second call reports the shebang again, the fresh scanner fed
"..#!/bin/sh" and flushed reports it once, and the difference is nothing. The final flush only
ever repeats and is discarded.

The zero-byte padding check is here too: the engine's rule, applied to a region with positioned
reads, only for files whose matches could reach a report threshold with it.
"""

from __future__ import annotations

from collections import Counter
from typing import Any, Callable

from vesquor import _native, engine_rules
from vesquor.engine_rules import PADDING_PREFIX
from vesquor.formats.common import ReadAt, Truncated

from vesquor import drivers as _package


def native(name: str) -> Any:
    # Looked up in the package at each call, so that a test can stand in for a build without a class.
    return _package.native(name)


# Bytes of the stream kept to replay the engine's carried tail; longer than any catalogue row.
_TAIL = 256
# A PE header: the one-shot check reports every finding once its score reaches 3, which this
# alone does, so prefixing it makes the one-shot function list every match of what follows. No
# catalogue row starts with a suffix of it, so it never joins with the bytes after it.
_SENTINEL = b"MZ\x90\x00"


def _without(found: list[str], repeats: list[str]) -> list[str]:
    if not repeats:
        return found
    pending = Counter(repeats)
    kept = []
    for description in found:
        if pending[description] > 0:
            pending[description] -= 1
        else:
            kept.append(description)
    return kept


def _descriptions(matches: list[Any]) -> list[str]:
    return [m if isinstance(m, str) else m.description for m in matches]


def _one_shot_matches(data: bytes) -> list[str]:
    found = list(_native.validate_model_integrity(_SENTINEL + data).suspicious_patterns[1:])
    if found and found[-1].startswith(PADDING_PREFIX):
        found.pop()
    return found


class CatalogueStream:
    """Every occurrence of a malware-catalogue signature in a stream, once (see the module text).
    `primary`, when given, is the per-chunk call of a streaming object over the catalogue that
    the caller owns (SafeTensorsStreamingValidator.process_chunk). In a build with no fresh
    scanner to replay the carried bytes with, a repeat counts twice, which can only make the
    verdict stricter."""

    def __init__(self, num_cores: int, primary: Callable[[bytes], list[Any]] | None = None, primary_engine: str = ""):
        self.num_cores = num_cores
        self._aux = native("ModelIntegrityStreamingValidator") or native("PyParallelStreamingScanner")
        self._close: Callable[[], Any] | None = None
        self._last = b""
        if primary is not None:
            self._scan, self.engine = primary, primary_engine
        elif native("ModelIntegrityStreamingValidator") is not None:
            scanner = native("ModelIntegrityStreamingValidator")(num_cores)
            self._scan, self._close, self.engine = scanner.process_chunk, scanner.finalize, "ModelIntegrityStreamingValidator"
        elif native("PyParallelStreamingScanner") is not None:
            scanner = native("PyParallelStreamingScanner")(num_cores)
            self._scan, self._close, self.engine = scanner.scan_chunk, scanner.finalize, "PyParallelStreamingScanner"
        else:
            # No streaming scanner over the catalogue in this build: the one-shot function over
            # each chunk with the stream's last bytes in front, minus what those bytes alone hold.
            self._scan, self._aux, self.engine = self._windowed, None, "validate_model_integrity"

    def _windowed(self, chunk: bytes) -> list[str]:
        found = _one_shot_matches(self._last + chunk)
        return _without(found, _one_shot_matches(self._last)) if self._last else found

    def _repeats(self) -> list[str]:
        replay = self._aux(self.num_cores)
        (getattr(replay, "process_chunk", None) or replay.scan_chunk)(self._last)
        return _descriptions(replay.finalize())

    def feed(self, chunk: bytes) -> list[str]:
        if not chunk:
            return []
        found = _descriptions(self._scan(chunk))
        if found and self._last and self._aux is not None:
            found = _without(found, self._repeats())
        self._last = (self._last + chunk[-_TAIL:])[-_TAIL:]
        return found

    def close(self) -> None:
        if self._close is not None:
            self._close()  # the flush only repeats what was reported; it releases the scanner
            self._close = None


PADDING_MIN_LENGTH = engine_rules.PADDING_MIN_LENGTH
_ZERO_READ = 4 << 20


def padding_finding(read_at: ReadAt, offset: int, length: int, counts: dict[tuple[int, int], int] | None = None) -> str | None:
    """The zero-byte padding finding of the region [offset, offset + length) of the file, or None
    when 95 % or less of it is zero or it is shorter than 1024 bytes (the engine's rule).

    Padding alone weighs 2, below both report thresholds, so it matters only for a file that has
    matches; the drivers count zeros only then, in a second pass of positioned reads, and never
    for the clean majority. Counting stops once more than 1/19 of the region is non-zero (it can
    no longer exceed 95 %). The region is read in pieces cut at multiples of 4 MiB of the file's
    offsets, and `counts`, shared by the drivers of one file, keeps each piece's count: the
    SafeTensors data check and the whole-file check of the same file read the data region's
    pieces once (int8 weights hold chance catalogue matches, so both count). Raises
    formats.Truncated when the file is shorter than it was."""
    if length < PADDING_MIN_LENGTH:
        return None
    zeros = nonzero = 0
    position, end = offset, offset + length
    while position < end:
        stop = min(end, (position // _ZERO_READ + 1) * _ZERO_READ)
        count = counts.get((position, stop)) if counts is not None else None
        if count is None:
            piece = read_at(position, stop - position)
            if len(piece) < stop - position:
                raise Truncated(f"the file ended at offset {position + len(piece)} while its zero bytes were counted")
            count = piece.count(0)
            if counts is not None:
                counts[(position, stop)] = count
        zeros += count
        nonzero += stop - position - count
        if nonzero * 19 > length:
            return None
        position = stop
    return padding_from_zeros(zeros, length)


def padding_from_zeros(zeros: int, length: int) -> str | None:
    """The zero-byte padding finding of a region of `length` bytes holding `zeros` zero bytes, or
    None (the engine's rule: more than 95 % zeros, in at least 1024 bytes)."""
    if length < PADDING_MIN_LENGTH:
        return None
    percent = zeros / length * 100.0
    if percent > engine_rules.PADDING_PERCENT:
        return engine_rules.padding_message(percent)
    return None


# Occurrence lists in results are capped; the counts per signature are always complete.
