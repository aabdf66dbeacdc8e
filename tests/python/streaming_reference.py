"""A plain reference for the streaming engine: one automaton and one tail per group, as the
streaming scanner is described, built on ahocorasick-rs. Results are row ids, group by group.
Also the ways the validators' tests feed it and the validator alike: streams cut into chunks,
large buffers with the catalogue planted in them."""

import random

import ahocorasick_rs
from hypothesis import strategies as st


class ReferenceGroup:
    def __init__(self, rows):
        self.ids = [i for i, _ in rows]
        self.overlap = max((len(p) for _, p in rows), default=0)
        self.automaton = (
            ahocorasick_rs.BytesAhoCorasick([p for _, p in rows], matchkind=ahocorasick_rs.MatchKind.Standard)
            if rows
            else None
        )
        self.tail = b""

    def search(self, data):
        if self.automaton is None:
            return []
        return [self.ids[i] for i, _, _ in self.automaton.find_matches_as_indexes(data, overlapping=False)]

    def scan_chunk(self, chunk):
        combined = self.tail + chunk
        self.tail = combined[-self.overlap :] if self.overlap else b""
        return self.search(combined)

    def finalize(self):
        found = self.search(self.tail) if self.tail else []
        self.tail = b""
        return found


class ReferenceStream:
    def __init__(self, patterns, num_groups):
        assert num_groups >= 1
        # Groups past the table's length are empty and never match: they need no state.
        used = min(num_groups, len(patterns))
        self.groups = [ReferenceGroup([(i, p) for i, p in enumerate(patterns) if i % num_groups == g]) for g in range(used)]
        self.bytes_processed = 0

    def scan_chunk(self, chunk):
        if not chunk:
            return []
        self.bytes_processed += len(chunk)
        return [i for group in self.groups for i in group.scan_chunk(chunk)]

    def finalize(self):
        return [i for group in self.groups for i in group.finalize()]

    def reset(self):
        for group in self.groups:
            group.tail = b""
        self.bytes_processed = 0

    def run(self, steps):
        out = []
        for step in steps:
            if step == "finalize":
                out.append(self.finalize())
            elif step == "reset":
                out.append(self.reset())
            else:
                out.append(self.scan_chunk(step))
        return out + [self.bytes_processed]


# ---------------------------------------------------------------------------------------------
# Feeding the reference and a validator the same input


def reference_ids(patterns, chunks, num_groups):
    """The row ids the reference reports over `chunks`, chunk by chunk (no finalize)."""
    reference = ReferenceStream(patterns, num_groups)
    return [i for chunk in chunks for i in reference.scan_chunk(chunk)]


def labels_by_category(labels, ids, categories):
    """The labels ("category:name") of the rows `ids` found, one list per category, each label
    once and in table order: how the validators list what they found."""
    found = {labels[i] for i in ids}
    return tuple(list(dict.fromkeys(label for label in labels if label in found and label.split(":")[0] == category))
                 for category in categories)


def split_at(data, cuts):
    """`data` cut at the sorted offsets `cuts`; a repeated offset gives an empty chunk."""
    return [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]


def chunked_streams(pieces):
    """Hypothesis strategy: (chunks, group count 1..6), the chunks a random cut of up to 40 drawn
    pieces, each one of `pieces` or up to 5 random bytes."""

    @st.composite
    def streams(draw):
        piece = st.one_of(st.sampled_from(pieces), st.binary(max_size=5))
        data = b"".join(draw(st.lists(piece, max_size=40)))
        cuts = sorted(draw(st.lists(st.integers(0, len(data)), max_size=5)))
        return split_at(data, cuts), draw(st.integers(1, 6))

    return streams()


def stream_through(validator, chunks):
    """Feeds every chunk to a streaming validator, then returns its finalize()."""
    for chunk in chunks:
        validator.process_chunk(chunk)
    return validator.finalize()


def planted(seed, patterns, count, stride, margin):
    """9 MiB of random bytes from `seed` with `count` patterns written over them, the k-th at
    (k * stride) mod (size - margin), cycling through `patterns`: a chunk large enough that the pool
    cuts it into segments scanned at once, with patterns on segment borders."""
    data = bytearray(random.Random(seed).randbytes(9 << 20))
    for k in range(count):
        pattern = patterns[k % len(patterns)]
        at = (k * stride) % (len(data) - margin)
        data[at:at + len(pattern)] = pattern
    return bytes(data)
