"""vesquor._formats.DataScan: one pass over a stream for the executable candidates and the malware
catalogue's occurrences per region, read in place.

The catalogue's counts per region must be what the engine's one-shot check finds in the region's
bytes alone, and the zero bytes what `bytes.count(0)` says, however the stream is cut into chunks
and however a chunk is cut into parts for the pool's workers (chunks of a MiB and more are)."""

from __future__ import annotations

import mmap
import random
from collections import Counter

import pytest

import vesquor
from vesquor import _formats

ELF = open("/bin/ls", "rb").read(4096)
SCRIPT = b"#!/bin/sh\necho hello\n"
CATALOGUE = [b"MZ\x90\x00", b"\x7fELF\x01", b"\x7fELF\x02", b"\xfe\xed\xfa\xce", b"\xfe\xed\xfa\xcf", b"\xca\xfe\xba\xbe",
             b"#!/bin/sh", b"#!/bin/bash", b"#!/usr/bin/python", b"#!/usr/bin/env"]
MIB = 1 << 20
ROW_BYTES = {label: row for row, label, _ in _formats.data_scan_rows()[1]}
COUNTED_ONLY = ("executable:pe", "executable:script")


def planted(size: int, seed: int) -> tuple[bytes, list[int], list[int]]:
    """Random-looking bytes with zero runs, catalogue rows everywhere (chunk and part edges
    included) and real executables; the offsets of the ELF headers and of the scripts."""
    rng = random.Random(seed)
    data = bytearray(rng.randbytes(size))
    for at in range(0, size, size // 7):
        data[at:at + 3000] = bytes(3000)
    spots = [rng.randrange(size - 64) for _ in range(200)] + [MIB - 2, MIB - 5, 2 * MIB - 9, size // 2 - 1, size - 20]
    for at in spots:
        row = rng.choice(CATALOGUE)
        data[at:at + len(row)] = row
    elves = sorted({rng.randrange(size - 2 * len(ELF)) for _ in range(3)} | {3 * MIB - 100})
    for at in elves:
        data[at:at + len(ELF)] = ELF
    scripts = [MIB - 7, size - len(SCRIPT)]
    for at in scripts:
        data[at:at + len(SCRIPT)] = SCRIPT
    return bytes(data), elves, scripts


def run(data, chunks, regions, **kwargs):
    scan = _formats.DataScan(regions=regions, counted_only=COUNTED_ONLY, **kwargs)
    view = memoryview(data)
    at = 0
    for size in chunks:
        scan.feed(view[at:at + size])
        at += size
    scan.feed(view[at:])
    return scan.finish()


@pytest.mark.parametrize("chunks", [[], [MIB + 3, 7, 2 * MIB - 1], [1] * 40 + [4 * MIB], [17] * 300], ids=["whole", "odd", "tiny_then_large", "small"])
@pytest.mark.parametrize("threads, workers", [(1, 0), (2, 0), (2, 1)], ids=["one_thread", "two_threads", "two_threads_one_worker"])
def test_counts_per_region_are_the_one_shot_checks(chunks, threads, workers):
    data, elves, scripts = planted(6 * MIB + 123, seed=len(chunks) + threads)
    regions = [(0, len(data)), (MIB - 4, len(data)), (12345, 3 * MIB + 1), (len(data) // 2, len(data) // 2)]
    previous = _formats.pool_threads()
    _formats.set_pool_threads(threads)
    try:
        summary = run(data, chunks, regions, workers=workers)
    finally:
        _formats.set_pool_threads(previous)
    assert summary["bytes"] == len(data)
    for (begin, end), region in zip(regions, summary["regions"]):
        one_shot = vesquor.validate_model_integrity(b"MZ\x90\x00" + data[begin:end]).suspicious_patterns[1:]
        one_shot = [p for p in one_shot if not p.startswith("Excessive null")]
        assert region["counts"] == dict(Counter(one_shot)), (begin, end)
        assert [d for _, d in region["listed"]] == one_shot
        assert all(data.startswith(ROW_BYTES[d], at) and begin <= at for at, d in region["listed"])
        assert region["zero_bytes"] == data[begin:end].count(0)
        assert (region["begin"], region["end"]) == (begin, end)
    assert [(at, kind) for at, _, kind, _ in summary["verified"]] == sorted([(at, "elf") for at in elves] + [(at, "script") for at in scripts])
    assert summary["verified_counts"] == {"executable:elf": len(elves), "executable:script": len(scripts)}


def test_listed_occurrences_carry_their_offsets():
    data = b"\x01" * 100 + b"#!/bin/bash" + b"\x01" * 50 + b"\xca\xfe\xba\xbe" + b"\x01" * 10
    summary = run(data, [105], [(0, len(data))])
    assert summary["regions"][0]["listed"] == [(100, "Bash script shebang"), (161, "Mach-O universal binary (macOS)")]


def test_lists_are_bounded_and_counts_complete():
    # Two million "MZ" and half a million scripts: every one counted, a few kept.
    dense = b"MZ" * MIB + SCRIPT * (MIB // len(SCRIPT))
    summary = run(dense, [MIB + 1], [(0, len(dense))], list_limit=5)
    assert summary["unverified_counts"]["executable:pe"] == MIB
    assert summary["verified_counts"]["executable:script"] == MIB // len(SCRIPT)
    assert summary["unverified"] == []  # "MZ" is counted only
    assert [at for at, *_ in summary["verified"]] == [2 * MIB + i * len(SCRIPT) for i in range(5)]
    assert summary["regions"][0]["counts"] == {"Shell script shebang": MIB // len(SCRIPT)}
    assert len(summary["regions"][0]["listed"]) == 5


def test_a_candidate_cut_by_chunks_waits_for_its_window():
    data = b"\x01" * 1000 + ELF + b"\x01" * 10
    for cut in (1000, 1002, 1010, 1000 + 4095):
        summary = run(data, [cut, 1], [])
        assert [(at, kind) for at, _, kind, _ in summary["verified"]] == [(1000, "elf")], cut
    # A header the stream ends inside is judged on what there is.
    summary = run(ELF[:40], [10], [])
    assert summary["verified"] == [] and "truncated" in summary["unverified"][0][3]


def test_buffers_are_read_in_place(tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(b"\x00" * 5000 + SCRIPT)
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        view = memoryview(mapped)
        for buffer in (path.read_bytes(), bytearray(path.read_bytes()), mapped, view[1000:]):
            scan = _formats.DataScan(regions=[(0, 5000 + len(SCRIPT))])
            scan.feed(buffer)
            summary = scan.finish()
            assert [kind for _, _, kind, _ in summary["verified"]] == ["script"]
            assert summary["regions"][0]["zero_bytes"] == bytes(buffer).count(0) >= 4000
        del buffer
        view.release()
    scan = _formats.DataScan()
    with pytest.raises(TypeError, match="contiguous bytes-like object is required, not 'str'"):
        scan.feed("text")
    with pytest.raises(TypeError, match="contiguous"):
        scan.feed(memoryview(b"abcdef")[::2])


@pytest.mark.parametrize("kwargs, error", [
    ({"catalogue": "gguf"}, (ValueError, "unknown catalogue 'gguf'")),
    ({"regions": [(5, 1)]}, (ValueError, "ends before it begins")),
    ({"regions": [(1, 2, 3)]}, (TypeError, "a \\(begin, end\\) pair")),
    ({"regions": [(-1, 2)]}, (OverflowError, "negative|can't convert")),
    ({"counted_only": "executable:pe"}, (TypeError, "not a str")),
    ({"workers": -1}, (OverflowError, "negative|can't convert")),
])
def test_bad_arguments(kwargs, error):
    with pytest.raises(error[0], match=error[1]):
        _formats.DataScan(**kwargs)


def test_finish_starts_a_new_stream():
    scan = _formats.DataScan(regions=[(0, 100)])
    scan.feed(b"#!/bin/sh\n")
    assert scan.offset == 10
    first = scan.finish()
    assert scan.offset == 0
    scan.feed(b"\x01" * 20)
    second = scan.finish()
    assert first["regions"][0]["counts"] == {"Shell script shebang": 1}
    assert second["regions"][0]["counts"] == {} and second["verified"] == [] and second["bytes"] == 20
