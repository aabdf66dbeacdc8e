"""The whole `vesquor scan` command on a quantized model beside what it cannot do without.

Writes a SafeTensors model of --size-gib GiB (6 by default) of int8 weights and float32 scales,
from seeded generators (tests/python/weight_files.py: values quantized per row, as int8
checkpoints store them), to a temporary folder, reads it once so that the page cache holds it,
and prints the best of --runs for:

  (a) the engine alone: validate_model_integrity over the file's bytes, mapped into memory and
      handed over in slices of 1 GiB (the check the command runs on every byte; only the calls
      are timed, not the copies out of the mapping);
  (b) `vesquor scan --no-hash FILE`: the whole command in a subprocess, default policy, start-up
      to report;
  (c) hashlib.sha256 over the file alone, read in chunks of 16 MiB;
  (d) `vesquor scan FILE`, the digest on;

and the ratios (b)/(a), against the goal of 1.2, and (d)/(c), against 1.1.

(b) maps the file, and mapping costs what the page cache's pages are: a file written or read
with read() sits in the page cache in folios of up to 2 MiB, each mapped by one entry, while
pages that came in 4 KiB at a time (a kernel or file system without large folios, pages faulted
in at random) are mapped and unmapped one by one. --page-cache sets that state before anything is
timed: `as-is` (the default) leaves the cache as writing or an earlier run left it, `read` drops
the file's pages and reads it once, `small` drops them and reads it back in 4 KiB pages. The
script prints the share of the file that maps in 2 MiB pieces beside the figures. Before anything is
timed the answers are checked: the command must report one clean SafeTensors file of the right
size, its digest must be hashlib's, and the catalogue matches it counted must be those the
one-shot check finds in the same bytes; otherwise the script exits with status 1. The goals are
printed beside the ratios, not enforced.

    .venv/bin/python bench/bench_whole_command.py [--size-gib 6] [--runs 3] [--keep FILE]
                                                  [--page-cache as-is|read|small]
"""

from __future__ import annotations

import argparse
import hashlib
import json
import mmap
import os
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

import vesquor

# The generator lives beside the tests, which check that its files are what the libraries write.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "python"))
from weight_files import GIB, write_quantized_safetensors  # noqa: E402

SLICE = 1 << 30
HASH_CHUNK = 16 << 20
GOALS = {"(b)/(a)": 1.2, "(d)/(c)": 1.1}


def engine_seconds(path: Path) -> tuple[float, Counter]:
    """Seconds spent in validate_model_integrity over the file's slices, and what it found."""
    spent, found = 0.0, Counter()
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        for at in range(0, len(mapped), SLICE):
            data = mapped[at:at + SLICE]
            started = time.perf_counter()
            result = vesquor.validate_model_integrity(data)
            spent += time.perf_counter() - started
            found.update(result.suspicious_patterns)
            del data
    return spent, found


def sha256_seconds(path: Path) -> tuple[float, str]:
    digest = hashlib.sha256()
    buffer = bytearray(HASH_CHUNK)
    view = memoryview(buffer)
    started = time.perf_counter()
    with open(path, "rb", buffering=0) as f:
        while n := f.readinto(buffer):
            digest.update(view[:n])
    return time.perf_counter() - started, digest.hexdigest()


def load_page_cache(path: Path, how: str) -> None:
    """Puts the file's bytes into the page cache: as they are, or dropped first and read back by
    read() with read-ahead (folios of up to 2 MiB) or without it (4 KiB pages)."""
    if how != "as-is":
        fd = os.open(path, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            if how == "small":
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_RANDOM)
            buffer = bytearray(HASH_CHUNK)
            at = 0
            while n := os.preadv(fd, [buffer], at):
                at += n
        finally:
            os.close(fd)
    sha256_seconds(path)


def pmd_mapped_share(path: Path) -> float | None:
    """The share of the file a mapping of it takes in 2 MiB pieces (page-cache folios of 2 MiB,
    each mapped by one entry): one byte per 2 MiB of a mapping is touched and the mapping's
    FilePmdMapped read from /proc/self/smaps. None where that is not shown."""
    size, name = path.stat().st_size, str(path.resolve())
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        for at in range(0, size, 2 << 20):
            mapped[at]
        try:
            smaps = Path("/proc/self/smaps").read_text().splitlines()
        except OSError:
            return None
    pmd, inside = 0, False
    for line in smaps:
        if line[:1].isalnum() and "-" in line.split(" ", 1)[0]:  # a mapping's first line
            inside = line.endswith(" " + name)
        elif inside and line.startswith("FilePmdMapped:"):
            pmd += int(line.split()[1]) * 1024
    return pmd / size if size else None


def command_seconds(path: Path, out: Path, extra: list[str]) -> tuple[float, int, dict]:
    command = [str(Path(sys.executable).with_name("vesquor")), "scan", "--quiet", "--format", "json", "-o", str(out), *extra, str(path)]
    started = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - started
    return elapsed, done.returncode, json.loads(out.read_text()) if out.exists() else {}


def best(runs: int, call):
    results = [call() for _ in range(runs)]
    return min(results, key=lambda r: r[0])


def check(report: dict, status: int, size: int) -> list[str]:
    files = report.get("files", [])
    if status != 0 or len(files) != 1:
        return [f"exit {status}, {len(files)} files reported"]
    entry = files[0]
    errors = []
    if entry["kind"] != "safetensors" or entry["size"] != size or entry["status"] != "scanned":
        errors.append(f"reported as {entry['kind']}, {entry['size']} bytes, {entry['status']}")
    errors += [f"finding: {json.dumps(f)}" for f in entry["findings"]]
    return errors


def catalogue_counts(report: dict) -> Counter:
    validators = {v["name"]: v["result"] for v in report["files"][0]["validators"]}
    return Counter(validators["model_integrity"]["occurrences"])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-gib", type=float, default=6.0)
    parser.add_argument("--runs", type=int, default=3, help="timed runs per figure; the best counts (default 3)")
    parser.add_argument("--keep", type=Path, help="write the model here and keep it (reused when it exists)")
    parser.add_argument("--page-cache", choices=("as-is", "read", "small"), default="as-is",
                        help="the file's pages before timing: as left (default), dropped and read back with read-ahead, or in 4 KiB pages")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="vesquor-bench-") as folder:
        path = args.keep or Path(folder) / "model-int8.safetensors"
        started = time.perf_counter()
        if not path.exists():
            write_quantized_safetensors(path, int(args.size_gib * GIB), seed=6)
        written = time.perf_counter() - started
        size = path.stat().st_size
        load_page_cache(path, args.page_cache)
        mapped_whole = pmd_mapped_share(path)
        out = Path(folder) / "report.json"

        a, found = best(args.runs, lambda: engine_seconds(path))
        b, status, report = best(args.runs, lambda: command_seconds(path, out, ["--no-hash"]))
        errors = check(report, status, size)
        if not errors and catalogue_counts(report) != found:
            errors.append(f"the command counted {dict(catalogue_counts(report))}, the one-shot check {dict(found)}")
        c, digest = best(args.runs, lambda: sha256_seconds(path))
        d, status, report = best(args.runs, lambda: command_seconds(path, out, []))
        errors += check(report, status, size)
        if not errors and report["files"][0]["sha256"] != digest:
            errors.append(f"the command's digest {report['files'][0]['sha256']} is not hashlib's {digest}")
        if errors:
            print("wrong answers:", *errors, sep="\n  ", file=sys.stderr)
            return 1

    print(f"vesquor {vesquor.__version__}: whole command on a {size / GIB:.2f} GiB int8 SafeTensors model "
          f"(written in {written:.1f} s), best of {args.runs}; load {os.getloadavg()[0]:.2f} on {os.cpu_count()} CPUs")
    print(f"catalogue matches in the data (chance, all unverified): {sum(found.values())}")
    share = "not shown" if mapped_whole is None else f"{mapped_whole:.0%} of the file in 2 MiB pieces, the rest 4 KiB at a time"
    print(f"page cache ({args.page_cache}), as a mapping takes it: {share}\n")
    for label, seconds in (("(a) engine: validate_model_integrity", a), ("(b) vesquor scan --no-hash", b),
                           ("(c) hashlib.sha256 alone", c), ("(d) vesquor scan", d)):
        print(f"  {label:<38} {seconds:7.2f} s  {size / seconds / 1e9:6.2f} GB/s")
    print()
    for label, ratio in (("(b)/(a)", b / a), ("(d)/(c)", d / c)):
        goal = GOALS[label]
        print(f"  {label}  {ratio:5.2f}x   goal {goal}x  {'met' if ratio <= goal else 'MISSED'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
