"""Scanning many files elsewhere: from an S3-compatible object store, with a process pool, and on
a Dask cluster of separate processes, all on 127.0.0.1 and started and stopped here. The reports
must equal a local scan of the same files, apart from timings, and survive the faults a cluster
has: a worker killed mid-scan, an object that cannot be read or that changes, the scheduler lost."""

from __future__ import annotations

import concurrent.futures
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

pytestmark = pytest.mark.servers

pytest.importorskip("distributed")
pytest.importorskip("moto")
s3fs = pytest.importorskip("s3fs")

import servers  # noqa: E402
from model_folder import ATTACKS, write_clean_folder  # noqa: E402

from vesquor import runners, scan_path  # noqa: E402
from vesquor.report import ERROR  # noqa: E402

VESQUOR = Path(sys.executable).with_name("vesquor")
FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
BUCKET = "models"


@pytest.fixture(scope="module")
def store():
    server = servers.start_object_store()
    saved = {k: os.environ.get(k) for k in server.env}
    os.environ.update(server.env)
    try:
        yield server
    finally:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
        servers.stop(server.proc)


def fresh_fs():
    fs = s3fs.S3FileSystem()
    fs.invalidate_cache()
    return fs


@pytest.fixture(scope="module")
def model(store, tmp_path_factory):
    """A model folder with clean files and every planted attack, on disk and in the bucket."""
    root = tmp_path_factory.mktemp("hub")
    clean = write_clean_folder(root / "clean")
    local = root / "model"
    local.mkdir()
    for f in clean.iterdir():
        (local / f.name).write_bytes(f.read_bytes())
    for attack in ATTACKS:
        if attack.available():
            planted = attack.build(clean, root / attack.name)
            (local / f"{attack.name}-{attack.file}").write_bytes((planted / attack.file).read_bytes())
    # Containers, whose members are planned from their first bytes and scanned one by one.
    (local / "lambda.keras").write_bytes((FIXTURES / "keras" / "lambda_top.keras").read_bytes())
    (local / "vad.jit").write_bytes((FIXTURES / "torchscript" / "silero_vad.jit").read_bytes())
    fs = fresh_fs()
    if not fs.exists(BUCKET):
        fs.mkdir(BUCKET)
    fs.put(str(local) + "/", f"{BUCKET}/model/", recursive=True)
    return local


@pytest.fixture(scope="module")
def cluster(store):
    c = servers.start_cluster(2)
    try:
        yield c
    finally:
        c.stop()


def verdicts(report, prefix):
    """{relative name: (status, sorted (validator, rule) pairs)} of a report."""
    out = {}
    for f in report.files:
        name = f.path[len(prefix):].lstrip("/") + (f"!{f.member}" if f.member else "")
        out[name] = (f.status, f.error is not None, sorted((x.validator, x.rule) for x in f.findings))
    return out


def test_object_store_scan_equals_local(model):
    local = scan_path(str(model))
    remote = scan_path(f"s3://{BUCKET}/model")
    assert verdicts(remote, f"s3://{BUCKET}/model") == verdicts(local, str(model))
    assert remote.exit_code == local.exit_code == 1
    by_name = {f.path.rsplit("/", 1)[1] + "!" + f.member: f for f in remote.files}
    assert all(by_name[p.name + "!" + f.member].sha256 == f.sha256 for p in model.iterdir() for f in local.files if f.path.endswith("/" + p.name))


def test_object_store_is_read_in_chunks(model, monkeypatch):
    """No read asks for more than one chunk, or the 1 MiB window the GGUF layout reader reads its
    header through, whatever the object's size."""
    from vesquor import remote

    sizes = []
    original = remote.RemoteObject.read_at
    monkeypatch.setattr(remote.RemoteObject, "read_at", lambda self, o, n: sizes.append(n) or original(self, o, n))
    report = scan_path(f"s3://{BUCKET}/model", chunk_size=4096)
    assert report.files and max(sizes) <= 1 << 20 and sizes.count(4096) > 10


@pytest.mark.parametrize("how", ["jobs", "process_pool", "dask_executor", "scheduler"])
def test_elsewhere_equals_local(model, cluster, how):
    local = scan_path(str(model))
    url = f"s3://{BUCKET}/model"
    if how == "jobs":
        report = scan_path(url, jobs=2)
    elif how == "process_pool":
        with concurrent.futures.ProcessPoolExecutor(2) as pool:
            report = scan_path(url, executor=pool)
    elif how == "dask_executor":
        from distributed import Client

        with Client(cluster.address) as client:
            report = scan_path(url, executor=client.get_executor())
    else:
        report = scan_path(url, scheduler=cluster.address)
    assert verdicts(report, url) == verdicts(local, str(model))
    assert [f.path for f in report.files] == sorted(f.path for f in report.files)


def test_batches_keep_small_files_together_and_large_ones_alone():
    from vesquor.targets import Target

    targets = [Target(f"f{i}", f"f{i}", size=s) for i, s in enumerate([10, 10, 100 << 20, 10, 10, 10])]
    assert sorted(runners.batches(targets, batch_bytes=64 << 20, batch_files=2)) == [[0, 1], [2], [3, 4], [5]]


def many_files(tmp_path, n=300):
    folder = tmp_path / "many"
    folder.mkdir()
    for i in range(n):
        text = "import os\nos.system('x')\n" if i % 7 == 0 else f"x = {i}\n"
        (folder / f"f{i:04}.py").write_text(text)
    return folder


def test_worker_killed_mid_scan_every_file_once(tmp_path, monkeypatch, store):
    folder = many_files(tmp_path)
    expected = verdicts(scan_path(str(folder)), str(folder))
    c = servers.start_cluster(2)
    try:
        monkeypatch.setattr(runners, "BATCH_FILES", 4)
        killed = []

        def on_event(event):
            if event.type == "bytes" and not killed:
                killed.append(c.workers[0].pid)
                os.kill(c.workers[0].pid, signal.SIGKILL)

        report = scan_path(str(folder), scheduler=c.address, on_event=on_event)
    finally:
        c.stop()
    assert killed
    assert [f.path for f in report.files] == [str(folder / f"f{i:04}.py") for i in range(300)]
    assert verdicts(report, str(folder)) == expected


def test_unreadable_and_changed_objects_are_errors(model, cluster):
    fs = fresh_fs()
    fs.pipe(f"{BUCKET}/faults/gone.json", b"{}")
    fs.pipe(f"{BUCKET}/faults/changes.json", b"{}")
    fs.pipe(f"{BUCKET}/faults/fine.json", b"{}")

    def on_event(event):
        if event.type == "planned":
            fs.rm(f"{BUCKET}/faults/gone.json")
            fs.pipe(f"{BUCKET}/faults/changes.json", b'{"a": 1}')

    report = scan_path(f"s3://{BUCKET}/faults", scheduler=cluster.address, on_event=on_event)
    status = {f.path.rsplit("/", 1)[1]: (f.status, f.error) for f in report.files}
    assert status["gone.json"][0] == ERROR and "no such object" in status["gone.json"][1]
    assert status["changes.json"][0] == ERROR and "changed" in status["changes.json"][1]
    assert status["fine.json"] == ("scanned", None)
    assert report.exit_code == 2


def test_object_changed_while_read(model, monkeypatch):
    from vesquor import remote

    real_info = remote.RemoteObject._info
    calls = []

    def info(self):
        calls.append(1)
        data = real_info(self)
        # Planning opens the object once to see whether it is a container; the scan opens it
        # again, and the object changes after that.
        return {**data, "ETag": '"other"'} if len(calls) > 2 else data

    monkeypatch.setattr(remote.RemoteObject, "_info", info)
    report = scan_path(f"s3://{BUCKET}/model/config.json")
    (f,) = report.files
    assert f.status == ERROR and "changed while being read" in f.error


def test_scheduler_lost_mid_scan_keeps_what_was_gathered(tmp_path, monkeypatch, store):
    folder = many_files(tmp_path)
    c = servers.start_cluster(2)
    try:
        monkeypatch.setattr(runners, "BATCH_FILES", 2)
        stopped = []

        def on_event(event):
            if event.type == "bytes" and not stopped:
                stopped.append(1)
                servers.stop(c.scheduler, signal.SIGKILL)

        with pytest.raises(runners.ClusterLost) as caught:
            scan_path(str(folder), scheduler=c.address, on_event=on_event)
    finally:
        c.stop()
    report = caught.value.report
    assert len(report.files) == 300 and report.exit_code == 2
    errors = [f for f in report.files if f.status == ERROR]
    assert errors and all("not scanned" in f.error for f in errors)
    assert len(errors) < 300


def run_cli(*args, env=None):
    proc = subprocess.run([str(VESQUOR), *map(str, args)], capture_output=True, text=True, timeout=600, env={**os.environ, **(env or {})})
    assert "Traceback" not in proc.stderr, proc.stderr
    return proc


def json_verdicts(text, prefix):
    import json

    return {f["path"][len(prefix):].lstrip("/"): (f["status"], sorted((x["validator"], x["rule"]) for x in f["findings"])) for f in json.loads(text)["files"]}


@pytest.mark.parametrize("where", [["--jobs", "2"], ["--scheduler", None]], ids=["jobs", "scheduler"])
def test_command_scans_a_bucket_elsewhere(model, cluster, where):
    url = f"s3://{BUCKET}/model"
    args = [a if a is not None else cluster.address for a in where]
    local = run_cli("scan", "-f", "json", model)
    remote = run_cli("scan", "-f", "json", url, *args)
    assert remote.returncode == local.returncode == 1, remote.stderr
    assert json_verdicts(remote.stdout, url) == json_verdicts(local.stdout, str(model))


def test_command_without_its_scheduler_writes_what_it_has(tmp_path, model):
    out = tmp_path / "report.json"
    proc = run_cli("scan", "-f", "json", "-o", out, str(model), "--scheduler", f"tcp://127.0.0.1:{servers.free_port()}")
    assert proc.returncode == 2
    lines = proc.stderr.strip().splitlines()
    assert len(lines) == 1 and "cannot reach the scheduler" in lines[0]
    import json

    files = json.loads(out.read_text())["files"]
    assert files and all(f["status"] == "error" and f["error"].startswith("not scanned") for f in files)


@pytest.mark.parametrize("where", ["local", "object_store"])
def test_no_byte_of_a_file_goes_through_the_planner(model, monkeypatch, where):
    """With the scans elsewhere (here: two processes), the planner only walks: even the first
    bytes that say whether a file is a container are read by the workers."""
    from vesquor import remote, sources

    reads = []
    for cls in (remote.RemoteObject, sources.LocalFile):
        original = cls.read_at
        monkeypatch.setattr(cls, "read_at", lambda self, o, n, original=original: reads.append(self.name) or original(self, o, n))
        original_chunks = cls.chunks
        monkeypatch.setattr(cls, "chunks", lambda self, size, original=original_chunks: reads.append(self.name) or original(self, size))
    path = str(model) if where == "local" else f"s3://{BUCKET}/model"
    report = scan_path(path, jobs=2)
    assert reads == []
    # The containers' members were listed all the same, by the workers.
    assert {f.member.split("/")[0] for f in report.files if f.member} >= {"config.json", "VADr_v6_10_25_noths_re"}
    assert verdicts(report, path) == verdicts(scan_path(str(model)), str(model))
