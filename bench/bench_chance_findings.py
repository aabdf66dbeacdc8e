"""Chance hits per GiB of tensor data, check by check: the engine's own verdict and the command's.

Writes one file per kind of data, --size-gib GiB each (1 by default), from fixed seeds, into a
temporary folder, one at a time, and removes it when done with it:

  random    SafeTensors, one U8 tensor of uniformly random bytes
  int8      SafeTensors, int8 weights quantized per row with float32 scales
  float32   SafeTensors, float32 weights
  bf16      SafeTensors, bf16 weights
  fp16      SafeTensors, fp16 weights
  q4_0      GGUF, Q4_0 blocks (Q8_0 embedding and output, as llama-like models have them)
  q8_0      GGUF, Q8_0 blocks

(the generators of the slow weight-file test: tests/python/weight_files.py). For each file it
prints, per GiB:

- the catalogue matches found in the bytes (executable magics of the malware catalogue);
- "before": the findings each binary check gives on its own, judged by its own thresholds: the
  one-shot model-integrity and SafeTensors checks over the whole file (held in memory: mind
  --size-gib), the GGUF safety streaming class over a GGUF file's tensor data;
- "after": the findings of `vesquor scan --no-hash` on the same file, per check, and the
  executable candidates it verified and turned down.

Over the random file it also feeds the text checks' engine classes (supply chain, tool calling,
behaviour analysis, tokenizer hygiene, buffer overflow), which the command's default policy does
not run on tensor data, and prints the labels they would report. Beside each measured figure for
random bytes it prints the worked-out expectation: a signature of n bytes turns up 2^30 / 256^n
times per GiB of uniformly random bytes.

    .venv/bin/python bench/bench_chance_findings.py [--size-gib 1] [--kinds random,int8,...]
"""

from __future__ import annotations

import argparse
import json
import mmap
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import vesquor
from vesquor import _native

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "python"))
import catalogue_tables  # noqa: E402
from weight_files import GIB, write_gguf, write_safetensors  # noqa: E402

CHUNK = 64 << 20
KINDS = ("random", "int8", "float32", "bf16", "fp16", "q4_0", "q8_0")
TEXT_CHECKS = {
    "supply_chain": ("SupplyChainStreamingValidator", catalogue_tables.SUPPLY_CHAIN),
    "tool_calling": ("ToolCallingStreamingValidator", catalogue_tables.TOOL_CALLING),
    "behavior_analysis": ("BehaviorAnalysisStreamingValidator", catalogue_tables.BEHAVIOR_ANALYSIS),
    # The default mode reads the first 90 rows; the strict mode appends the rest.
    "tokenizer_hygiene": ("TokenizerHygieneStreamingValidator", catalogue_tables.TOKENIZER_HYGIENE[:90]),
    "buffer_overflow": ("BufferOverflowStreamingValidator", catalogue_tables.BUFFER_OVERFLOW),
}


def expected_per_gib(rows) -> float:
    """Matches per GiB of uniformly random bytes of a table's signatures."""
    return sum(2.0 ** 30 / 256.0 ** len(row[0]) for row in rows)


def write_random(path: Path, nbytes: int, seed: int) -> int:
    header = json.dumps({"random": {"dtype": "U8", "shape": [nbytes], "data_offsets": [0, nbytes]}}).encode()
    header += b" " * (-len(header) % 8)
    rng = np.random.Generator(np.random.PCG64(seed))
    with open(path, "wb") as out:
        out.write(len(header).to_bytes(8, "little") + header)
        for at in range(0, nbytes, CHUNK):
            out.write(rng.integers(0, 256, min(CHUNK, nbytes - at), dtype=np.uint8).data)
        return out.tell()


def write(kind: str, path: Path, nbytes: int, seed: int) -> int:
    if kind == "random":
        return write_random(path, nbytes, seed)
    if kind in ("q4_0", "q8_0"):
        return write_gguf(path, nbytes, kind, seed)
    return write_safetensors(path, nbytes, ({"float32": "f32", "fp16": "f16"}.get(kind, kind),), seed)


def feed(validator, path: Path, begin: int = 0):
    """Feeds the file's bytes from `begin` on to a streaming validator; its finalized result."""
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        for at in range(begin, len(mapped), CHUNK):
            validator.process_chunk(mapped[at:min(len(mapped), at + CHUNK)])
    return validator.finalize()


def labels(result) -> list[str]:
    """The labels of an engine result's lists of what it found."""
    return [str(entry) for name in dir(result) if name.endswith("_found") for entry in getattr(result, name)]


def command(path: Path, out: Path) -> dict:
    vesquor_command = str(Path(sys.executable).with_name("vesquor"))
    done = subprocess.run([vesquor_command, "scan", "--quiet", "--no-hash", "--format", "json", "-o", str(out), str(path)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode not in (0, 1):
        sys.exit(f"vesquor scan {path}: exit {done.returncode}: {done.stderr.strip()}")
    return json.loads(out.read_text())["files"][0]


def measure(kind: str, path: Path, out: Path) -> dict:
    entry = command(path, out)
    results = {v["name"]: v["result"] for v in entry["validators"]}
    gib = entry["size"] / GIB
    before: dict[str, list[str]] = {}
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        whole = mapped[:]
    before["model_integrity"] = [str(p) for p in _native.validate_model_integrity(whole).suspicious_patterns]
    if entry["kind"] == "safetensors":
        before["safetensors"] = [str(p) for p in _native.validate_safetensors(whole).suspicious_data_patterns]
    else:
        before["gguf_safety"] = labels(feed(_native.GGUFSafetyStreamingValidator(2), path, results["gguf"]["data_offset"]))
    del whole
    after: dict[str, int] = {}
    for finding in entry["findings"]:
        after[finding["validator"]] = after.get(finding["validator"], 0) + 1
    executables = results.get("executables", {})
    row = {
        "kind": kind,
        "gib": gib,
        "catalogue": sum(results["model_integrity"]["occurrences"].values()) / gib,
        "before": {name: len(found) / gib for name, found in before.items()},
        "before_labels": {name: sorted(set(found)) for name, found in before.items()},
        "after": {name: after.get(name, 0) / gib for name in ("model_integrity", "safetensors", "gguf_safety", "executables")},
        "other_after": {name: count for name, count in after.items() if name not in ("model_integrity", "safetensors", "gguf_safety", "executables")},
        "verified": executables.get("verified_count", 0) / gib,
        "turned_down": (executables.get("unverified_signature_count", 0) + sum(executables.get("unverified_counts", {}).values())) / gib,
    }
    if kind == "random":
        row["text"] = {}
        for name, (class_name, _) in TEXT_CHECKS.items():
            result = feed(getattr(_native, class_name)(2), path, 8)
            found = sorted(set(labels(result)))
            row["text"][name] = (result.total_matches / gib, len(found), found[:6])
    return row


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-gib", type=float, default=1.0, help="GiB of each kind of data (default 1)")
    parser.add_argument("--kinds", default=",".join(KINDS), help=f"comma-separated, of {', '.join(KINDS)}")
    args = parser.parse_args()
    kinds = [k for k in args.kinds.split(",") if k]
    unknown = [k for k in kinds if k not in KINDS]
    if unknown:
        parser.error(f"unknown kinds: {', '.join(unknown)}")

    rows = []
    started = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="vesquor-chance-") as folder:
        for index, kind in enumerate(kinds):
            path = Path(folder) / (f"{kind}.gguf" if kind.startswith("q") else f"{kind}.safetensors")
            write(kind, path, int(args.size_gib * GIB), seed=7000 + index)
            rows.append(measure(kind, path, Path(folder) / "report.json"))
            path.unlink()

    executable_rows = [row for row in catalogue_tables.MALWARE if not row[0].startswith(b"#!")]
    gguf_rows = catalogue_tables.GGUF_SAFETY
    print(f"vesquor {vesquor.__version__}: chance hits per GiB, {args.size_gib:g} GiB of each kind "
          f"({time.perf_counter() - started:.0f} s)\n")
    print("worked out for uniformly random bytes, per GiB: executable magics of the catalogue "
          f"{expected_per_gib(executable_rows):.2f}, GGUF safety's rows {expected_per_gib(gguf_rows):.2f}\n")
    head = f"  {'data':<9}{'catalogue':>10}  {'before: integrity':>17}{'st data':>9}{'gguf':>8}   {'after: integrity':>16}{'st data':>9}{'gguf':>8}{'exec':>7}   {'verified':>8}{'turned down':>12}"
    print(head)
    for row in rows:
        b, a = row["before"], row["after"]
        cell = lambda d, k: f"{d[k]:.2f}" if k in d else "-"  # noqa: E731
        print(f"  {row['kind']:<9}{row['catalogue']:>10.2f}  {cell(b, 'model_integrity'):>17}{cell(b, 'safetensors'):>9}{cell(b, 'gguf_safety'):>8}"
              f"   {a['model_integrity']:>16.2f}{a['safetensors']:>9.2f}{a['gguf_safety']:>8.2f}{a['executables']:>7.2f}"
              f"   {row['verified']:>8.2f}{row['turned_down']:>12.0f}")
    print("\nwhat the engine checks would have reported (labels):")
    for row in rows:
        for name, found in row["before_labels"].items():
            if found:
                print(f"  {row['kind']:<9}{name:<17}{', '.join(found)[:150]}")
    for row in rows:
        if row["other_after"]:
            print(f"  {row['kind']}: other findings of the command: {row['other_after']}")
    for row in rows:
        if "text" in row:
            print("\ntext checks' engine classes over the random bytes (not run on tensor data by default):")
            for name, (matches, count, some) in row["text"].items():
                worked = expected_per_gib(TEXT_CHECKS[name][1])
                print(f"  {name:<18} matches per GiB {matches:10.2f} (worked out {worked:10.2f})   labels {count:>3}   e.g. {', '.join(some)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
