"""The command under hostile input and unlucky circumstances: names that are not text, outputs
that cannot be written or that are inputs, closed standard streams, absurd arguments. Every row
ends in a documented exit code and one line of explanation, never a traceback, and never a lost
or half-written file."""

from __future__ import annotations

import base64
import json
import os
import resource
import signal
import subprocess
import sys
from pathlib import Path

import jsonschema
import pytest
from safetensors_fixtures import st_file
from test_cli import report_schema, sarif_validator  # noqa: F401 - fixtures

VESQUOR = Path(sys.executable).with_name("vesquor")
TRACEBACK = "Traceback (most recent call last)"


def run_raw(args, cwd=None, preexec_fn=None, shell_redirect=""):
    """Runs the command with byte-string arguments; returns (code, stdout bytes, stderr bytes)."""
    if shell_redirect:
        command = " ".join(f"'{os.fsdecode(a)}'" for a in [os.fsencode(str(VESQUOR)), *args]) + " " + shell_redirect
        proc = subprocess.run(["bash", "-c", command], capture_output=True, cwd=cwd, timeout=120)
    else:
        proc = subprocess.run([os.fsencode(str(VESQUOR)), *args], capture_output=True, cwd=cwd, timeout=120, preexec_fn=preexec_fn)
    assert TRACEBACK.encode() not in proc.stderr + proc.stdout, proc.stderr.decode(errors="replace")
    return proc.returncode, proc.stdout, proc.stderr


def one_line(stream: bytes) -> str:
    lines = stream.decode("utf-8").strip().splitlines()
    assert len(lines) == 1, lines
    return lines[0]


# ------------------------------------------------------------------------------------------------
# Names that are not text: every format parses back and says what the name was.

RAW_NAME = b"weights-\xff\xfe-caf\xc3\xa9.bin"  # not UTF-8, with a valid UTF-8 character after
ESCAPE_NAME = b"evil-\x1b[2J\x1b]0;pwned\x07.json"  # clears the screen and retitles the terminal
SPACED_NAME = b"a b#c%d?e.py"


@pytest.fixture()
def odd_folder(tmp_path):
    folder = tmp_path / "m"
    folder.mkdir()
    for name in (RAW_NAME, ESCAPE_NAME, SPACED_NAME):
        with open(os.path.join(os.fsencode(folder), name), "wb") as f:
            f.write(b"import os\nos.system('id')\n" if name.endswith(b".py") else b"{}")
    return folder


def test_odd_names_in_json_are_valid_utf8_with_raw_bytes_recoverable(odd_folder, report_schema):  # noqa: F811
    for output in (None, odd_folder.parent / "r.json"):
        args = [b"scan", b"-f", b"json", os.fsencode(odd_folder)] + ([b"-o", os.fsencode(output)] if output else [])
        code, out, err = run_raw(args)
        assert code == 1, err
        document = (output.read_bytes() if output else out).decode("utf-8")  # strict: valid UTF-8
        report = json.loads(document)
        jsonschema.validate(report, report_schema)
        raw = {base64.b64decode(f["path_bytes"]) if f["path_bytes"] else f["path"].encode() for f in report["files"]}
        assert {os.path.basename(r) for r in raw} == {RAW_NAME, ESCAPE_NAME, SPACED_NAME}
        shown = [f["path"] for f in report["files"] if f["path_bytes"]]
        assert len(shown) == 1 and "\\xff\\xfe-café" in shown[0]


def test_odd_names_in_sarif_are_percent_encoded_uris(odd_folder, sarif_validator):  # noqa: F811
    code, out, err = run_raw([b"scan", b"-f", b"sarif", os.fsencode(odd_folder)])
    assert code == 1, err
    log = json.loads(out.decode("utf-8"))
    sarif_validator.validate(log)
    uris = [loc["physicalLocation"]["artifactLocation"]["uri"] for r in log["runs"][0]["results"] for loc in r["locations"]]
    assert any(u.endswith("a%20b%23c%25d%3Fe.py") for u in uris), uris
    for uri in uris:
        assert all(33 <= ord(c) < 127 for c in uri), uri


def test_odd_names_in_text_are_escaped(odd_folder):
    code, out, err = run_raw([b"scan", os.fsencode(odd_folder)])
    assert code == 1
    text = out.decode("utf-8")
    assert "\x1b" not in text and "\x07" not in text
    assert "evil-\\x1b[2J\\x1b]0;pwned\\x07.json" in text
    assert "weights-\\xff\\xfe-café.bin" in text


# ------------------------------------------------------------------------------------------------
# Outputs: written whole or not at all, never over an input.


def ignore_sigxfsz_and_limit(size):
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))

    return limit


def test_output_failures(tmp_path, odd_folder):
    model = tmp_path / "model.gguf"
    model.write_bytes(b"GGUF" + b"\x00" * 60)
    before = model.read_bytes()
    folder = os.fsencode(odd_folder)
    old_report = tmp_path / "old.json"
    old_report.write_text("the previous report\n")
    cases = [
        # name, arguments, redirect, preexec, expected code, text in the one line on stderr
        ("output_is_a_scanned_file", [b"scan", os.fsencode(model), b"-o", os.fsencode(model)], "", None, 4, "would overwrite a scanned file"),
        ("output_is_a_file_inside_the_folder", [b"scan", os.fsencode(tmp_path), b"-o", os.fsencode(model)], "", None, 4, "would overwrite a scanned file"),
        ("output_folder_missing", [b"scan", folder, b"-o", os.fsencode(tmp_path / "no" / "r.json")], "", None, 4, "cannot write the report"),
        ("output_is_a_directory", [b"scan", folder, b"-o", os.fsencode(tmp_path)], "", None, 4, "is a directory"),
        ("dev_full", [b"scan", folder, b"-o", b"/dev/full"], "", None, 2, "could not be written"),
        ("stdout_on_dev_full", [b"scan", folder], ">/dev/full", None, 2, "could not be written to standard output"),
        ("stdout_closed", [b"scan", folder], ">&-", None, 2, "could not be written to standard output"),
        ("cut_write_keeps_old_report", [b"scan", b"-f", b"json", folder, b"-o", os.fsencode(old_report)], "", ignore_sigxfsz_and_limit(200), 2, "could not be written"),
    ]
    for name, args, redirect, preexec, expected, words in cases:
        code, out, err = run_raw(args, preexec_fn=preexec, shell_redirect=redirect)
        assert code == expected, (name, err)
        assert words in one_line(err), name
    assert model.read_bytes() == before
    assert old_report.read_text() == "the previous report\n"
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".vesquor-report-")]


def test_stderr_closed_reports_on_stdout(tmp_path):
    missing = tmp_path / "gone.safetensors"
    code, out, err = run_raw([b"scan", b"-q", os.fsencode(missing)], shell_redirect="2>&-")
    assert code == 2
    assert b"no such file or directory" in out


def test_broken_pipe_is_a_failure_not_findings(tmp_path):
    folder = tmp_path / "many"
    folder.mkdir()
    for i in range(300):
        (folder / f"f{i:03}.py").write_text("import os\nos.system('x')\n")
    proc = subprocess.run(
        ["bash", "-c", f"set -o pipefail; '{VESQUOR}' scan '{folder}' | head -c 10 >/dev/null; echo ${{PIPESTATUS[0]}}"],
        capture_output=True, text=True, timeout=120,
    )
    assert TRACEBACK not in proc.stderr
    assert proc.stdout.strip().splitlines()[-1] in ("2", "1"), proc.stdout  # 1 when the pipe held it all


# ------------------------------------------------------------------------------------------------
# Arguments: usage errors, one line, exit 4.


@pytest.mark.parametrize(
    "args, words",
    [
        (["--num-cores", "18446744073709551616"], "--num-cores"),
        (["--num-cores", "0"], "--num-cores"),
        (["--num-cores", "1e3"], "--num-cores"),
        (["--chunk-size", "0"], "--chunk-size"),
        (["--chunk-size", "99999999999999999999"], "--chunk-size"),
        (["--validators", ","], "--validators"),
        (["--validators", "nope"], "unknown validator"),
        (["--kind", "nope"], "--kind"),
    ],
)
def test_bad_arguments_are_usage_errors(tmp_path, args, words):
    (tmp_path / "a.json").write_text("{}")
    code, out, err = run_raw([b"scan", os.fsencode(tmp_path), *map(os.fsencode, args)])
    assert code == 4
    assert words in err.decode()


# ------------------------------------------------------------------------------------------------
# Many findings: capped per file with a counted remainder, in every format.


def test_findings_are_capped_with_a_count_of_the_rest(tmp_path, sarif_validator):  # noqa: F811
    header = {f"backdoor_{i}": {"dtype": "U8", "shape": [1], "data_offsets": [i, i + 1]} for i in range(3000)}
    (tmp_path / "m.safetensors").write_bytes(st_file(header, b"\x01" * 3000))
    code, out, err = run_raw([b"scan", b"-f", b"json", os.fsencode(tmp_path)])
    assert code == 1, err
    (f,) = json.loads(out)["files"]
    assert len(f["findings"]) <= 1010
    rest = [x for x in f["findings"] if x["message"].startswith("and ")]
    assert rest and sum(x["count"] for x in f["findings"]) >= 3000
    assert "2,000 more" in rest[0]["message"]
    code, out, err = run_raw([b"scan", b"-f", b"sarif", os.fsencode(tmp_path)])
    sarif_validator.validate(json.loads(out))
    assert len(json.loads(out)["runs"][0]["results"]) <= 1010


# ------------------------------------------------------------------------------------------------
# Shapes of input that used to end the scan.


def test_a_folder_a_thousand_levels_deep_is_walked(tmp_path):
    deepest = tmp_path / "deep"
    path = os.fsencode(deepest)
    # Short names keep the path under PATH_MAX; os.makedirs would recurse as deep itself.
    os.mkdir(path)
    for _ in range(1200):
        path = os.path.join(path, b"d")
        os.mkdir(path)
    leaf = os.path.join(path, b"rotary.py")
    with open(leaf, "wb") as f:
        f.write(b"import os\nos.system('id')\n")
    try:
        code, out, err = run_raw([b"scan", b"-q", os.fsencode(deepest)])
        assert code == 1, err
        assert b"rotary.py" in out and b"supply_chain" in out
    finally:
        # Removed from the bottom up: the test runner's own clean-up recurses and would fail here.
        os.unlink(leaf)
        while path != os.fsencode(tmp_path):
            os.rmdir(path)
            path = os.path.dirname(path)


def test_a_shebang_does_not_hide_a_binary(tmp_path):
    """pytorch_model.bin that starts with "#!" and then holds a real ELF header is not a source
    file: its bytes are checked as a binary's."""
    elf = Path("/bin/ls").read_bytes()[:4096]
    (tmp_path / "pytorch_model.bin").write_bytes(b"#!/bin/sh\n" + b"\x00" * 54 + elf + os.urandom(4096))
    code, out, err = run_raw([b"scan", b"-f", b"json", os.fsencode(tmp_path)])
    (f,) = json.loads(out)["files"]
    assert f["kind"] != "source"
    assert code == 1 and any(x["validator"] in ("model_integrity", "executables") for x in f["findings"]), f


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda v: v.scan_bytes(5), TypeError),
        (lambda v: v.scan_bytes("text"), TypeError),
        (lambda v: v.scan_bytes(None), TypeError),
        (lambda v: v.scan_bytes(b"x", chunk_size="4"), TypeError),
        (lambda v: v.scan_bytes(b"x", chunk_size=0), ValueError),
        (lambda v: v.scan_bytes(b"x", chunk_size=2**40), ValueError),
        (lambda v: v.scan_bytes(b"x", num_cores=2**64), ValueError),
        (lambda v: v.scan_bytes(b"x", num_cores=True), TypeError),
        (lambda v: v.scan_bytes(b"x", num_cores=2.0), TypeError),
        (lambda v: v.scan_bytes(b"x", validators="safetensors"), TypeError),
        (lambda v: v.scan_bytes(b"x", kind=5), TypeError),
        (lambda v: v.scan_bytes(b"x", compute_hash="no"), TypeError),
        (lambda v: v.scan_path("x", exclude="*.bin"), TypeError),
    ],
)
def test_the_api_refuses_wrong_arguments_before_scanning(call, error):
    import vesquor

    with pytest.raises(error):
        call(vesquor)


def test_buffers_are_read_in_place():
    import vesquor

    data = bytearray(b"import os\nos.system('id')\n")
    for buffer in (bytes(data), data, memoryview(data)):
        report = vesquor.scan_bytes(buffer, name="x.py")
        assert report.status == "scanned" and report.findings


def test_the_json_report_of_many_files_is_written_in_pieces():
    """100,000 files: the document is the one json.dumps would write, produced one file at a
    time, so writing it never holds its whole text."""
    import tracemalloc

    from vesquor.report import FileReport, ScanReport

    files = [FileReport(path=f"models/{i:06}/config.json", status="scanned", kind="config", size=2) for i in range(100_000)]
    report = ScanReport(files=files, version="test")
    pieces = report.json_pieces()
    tracemalloc.start()
    total = largest = 0
    for piece in pieces:
        total += len(piece)
        largest = max(largest, len(piece))
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    assert largest < 2_000 and total > 30_000_000
    assert peak < total // 10
    small = ScanReport(files=files[:3], version="test")
    assert small.to_json() == json.dumps(json.loads(small.to_json()), indent=2, ensure_ascii=False) + "\n"
