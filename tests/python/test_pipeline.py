"""The scan pipeline: plan / scan_target / collect under any map, the progress events, the
options value, byte sources, and where a finding is (member, offset)."""

from __future__ import annotations

import concurrent.futures
import json
import multiprocessing
import pickle
import struct
import threading
from collections import Counter
import time
from functools import partial

import pytest
from model_folder import ATTACKS, ELF64, write_clean_folder
from safetensors_fixtures import st_file

import vesquor
from vesquor import ScanOptions, scan_bytes, scan_file, scan_path
from vesquor.formats import read_gguf_layout
from vesquor.pipeline import collect, plan, scan_target
from vesquor.sources import BytesSource, LocalFile, ScanError
from vesquor.targets import Target


@pytest.fixture(scope="module")
def folders(tmp_path_factory):
    """The clean model folder, a copy per planted attack, and odd entries beside them."""
    root = tmp_path_factory.mktemp("pipeline")
    clean = write_clean_folder(root / "clean")
    for attack in ATTACKS:
        if attack.available():
            attack.build(clean, root / attack.name)
    (root / "odd").mkdir()
    (root / "odd" / "outside").symlink_to("/etc/hostname")
    (root / "odd" / "broken").symlink_to(root / "nowhere")
    (root / "odd" / "trunc.gguf").write_bytes(b"GGUF\x03\x00\x00\x00" + b"\x01" * 10)
    return root


def comparable(report):
    data = json.loads(report.to_json())
    data.pop("duration_seconds")
    data.pop("started_at")
    for f in data["files"]:
        f.pop("scan_seconds")
    return data


def test_a_process_pool_gives_the_same_report(folders):
    serial = scan_path(folders)
    assert serial.summary["with_findings"] >= len([a for a in ATTACKS if a.available()])
    # spawn: a worker knows only what it imports, so this shows scan_target needs nothing else.
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=context) as pool:
        parallel = scan_path(folders, map=pool.map)
    assert comparable(parallel) == comparable(serial)


def test_plan_scan_collect_are_the_parts_of_scan_path(folders):
    options = ScanOptions(chunk_size=1000)
    items = list(plan(folders / "odd", options))
    targets = [item for item in items if isinstance(item, Target)]
    assert [item.path.endswith(name) for item, name in zip(items, ("broken", "outside", "trunc.gguf"))] == [True] * 3
    assert targets == [Target(str(folders / "odd" / "trunc.gguf"), str(folders / "odd" / "trunc.gguf"), size=18)]
    assert pickle.loads(pickle.dumps((targets[0], options))) == (targets[0], options)
    report = collect(items, map(partial(scan_target, options=options), targets), options)
    assert comparable(report) == comparable(scan_path(folders / "odd", chunk_size=1000))


def test_progress_events_come_in_plan_order(folders):
    events = []
    report = scan_path(folders / "clean", chunk_size=64 << 10, on_event=events.append)
    types = [e.type for e in events]
    assert types[0] == "planned" and events[0].count == len(report.files)
    assert events[0].total_bytes == sum(f.size for f in report.files)
    per_file = [t for t in types[1:] if t != "bytes"]
    assert per_file == ["started", "finished"] * len(report.files)
    finished = [e.report for e in events if e.type == "finished"]
    assert finished == report.files
    assert sum(e.nbytes for e in events if e.type == "bytes") == events[0].total_bytes
    # No byte event falls outside its file's started/finished pair.
    inside = False
    for t in types[1:]:
        inside = {"started": True, "finished": False}.get(t, inside)
        assert t != "bytes" or inside


def test_scan_options_defaults_validation_and_keywords():
    assert ScanOptions() == ScanOptions(None, False, None, 4 << 20, 4, True, False, (".git", ".hg", ".svn"), "low")
    assert ScanOptions(validators=[]).validators is None
    assert ScanOptions(validators=["supply_chain"], exclude=["x"]) == ScanOptions(validators=("supply_chain",), exclude=("x",))
    for bad, message in (
        ({"pattern_groups": 0}, "num_cores must be at least 1"),
        ({"fail_on": "critical"}, "unknown severity 'critical'"),
        ({"kind": "tarball"}, "unknown kind 'tarball'"),
    ):
        with pytest.raises(ValueError, match=message):
            ScanOptions(**bad)
    with pytest.raises(Exception):
        ScanOptions().chunk_size = 1  # frozen
    base = ScanOptions(kind="binary", pattern_groups=2)
    # The keyword arguments still work, alone or on top of an options value.
    assert scan_bytes(b"#!/bin/sh\n", options=base).kind == "binary"
    assert scan_bytes(b"#!/bin/sh\n", options=base, kind="source").kind == "source"
    recorded = scan_path([], options=base, num_cores=3).options
    assert (recorded["kind"], recorded["num_cores"]) == ("binary", 3)


def test_bytes_are_scanned_in_place(monkeypatch):
    from vesquor.drivers import DataPass

    data = bytearray(b"x" * 10_000 + ELF64)
    view = memoryview(data)
    seen = []
    real = DataPass.feed
    monkeypatch.setattr(DataPass, "feed", lambda self, piece: seen.append((type(piece), piece.obj is data, len(piece))) or real(self, piece))
    report = scan_bytes(view[2:], name="blob.bin", chunk_size=4096)
    # Views of the caller's buffer, never copies.
    assert seen == [(memoryview, True, n) for n in (4096, 4096, 4096, len(data) - 2 - 3 * 4096)]
    # The header starts in the third chunk, 9998 bytes into the view.
    assert [(f.rule, f.offset) for f in report.findings] == [("executable:elf", 9998)]
    assert report.sha256 == scan_bytes(bytes(data[2:]), name="blob.bin").sha256
    # A bytes object scanned in one chunk is handed over as it is.
    whole = b"#!/bin/sh\nrm -rf /\n"
    assert next(BytesSource(whole).chunks(1 << 20)) is whole


class SlowChunks(BytesSource):
    """Bytes whose reads take a while and say when they run; the third read fails when
    `fail_read` is set. They cannot be read in place, as a file that cannot be mapped."""

    def mapped_chunks(self, chunk_size):
        return None

    def __init__(self, data, fail_read=False):
        super().__init__(data)
        self.fail_read, self.reading, self.reads, self.closed = fail_read, False, [], False

    def chunks(self, chunk_size):
        try:
            for index, chunk in enumerate(super().chunks(chunk_size)):
                self.reading = True
                time.sleep(0.02)
                self.reads.append(threading.current_thread().name)
                self.reading = False
                if self.fail_read and index == 2:
                    raise ScanError("the source failed at its third chunk")
                yield chunk
        finally:
            self.closed = True


@pytest.mark.parametrize(
    "fail_read, fail_feed, error",
    [
        (False, False, None),
        (True, False, "the source failed at its third chunk"),
        (False, True, "internal error while scanning: RuntimeError: the driver failed"),
    ],
    ids=["clean", "read_fails", "driver_fails"],
)
def test_the_next_chunk_is_read_while_the_current_one_is_scanned(fail_read, fail_feed, error, monkeypatch):
    # Reads run on the reader thread, one chunk ahead; whatever fails, no read is left running
    # once the scan returns (its source is closed next) and the source's stream is closed.
    from vesquor import drivers
    from vesquor.pipeline import scan_source

    fed = []
    real = drivers.DataPass.feed

    def feed(self, piece):
        # The next read runs while this chunk is scanned (it starts soon after this chunk came).
        deadline = time.monotonic() + 0.2
        while not source.reading and time.monotonic() < deadline:
            time.sleep(0.001)
        fed.append(source.reading)
        if fail_feed and len(fed) == 3:
            raise RuntimeError("the driver failed")
        real(self, piece)

    monkeypatch.setattr(drivers.DataPass, "feed", feed)
    source = SlowChunks(b"\x01" * 10 * 4096 + ELF64, fail_read)
    report = scan_source(source, "blob.bin", ScanOptions(kind="binary", chunk_size=4096))
    assert (report.error, source.reading, source.closed) == (error, False, True)
    assert set(source.reads) == {"vesquor-read_0"}
    if error is None:
        assert [(f.rule, f.offset) for f in report.findings] == [("executable:elf", 10 * 4096)]
        assert fed[:10] == [True] * 10 and len(fed) == 11


def test_zero_bytes_are_counted_in_the_one_pass(tmp_path, monkeypatch):
    # A chance Mach-O magic makes both the whole-file check and the SafeTensors data check count
    # zeros. The one pass over the file counted them on the way, per region: the data is not
    # read again, and both checks report the padding.
    data = bytearray(10 << 20)
    data[5 << 20:(5 << 20) + 4] = b"\xfe\xed\xfa\xce"
    path = tmp_path / "m.safetensors"
    path.write_bytes(st_file({"w": {"dtype": "I8", "shape": [len(data)], "data_offsets": [0, len(data)]}}, bytes(data)))
    reads = []
    real = LocalFile.read_at
    monkeypatch.setattr(LocalFile, "read_at", lambda self, offset, n: reads.append((offset, n)) or real(self, offset, n))
    report = scan_file(path)
    rules = {(f.validator, f.rule) for f in report.findings}
    assert {("model_integrity", "padding:null_bytes"), ("safetensors", "tensor_data:null_bytes")} <= rules, rules
    assert [r for r in reads if r[1] > 4096] == []
    by_name = {v.name: v.result for v in report.validators}
    assert by_name["model_integrity"]["suspicious_patterns"] == vesquor.validate_model_integrity(path.read_bytes()).suspicious_patterns


def test_no_two_catalogue_rows_can_overlap():
    # What lets the whole-file check take the SafeTensors data check's occurrences of the data
    # region (drivers/model_integrity.py): no row's end is another's (or its own) beginning, and
    # no row holds another, so occurrences never overlap and any split of the file counts them all.
    from catalogue_tables import MALWARE

    rows = [pattern for pattern, _, _ in MALWARE]
    for a in rows:
        for b in rows:
            assert not any(b.startswith(a[i:]) for i in range(1, len(a))), (a, b)
            assert a == b or a not in b, (a, b)


SPLIT_AT_THE_DATA = [
    # name                       header ends with   data: (offset, bytes)
    ("deep_in_the_data",          b"",               [(5000, b"#!/bin/sh"), (9000, b"\x7fELF\x02")]),
    ("first_bytes_of_the_data",   b"",               [(0, b"#!/bin/bash"), (100, b"\xfe\xed\xfa\xce")]),
    ("across_the_span",           b"",               [(245, b"#!/usr/bin/python"), (300, b"MZ\x90\x00")]),
    ("across_the_data_start",     b"#!/bi",          [(0, b"n/sh"), (20, b"#!/usr/bin/env")]),
    ("in_the_header_too",         b"#!/bin/sh #!/bin/sh ", [(3, b"\xca\xfe\xba\xbe")]),
]


@pytest.mark.parametrize("tail, planted", [row[1:] for row in SPLIT_AT_THE_DATA], ids=[row[0] for row in SPLIT_AT_THE_DATA])
@pytest.mark.parametrize("chunk_size", [7, 256, 1 << 20])
def test_the_whole_file_check_counts_as_the_one_shot_check(tail, planted, chunk_size, monkeypatch):
    from vesquor.drivers import CatalogueStream, DataPass

    scanned = Counter()
    for cls in (CatalogueStream, DataPass):
        real = cls.feed
        monkeypatch.setattr(cls, "feed", lambda self, chunk, real=real, cls=cls: scanned.update({cls.__name__: len(chunk)}) or real(self, chunk))
    header = b'{"w":{"dtype":"U8","shape":[10000],"data_offsets":[0,10000]}}' + tail
    data = bytearray(b"\x01" * 10000)
    for at, piece in planted:
        data[at:at + len(piece)] = piece
    whole = struct.pack("<Q", len(header)) + header + bytes(data)
    report = scan_bytes(whole, "safetensors", chunk_size=chunk_size)
    by_name = {v.name: v.result for v in report.validators}
    assert by_name["model_integrity"]["suspicious_patterns"] == vesquor.validate_model_integrity(whole).suspicious_patterns
    assert len(by_name["model_integrity"]["suspicious_patterns"]) >= 2
    # The data check's occurrences are those of the data region alone, as the one-shot check of
    # the whole file counts them.
    assert Counter(by_name["safetensors"]["suspicious_data_patterns"]) == Counter(vesquor.validate_safetensors(whole).suspicious_data_patterns)
    # The file went through the catalogue once, for both checks and the executables check.
    assert scanned == {"DataPass": len(whole)}


def test_local_file_source(tmp_path):
    path = tmp_path / "f.bin"
    path.write_bytes(bytes(range(256)) * 4)
    with LocalFile(str(path)) as source:
        assert source.size == 1024 and source.read_at(1020, 100) == bytes(range(252, 256))
        assert b"".join(source.chunks(300)) == path.read_bytes()
    with pytest.raises(ScanError, match="not a regular file"):
        LocalFile(str(tmp_path))


@pytest.mark.parametrize("window", [4096, 3 * 4096, 1 << 20])
def test_mapped_chunks_are_cut_where_reads_are_and_judged_alike(tmp_path, window, monkeypatch):
    from vesquor import sources

    # Windows of several chunks, a chunk size that is no divisor of a page, and a file that ends
    # inside a chunk; an ELF header across a window's edge.
    data = bytearray(b"\x01" * 50_000)
    data[3 * 4096 - 10:3 * 4096 - 10 + len(ELF64)] = ELF64
    path = tmp_path / "blob.bin"
    path.write_bytes(data)
    monkeypatch.setattr(sources, "MAP_WINDOW", window)
    with LocalFile(str(path)) as source:
        chunks = source.mapped_chunks(1000)
        mapped = [bytes(chunk) for chunk in chunks]
        assert mapped == list(source.chunks(1000))
        assert [bytes(c) for c in source.mapped_chunks(1000, 7000, 2500)] == [data[7000:8000], data[8000:9000], data[9000:9500]]
    in_place = scan_file(path, chunk_size=1000)
    monkeypatch.setattr(sources, "_mapped_guard_class", lambda: None)  # a build without the guard reads instead
    with LocalFile(str(path)) as source:
        assert source.mapped_chunks(1000) is None
    read = scan_file(path, chunk_size=1000)
    assert [(f.rule, f.offset) for f in in_place.findings] == [(f.rule, f.offset) for f in read.findings] == [("executable:elf", 3 * 4096 - 10)]
    assert in_place.sha256 == read.sha256


def test_gguf_structure_findings_carry_their_offset_where_the_format_fixes_it():
    # version 3, 1 tensor, 1 metadata entry: "general.alignment" of type uint32 holding 3.
    key = b"general.alignment"
    data = b"GGUF" + struct.pack("<IQQ", 3, 0, 1) + struct.pack("<Q", len(key)) + key + struct.pack("<II", 4, 3)
    report = scan_bytes(data, name="m.gguf", validators=["gguf"])
    # The reader does not say where in the metadata a problem sits: no offset rather than a wrong one.
    assert [(f.rule, f.offset) for f in report.findings] == [("format:bad_alignment", None)]
    bad_magic = scan_bytes(b"GGUX" + bytes(20), kind="gguf", validators=["gguf"])
    assert [(f.rule, f.offset) for f in bad_magic.findings] == [("format:bad_magic", 0)]
    version = scan_bytes(b"GGUF" + struct.pack("<I", 9) + bytes(16), kind="gguf", validators=["gguf"])
    assert [(f.rule, f.offset) for f in version.findings] == [("format:unsupported_version", 4)]
    layout = read_gguf_layout(lambda o, n: data[o:o + n], len(data))
    assert layout.problems == [("format:bad_alignment", "general.alignment 3 is not a power of two")]


def test_findings_without_a_known_place_say_so(folders):
    planted = folders / "backdoor_in_vocabulary" / "tokenizer.json"
    report = scan_file(planted) if planted.exists() else None
    if report is None:
        pytest.skip("the tokenizer-hygiene validator is not in this build")
    assert report.findings and all(f.offset is None and f.member == "" for f in report.findings)
    sarif = json.loads(vesquor.ScanReport.merge([report]).to_sarif())
    assert all("region" not in r["locations"][0]["physicalLocation"] for r in sarif["runs"][0]["results"])


def test_scan_file_reports_its_bytes_and_refuses_a_folder(folders):
    seen = []
    report = scan_file(folders / "clean" / "config.json", chunk_size=100, on_progress=seen.append)
    assert sum(seen) == report.size and len(seen) > 1
    folder = scan_file(folders / "clean", on_progress=seen.append)
    assert (folder.status, folder.error) == ("error", "not a regular file (a directory)")
