"""The real-world clean corpus (scripts/corpus): files that ship inside PyPI packages, each one
loaded by many people every day, so any finding on them is a false one.

The corpus is not in the repository. This test runs only where it has been fetched and
VESQUOR_CORPUS_TEST=1 is set; it scans the whole corpus with the installed command at the
default policy and expects no finding but the real ones listed below.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

VESQUOR = Path(sys.executable).with_name("vesquor")
CORPUS = Path(os.environ.get("VESQUOR_CORPUS", Path.home() / ".cache" / "vesquor" / "corpus"))

pytestmark = [
    pytest.mark.slow,
    pytest.mark.skipif(os.environ.get("VESQUOR_CORPUS_TEST") != "1", reason="set VESQUOR_CORPUS_TEST=1 to scan the corpus"),
    pytest.mark.skipif(not (CORPUS / "manifest.tsv").is_file(), reason=f"no corpus at {CORPUS}: run scripts/corpus"),
]


# Files of the corpus whose findings are real, by path under files/, with what they do.
REAL_FINDINGS = {
    "transformers-5.23.0/src/transformers/models/rag/retrieval_rag.py":
        "pickle.load of an index file it downloads (behind an environment switch of its own)",
}


def manifest():
    with open(CORPUS / "manifest.tsv", encoding="utf-8") as lines:
        header = next(lines).rstrip("\n").split("\t")
        return [dict(zip(header, line.rstrip("\n").split("\t"))) for line in lines]


def test_no_finding_on_the_corpus(tmp_path):
    rows = manifest()
    report_path = tmp_path / "report.json"
    run = subprocess.run([str(VESQUOR), "scan", "-q", "--no-hash", "-f", "json", "-o", str(report_path),
                          str(CORPUS / "files")], capture_output=True, text=True, timeout=1800)
    assert run.returncode in (0, 1), run.stderr
    files = json.loads(report_path.read_text())["files"]
    # Archives (PyTorch and TorchScript zips, Keras archives) are reported whole and member by member.
    assert len([entry for entry in files if not entry.get("member")]) == len(rows)
    assert [(entry["path"], entry.get("member")) for entry in files if entry["error"]] == []
    hits = {entry["path"] + (f"!{entry['member']}" if entry.get("member") else ""): sorted({f"{f['validator']}:{f['rule']}" for f in entry["findings"]})
            for entry in files if entry["findings"]}
    expected = {str(CORPUS / "files" / path) for path in REAL_FINDINGS}
    assert {path: rules for path, rules in hits.items() if path not in expected} == {}
