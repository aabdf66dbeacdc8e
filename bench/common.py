"""What the bench scripts share: the timer, the per-group reference search, the buffers the scans
are timed on, the command line, and the refusal to time an engine whose answers are wrong.

Importing it also puts tests/python on the import path: the catalogue tables live beside the
tests, which check them against the package, and the benches plant and check their rows.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import random
import sys
import time

import ahocorasick_rs

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "python"))


def best_seconds(call, runs: int) -> float:
    best = float("inf")
    for _ in range(runs):
        started = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - started)
    return best


class PerGroup:
    """The plain design the validators are timed beside: the table split round-robin into groups,
    one ahocorasick-rs automaton (MatchKind.Standard, non-overlapping) and one pass over the
    whole buffer per group, the groups run on as many threads."""

    def __init__(self, patterns: list[bytes], groups: int):
        self.automata = []
        for g in range(min(groups, len(patterns))):
            ids = [i for i in range(len(patterns)) if i % groups == g]
            automaton = ahocorasick_rs.BytesAhoCorasick([patterns[i] for i in ids],
                                                        matchkind=ahocorasick_rs.MatchKind.Standard)
            self.automata.append((ids, automaton))
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=groups)

    def ids(self, data: bytes) -> list[int]:
        """The row ids found in `data`, group by group."""

        def one(group):
            ids, automaton = group
            return [ids[i] for i, _, _ in automaton.find_matches_as_indexes(data, overlapping=False)]

        return [i for found in self.pool.map(one, self.automata) for i in found]


# ---------------------------------------------------------------------------------------------
# Buffers


def random_bytes(size: int, seed: int) -> bytearray:
    rng = random.Random(seed)
    step = 1 << 20  # randbytes takes at most 2**31 bits at once
    return bytearray(b"".join(rng.randbytes(min(step, size - at)) for at in range(0, size, step)))


def random_buffer(size: int) -> bytearray:
    return random_bytes(size, 20240601)


def zeros_buffer(size: int) -> bytearray:
    return bytearray(size)


def text_buffer(size: int) -> bytearray:
    """A tokenizer.json-like vocabulary, repeated: quotes, colons, ids, "Ġ" word starts."""
    rng = random.Random(7)
    syllables = ["an", "er", "in", "on", "re", "th", "st", "ing", "ed", "al", "ou", "ch", "ment", "tion"]
    vocab = {"<unk>": 0, "<s>": 1, "</s>": 2}
    while len(vocab) < 6000:
        piece = "".join(rng.choice(syllables) for _ in range(rng.randint(1, 4)))
        if rng.random() < 0.5:
            piece = "\u0120" + piece
        elif rng.random() < 0.1:
            piece = piece.capitalize()
        vocab.setdefault(piece, len(vocab))
    merges = [f"{a} {b}" for a, b in zip(list(vocab)[3:2003], list(vocab)[4:2004])]
    snippet = json.dumps(
        {"version": "1.0", "model": {"type": "BPE", "unk_token": "<unk>", "vocab": vocab, "merges": merges}},
        ensure_ascii=False,
    ).encode("utf-8")
    repeats = size // len(snippet) + 1
    return bytearray((snippet * repeats)[:size])


# The three buffers every throughput table has, by name.
BUFFERS = (("random", random_buffer), ("zeros", zeros_buffer), ("text", text_buffer))


# ---------------------------------------------------------------------------------------------
# Command line and checks


def size_arguments(doc: str) -> argparse.ArgumentParser:
    """The parser of a throughput bench: --size-mib (default 256) and --runs (default 3); a bench
    adds its own before parsing."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=256, help="size of each buffer (default 256)")
    parser.add_argument("--runs", type=int, default=3, help="timed runs per figure; the best counts (default 3)")
    return parser


def refused(errors: list[str]) -> bool:
    """True, with the errors printed, when there are any: nothing is timed then."""
    if errors:
        print("wrong answers, nothing timed:", *errors, sep="\n  ", file=sys.stderr)
    return bool(errors)
