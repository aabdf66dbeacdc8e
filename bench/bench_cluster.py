"""Many files on one machine and on a cluster: a corpus of small files plus a few large ones,
scanned by one process, by a pool of processes (`--jobs 2`) and by a local Dask cluster of two
worker processes (a scheduler and two workers started here, on 127.0.0.1). Prints files per
second, GB/s, and the cluster's overhead against the process pool on the same corpus, with the
cost of one empty task. The reports of the three runs are checked to agree.

    python bench/bench_cluster.py [--small 10000] [--large 2] [--large-size 2G] [--folder DIR]

The corpus is written under --folder (default: a temporary folder, removed after).
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

import servers  # noqa: E402

from vesquor import scan_path  # noqa: E402


def parse_size(text: str) -> int:
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(float(text[:-1]) * units[text[-1].upper()]) if text[-1].upper() in units else int(text)


def write_corpus(root: Path, small: int, large: int, large_size: int) -> None:
    """Small files of the kinds a model hub holds (configs, tokenizer configs, sources, little
    weight files) and a few large weight-like files of random bytes."""
    rng = os.urandom
    kinds = [
        ("config.json", lambda i: f'{{"hidden_size": {i}, "model_type": "llama"}}'.encode()),
        ("tokenizer_config.json", lambda i: b'{"bos_token": "<s>", "eos_token": "</s>"}'),
        ("modeling.py", lambda i: f"def forward(x):\n    return x * {i}\n".encode()),
        ("weights.bin", lambda i: rng(16 << 10)),
    ]
    for i in range(small):
        name, make = kinds[i % len(kinds)]
        folder = root / "small" / f"{i // 100:03}"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"{i:05}-{name}").write_bytes(make(i))
    block = rng(64 << 20)
    for j in range(large):
        with open(root / f"large-{j}.bin", "wb") as f:
            left = large_size
            while left > 0:
                f.write(block[: min(left, len(block))])
                left -= len(block)


def timed(label: str, run) -> tuple[float, object]:
    started = time.perf_counter()
    report = run()
    return time.perf_counter() - started, report


def key(report) -> list:
    return [(f.path, f.status, sorted((x.validator, x.rule) for x in f.findings)) for f in report.files]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", type=int, default=10_000)
    parser.add_argument("--large", type=int, default=2)
    parser.add_argument("--large-size", type=parse_size, default=parse_size("2G"))
    parser.add_argument("--folder")
    args = parser.parse_args()

    root = Path(args.folder or tempfile.mkdtemp(prefix="vesquor-bench-cluster-"))
    try:
        write_corpus(root, args.small, args.large, args.large_size)
        files = args.small + args.large
        total = sum(p.stat().st_size for p in root.rglob("*") if p.is_file())
        os.sync()
        # The page cache holds the corpus for every run alike: one untimed pass first.
        scan_path(str(root), compute_hash=False)

        rows = []
        seconds, one = timed("one process", lambda: scan_path(str(root)))
        rows.append(("one process", seconds))
        seconds, jobs = timed("--jobs 2", lambda: scan_path(str(root), jobs=2))
        rows.append(("--jobs 2", seconds))
        cluster = servers.start_cluster(2)
        try:
            from distributed import Client

            with Client(cluster.address) as client:
                client.submit(int, 0, pure=False).result()
                started = time.perf_counter()
                futures = [client.submit(int, i, pure=False) for i in range(200)]
                client.gather(futures)
                per_task = (time.perf_counter() - started) / 200
            # Each worker compiles the engine's catalogues once, on its first scan: not a per-task cost.
            scan_path(str(root / "small" / "000"), scheduler=cluster.address)
            seconds, dask = timed("cluster", lambda: scan_path(str(root), scheduler=cluster.address))
            rows.append(("Dask, 2 workers", seconds))
        finally:
            cluster.stop()
        assert key(one) == key(jobs) == key(dask), "the three scans disagree"

        print(f"vesquor cluster benchmark: {args.small} small files + {args.large} x {args.large_size / 2**30:.1f} GiB, "
              f"{total / 2**30:.2f} GiB in all, {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.2f}")
        print(f"{'runner':<18}{'seconds':>10}{'files/s':>12}{'GB/s':>8}")
        for label, seconds in rows:
            print(f"{label:<18}{seconds:>10.2f}{files / seconds:>12.0f}{total / seconds / 1e9:>8.2f}")
        jobs_s, dask_s = rows[1][1], rows[2][1]
        print(f"cluster overhead against --jobs 2: {(dask_s / jobs_s - 1) * 100:+.1f} %  (goal: below 10 %)")
        print(f"one empty task on the cluster: {per_task * 1e3:.2f} ms; tasks in this scan: about "
              f"{args.large + -(-args.small // 256)} (small files go 256 to a task)")
    finally:
        if not args.folder:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
