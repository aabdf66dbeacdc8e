"""Throughput and memory of the pickle analyser (vesquor._formats.PickleAnalyser) beside the
standard library on the same bytes, one run each:

- a legacy-format PyTorch file of --size-mib (default 1024) MiB, almost all of it storage bytes
  after five small pickles: the analyser stops after the pickles (max_pickles=5), so the figure is
  the cost of finding where they end; pickletools.genops and pickle.loads read the same five
  pickles for comparison;
- a list of --ints (default 10 million) small ints pickled with protocol 4: every opcode is read.

The file is written to a temporary folder and read in 4 MiB chunks; the whole list pickle is held
in memory for the three readers. Peak memory is the process's high-water mark (ru_maxrss) after
each reader, measured in a child process per reader so one does not hide another (the whole
file in memory for genops on the list, the list itself for pickle.loads). The analyser's
counts are checked against genops (opcodes, end offset); a wrong answer exits with status 1.

    .venv/bin/python bench/bench_pickle.py [--size-mib 1024] [--ints 10000000]
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import pickle
import pickletools
import resource
import struct
import sys
import tempfile
import time

CHUNK = 4 << 20
LEGACY_MAGIC = pickle.dumps(0x1950A86A20F9469CFC6C, protocol=2)


def legacy_file(path: str, size: int) -> int:
    """Writes a legacy-format file of about `size` bytes; returns where its pickles end."""
    state = pickle.dumps({"weight": ("storage", "0", size // 4)}, protocol=2)
    head = LEGACY_MAGIC + pickle.dumps(1001, 2) + pickle.dumps({"little_endian": True}, 2) + state
    head += pickle.dumps(["0"], 2)
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        f.write(head)
        f.write(struct.pack("<q", size // 4))
        written = 0
        while written < size:
            f.write(block)
            written += len(block)
    return len(head)


def write_ints(path: str, count: int) -> None:
    with open(path, "wb") as f:
        f.write(pickle.dumps([i % 200 for i in range(count)], protocol=4))


def analyse_file(path: str, max_pickles: int) -> dict:
    from vesquor import _formats

    analyser = _formats.PickleAnalyser(max_pickles=max_pickles)
    with open(path, "rb") as f:
        while not analyser.done and (chunk := f.read(CHUNK)):
            analyser.feed(chunk)
    return analyser.finish()


def genops_pickles(data_or_file, count: int) -> int:
    """Opcodes of the first `count` pickles, read with genops."""
    opcodes = 0
    for _ in range(count):
        for op, _, _ in pickletools.genops(data_or_file):
            opcodes += 1
    return opcodes


def loads_pickles(path: str, count: int) -> None:
    with open(path, "rb") as f:
        for _ in range(count):
            pickle.load(f)


def child(task: str, path: str, queue) -> None:
    from vesquor import _formats  # noqa: F401  (imported before the clock starts)

    started = time.perf_counter()
    answer: object = None
    if task == "legacy:analyser":
        report = analyse_file(path, 5)
        answer = (report["opcodes"], report["end_offset"], len(report["findings"]))
    elif task == "legacy:genops":
        with open(path, "rb") as f:
            answer = (genops_pickles(f, 5), f.tell())
    elif task == "legacy:loads":
        loads_pickles(path, 5)
    elif task == "ints:analyser":
        report = analyse_file(path, 0)
        answer = (report["opcodes"], report["end_offset"], len(report["findings"]))
    elif task == "ints:genops":
        with open(path, "rb") as f:
            data = f.read()
        answer = (genops_pickles(data, 1), len(data))
    elif task == "ints:loads":
        with open(path, "rb") as f:
            pickle.load(f)
    seconds = time.perf_counter() - started
    queue.put((seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss << 10, answer))


def measure(task: str, path: str) -> tuple[float, int, object]:
    context = multiprocessing.get_context("spawn")
    queue = context.Queue()
    process = context.Process(target=child, args=(task, path, queue))
    process.start()
    result = queue.get()
    process.join()
    return result


def report(title: str, nbytes: int, path: str, prefix: str) -> bool:
    print(f"\n{title}")
    results = {name: measure(f"{prefix}:{name}", path) for name in ("analyser", "genops", "loads")}
    for name, (seconds, peak, _) in results.items():
        print(f"  {name:9} {seconds:8.3f} s  {nbytes / seconds / 1e9:7.3f} GB/s of the file  peak {peak / 2**20:8.1f} MiB")
    analyser, genops = results["analyser"][2], results["genops"][2]
    ok = analyser is not None and genops is not None and analyser[:2] == genops and analyser[2] == 0
    print(f"  genops time / analyser time: {results['genops'][0] / results['analyser'][0]:.1f}; "
          f"opcodes and end offset {'agree' if ok else 'DISAGREE'}: {analyser} vs {genops}")
    return ok


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--ints", type=int, default=10_000_000)
    args = parser.parse_args()
    ok = True
    with tempfile.TemporaryDirectory() as folder:
        legacy = os.path.join(folder, "legacy.pth")
        legacy_file(legacy, args.size_mib << 20)
        ok &= report(f"legacy PyTorch file, {os.path.getsize(legacy) / 2**20:.0f} MiB (5 pickles, then storages)",
                     os.path.getsize(legacy), legacy, "legacy")
        os.remove(legacy)
        ints = os.path.join(folder, "ints.pkl")
        # Written by a child: a process keeps its peak across the fork and exec of the readers'
        # processes, and the list would count in each of their peaks.
        writer = multiprocessing.get_context("spawn").Process(target=write_ints, args=(ints, args.ints))
        writer.start()
        writer.join()
        ok &= report(f"list of {args.ints} small ints, protocol 4, {os.path.getsize(ints) / 2**20:.1f} MiB",
                     os.path.getsize(ints), ints, "ints")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
