"""Peak memory of `vesquor scan` on files built to make a reader hold a lot: a GGUF tensor table of
millions of entries, a SafeTensors header of half a million entries, a header of suspicious names
whose findings fill every report format. Each scan runs in a fresh process, whose kernel high-water
mark (VmHWM) is read as it exits; the files are made in tmp from fixed seeds and removed after.

Run with `pytest -s` to see the times and peaks; the README's "Security limits" quotes them."""

from __future__ import annotations

import json
import struct

import numpy as np
import pytest
from peak_memory import UNDER_ASAN, peak_bytes, run_reporting_peak

pytestmark = [
    pytest.mark.slow,
    # The peak is the readers' and the report's, not the interpreter's: one interpreter suffices.
    pytest.mark.once,
    pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer keeps freed memory in quarantine: the peak is its own"),
]

BOUND = 300 * 2**20


def scan_peak(tmp_path, path, report_format="json"):
    """(exit code, seconds, peak bytes, report size) of `vesquor scan` on `path` in a new process."""
    peak_file, out, err = tmp_path / "peak_kib", tmp_path / "report", tmp_path / "stderr"
    with open(out, "wb") as stdout, open(err, "wb") as stderr:
        process, elapsed = run_reporting_peak(peak_file, ["scan", "--format", report_format, path], stdout, stderr,
                                              timeout=900)
    assert process.returncode in (0, 1), err.read_text()
    if report_format != "text":
        json.loads(out.read_text())  # a whole report, not one cut short
    size = out.stat().st_size
    out.unlink()
    return process.returncode, elapsed, peak_bytes(peak_file), size


def hex_names(count: int, width: int = 8) -> np.ndarray:
    """`count` distinct ASCII names of `width` hex digits, as a (count, width) uint8 array."""
    digits = np.frombuffer(b"0123456789abcdef", dtype=np.uint8)
    index = np.arange(count, dtype=np.uint64)
    shifts = np.arange(width - 1, -1, -1, dtype=np.uint64) * np.uint64(4)
    return digits[((index[:, None] >> shifts) & np.uint64(0xF)).astype(np.intp)]


def write_minimal_gguf(path, size: int) -> int:
    """A GGUF of `size` bytes that is nothing but tensor entries: an 8-byte name, no dimensions
    (one element), float32, all at offset 0. Returns the tensor count."""
    entry = np.dtype([("length", "<u8"), ("name", "u1", 8), ("n_dims", "<u4"), ("type", "<u4"), ("offset", "<u8")])
    header = 4 + 4 + 8 + 8
    count = (size - header - 64) // entry.itemsize
    table = np.zeros(count, dtype=entry)
    table["length"] = 8
    table["name"] = hex_names(count)
    with open(path, "wb") as f:
        f.write(b"GGUF" + struct.pack("<IQQ", 3, count, 0))
        table.tofile(f)
        f.write(bytes(-(header + table.nbytes) % 32 + 32))
    return count


def write_safetensors(path, names: list[str], header_bytes: int | None = None) -> None:
    """One U8 tensor of one byte per name, back to back; the header padded with spaces to
    `header_bytes` when given."""
    parts = [f'"{name}":{{"dtype":"U8","shape":[1],"data_offsets":[{i},{i + 1}]}}' for i, name in enumerate(names)]
    header = ("{" + ",".join(parts) + "}").encode()
    if header_bytes is not None:
        assert len(header) <= header_bytes
        header += b" " * (header_bytes - len(header))
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(header)) + header)
        f.write(np.random.default_rng(7).integers(1, 255, len(names), dtype=np.uint8).tobytes())


def report(label, code, elapsed, peak, size, bound=BOUND):
    print(f"\n{label}: exit {code}, {elapsed:.1f} s, peak RSS {peak / 2**20:.0f} MiB, report {size / 1024:.0f} KiB")
    assert peak < bound, f"{label}: {peak / 2**20:.0f} MiB"


def test_gguf_of_minimal_tensor_entries(tmp_path):
    path = tmp_path / "table.gguf"
    count = write_minimal_gguf(path, 300 * 10**6)
    try:
        code, elapsed, peak, size = scan_peak(tmp_path, path)
    finally:
        path.unlink()
    report(f"300 MB GGUF of {count:,} tensor entries", code, elapsed, peak, size)


def test_safetensors_header_of_half_a_million_entries(tmp_path):
    path = tmp_path / "wide.safetensors"
    names = [f"model.layers.{i // 8}.block.{i % 8}.weight" for i in range(500_000)]
    write_safetensors(path, names, header_bytes=99_000_000)
    try:
        code, elapsed, peak, size = scan_peak(tmp_path, path)
    finally:
        path.unlink()
    report("99 MB SafeTensors header of 500,000 entries", code, elapsed, peak, size)


@pytest.mark.parametrize("report_format", ["text", "json", "sarif"])
def test_header_of_suspicious_names_in_each_report_format(tmp_path, report_format):
    path = tmp_path / "names.safetensors"
    rng = np.random.default_rng(11)
    words = ["backdoor_", "poison_", "malicious_", "trojan_", "inject_", "exploit_"]
    names = [f"{words[w]}{i}.weight" for i, w in enumerate(rng.integers(0, len(words), 125_000))]
    write_safetensors(path, names)
    try:
        assert 9 * 10**6 < path.stat().st_size < 11 * 10**6
        code, elapsed, peak, size = scan_peak(tmp_path, path, report_format)
    finally:
        path.unlink()
    assert code == 1
    report(f"10 MB header of suspicious names, {report_format} report", code, elapsed, peak, size)
