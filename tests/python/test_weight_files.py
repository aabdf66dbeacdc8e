"""Clean weight files of realistic content and real size must give no finding.

Quantized and float tensor data is dense with chance byte sequences: four given bytes turn up
about once per GiB of random data, and int8 or Q4_0 weights favour some values far more than
random bytes do. The slow test writes a folder of multi-GiB GGUF and SafeTensors models
(tests/python/weight_files.py) and scans it with the default policy, as a user would.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pytest

from weight_files import FOLDER, GIB, MIB, write_gguf, write_model_folder, write_safetensors

#: Total size of the slow test's folder in GiB; developers set it small (0.5) for a quick run.
WEIGHTS_GIB = float(os.environ.get("VESQUOR_WEIGHTS_GIB", "16"))


@pytest.mark.once
def test_small_models_read_back_with_their_own_libraries(tmp_path):
    """The generator writes what the libraries write and read: a GGUF file whose Q4_0 blocks
    dequantize to weights of std about 0.02, and a SafeTensors file byte for byte what the
    safetensors serializer makes of the same tensors (header order, offsets, padding)."""
    import gguf
    import safetensors

    write_gguf(tmp_path / "m.gguf", 48 * MIB, "q4_0", seed=1, pool_bytes=MIB)
    reader = gguf.GGUFReader(tmp_path / "m.gguf")
    q4 = next(t for t in reader.tensors if t.tensor_type == gguf.GGMLQuantizationType.Q4_0)
    weights = gguf.quants.dequantize(q4.data, q4.tensor_type)
    assert weights.shape == tuple(int(n) for n in reversed(q4.shape))
    assert 0.015 < float(weights.std()) < 0.03
    assert len(reader.fields["tokenizer.ggml.tokens"].data) == 32000 and "tokenizer.chat_template" in reader.fields

    write_safetensors(tmp_path / "m.safetensors", 24 * MIB, ("int8", "bf16"), seed=2, pool_bytes=MIB)
    data = (tmp_path / "m.safetensors").read_bytes()
    parsed = safetensors.deserialize(data)
    assert {t["dtype"] for _, t in parsed} == {"I8", "F32", "BF16"}
    dtypes = {"F32": "float32", "BF16": "bfloat16", "F16": "float16", "I8": "int8"}
    buffers = {name: np.frombuffer(t["data"], np.uint8) for name, t in parsed}
    specs = {
        name: safetensors.TensorSpec(dtype=dtypes[t["dtype"]], shape=t["shape"], data_ptr=buffers[name].ctypes.data, data_len=buffers[name].nbytes)
        for name, t in parsed
    }
    assert bytes(safetensors.serialize(specs, metadata={"format": "pt"})) == data


def findings_text(report: dict) -> str:
    lines = []
    for entry in report["files"]:
        if entry["status"] != "scanned" or entry["findings"]:
            lines.append(f"{entry['path']}: {entry['status']} {entry.get('error') or ''}")
            lines += [f"    {json.dumps(finding)}" for finding in entry["findings"]]
    return "\n".join(lines)


@pytest.mark.slow
@pytest.mark.once
def test_multi_gib_weight_files_give_no_finding():
    with tempfile.TemporaryDirectory(prefix="vesquor-weights-") as folder:
        root = Path(folder) / "model"
        started = time.perf_counter()
        # The files come out a little under what they are given (whole tensors): 5 % more makes
        # the folder at least WEIGHTS_GIB.
        sizes = write_model_folder(root, int(WEIGHTS_GIB * GIB * 1.05), seed=20261212)
        generated = time.perf_counter() - started
        out = Path(folder) / "report.json"
        started = time.perf_counter()
        done = subprocess.run([sys.executable, "-m", "vesquor", "scan", "--quiet", "--format", "json", "-o", str(out), str(root)],
                              capture_output=True, text=True)
        scanned = time.perf_counter() - started
        total = sum(sizes.values())
        print(f"\n{total / GIB:.2f} GiB in {len(sizes)} files: written in {generated:.1f} s, scanned in {scanned:.1f} s")
        assert out.exists(), done.stderr
        report = json.loads(out.read_text())
        assert done.returncode == 0 and not findings_text(report), f"exit {done.returncode}\n{findings_text(report)}\n{done.stderr}"
        kinds = {Path(entry["path"]).name: (entry["kind"], entry["size"]) for entry in report["files"]}
        assert kinds == {name: (name.rsplit(".", 1)[1], sizes[name]) for name, *_ in FOLDER}
        assert total >= WEIGHTS_GIB * GIB
