"""GGUF safety's five-byte rows, each hit confirmed by the text around it.

Four rows of the GGUF safety catalogue are five bytes long, "eval(", "exec(", "curl " and
"wget ", and quantized weights hold them by chance. In Q4_0 data a byte is two 4-bit weights, and
weights near zero are nibbles near 8, so 0x65 to 0x78 ("e" to "x") are among its commonest
bytes; the fp16 scale that starts the next block is often 0x20xx or 0x28xx (about 0.008 or 0.03)
and supplies the " " or the "(". A 16 GiB folder of generated Q4_0 weights held this, across the
end of one block and the scale of the next:

    b9 84 77 67 65 | 74 20 88 66 81        "\\xb9\\x84wge" | "t \\x88f\\x81"  -> suspicious:wget_command

The four rows together come about once per 50 GiB of Q4_0 data (from the byte frequencies of
generated Q4_0 weights; that folder had its hit in 4 GiB of them), and a 70B model is 40 GiB.

A command or call planted to be run is text: the word comes with its argument, a URL, a path,
some code. So when the engine reports one of these rows, every occurrence of its bytes in the
region is found again with positioned reads (a second pass, only for the rare file that has such
a hit), and the row counts only if an occurrence lies in a run of at least TEXT_RUN bytes of
text (tab, line feed, carriage return and 0x20 to 0x7E): "wget http://x.sh" passes, the bytes
above do not. Chance data extends a hit by a text byte with a probability of about 0.4 per
side (measured on the same data: 0.39 of Q4_0 bytes are text), so a chance hit in such a run
comes about once per 4 TB of Q4_0 data. Occurrences not in text are listed under
"unconfirmed_candidates" and do not count.
"""

from __future__ import annotations

from dataclasses import replace
from typing import Any

from vesquor.drivers.results import LIST_LIMIT
from vesquor.drivers.threats import ThreatDriver
from vesquor.formats.common import ReadAt, Truncated
from vesquor.report import ValidatorResult

NAME = "gguf_safety"

#: The catalogue's rows short enough for weights to hold by chance, by label (the engine's rows:
#: tests/python/test_gguf_safety.py pins each one to the label the engine reports for it).
CHANCE_ROWS = {
    "suspicious:eval_function": b"eval(",
    "suspicious:exec_function": b"exec(",
    "suspicious:curl_command": b"curl ",
    "suspicious:wget_command": b"wget ",
}
#: Bytes of text an occurrence must lie in to count: the word and seven more, as in "wget x.io/a".
TEXT_RUN = 12
_TEXT = frozenset(b"\t\n\r" + bytes(range(0x20, 0x7F)))
# One positioned read of the second pass.
_READ = 4 << 20


def text_run(data: bytes, start: int, end: int) -> int:
    """The length of the run of text bytes in `data` around [start, end), which is text."""
    left = start
    while left > 0 and data[left - 1] in _TEXT:
        left -= 1
    right = end
    while right < len(data) and data[right] in _TEXT:
        right += 1
    return right - left


def occurrences(read_at: ReadAt, offset: int, length: int, patterns: list[bytes]) -> list[tuple[bytes, int, int]]:
    """Every occurrence of `patterns` in [offset, offset + length) of the file: (pattern, file
    offset, length of the run of text around it, counted within the region and at most TEXT_RUN
    bytes to either side). Raises Truncated when the file is shorter than it was."""
    margin = TEXT_RUN
    found = []
    position, end = offset, offset + length
    while position < end:
        # The piece [position, stop) plus margins: a match starting in the piece is found whole,
        # and its run of text is judged with the bytes on either side.
        stop = min(end, position + _READ)
        lo, hi = max(offset, position - margin), min(end, stop + margin)
        data = read_at(lo, hi - lo)
        if len(data) < hi - lo:
            raise Truncated(f"the file ended at offset {lo + len(data)} while its words were located")
        for pattern in patterns:
            at = data.find(pattern, position - lo)
            while 0 <= at < stop - lo:
                found.append((pattern, lo + at, text_run(data, at, at + len(pattern))))
                at = data.find(pattern, at + 1)
        position = stop
    return sorted(found, key=lambda hit: hit[1])


class GgufSafetyDriver(ThreatDriver):
    """The GGUF safety check, with its five-byte rows confirmed by the text around their hits."""

    def __init__(self, ctx: Any):
        super().__init__(NAME, ctx.pattern_groups, ctx.offset, ctx.length, ctx.mode, ctx.kind)
        self.read_at = ctx.read_at

    def finish(self) -> ValidatorResult:
        result = super().finish()
        rows = {f.rule: CHANCE_ROWS[f.rule] for f in result.findings if f.rule in CHANCE_ROWS}
        if not rows:
            return result
        labels = {pattern: rule for rule, pattern in rows.items()}
        hits = occurrences(self.read_at, self.offset, self.length, list(rows.values()))
        confirmed: dict[str, int] = {}
        unconfirmed = []
        for pattern, at, run in hits:
            rule = labels[pattern]
            if run >= TEXT_RUN:
                confirmed.setdefault(rule, at)
            elif len(unconfirmed) < LIST_LIMIT:
                unconfirmed.append({"rule": rule, "offset": at, "text_run": run})
        found = {labels[pattern] for pattern, _, _ in hits}
        kept = []
        for finding in result.findings:
            if finding.rule not in rows:
                kept.append(finding)
            elif finding.rule in confirmed:
                kept.append(replace(finding, offset=confirmed[finding.rule]))
            elif finding.rule not in found:
                kept.append(finding)  # the engine's hit was not found again: it stays as the engine said
        result.findings = kept
        result.result["unconfirmed_candidates"] = unconfirmed
        return result


def make_gguf_safety(ctx: Any) -> GgufSafetyDriver:
    return GgufSafetyDriver(ctx)
