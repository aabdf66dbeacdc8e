"""Real servers for the tests that need them, on 127.0.0.1 only: an S3-compatible object store
(moto in server mode, a real HTTP endpoint) and a Dask scheduler with workers, each a process of
its own. Every server is started by a fixture and stopped when the fixture ends, whatever the
test did to it.
"""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
import time
from dataclasses import dataclass, field

LOOPBACK = "127.0.0.1"
#: How long a server may take to come up on a busy two-core machine.
START_TIMEOUT = 90.0


def free_port() -> int:
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def wait_for_port(port: int, proc: subprocess.Popen, timeout: float = START_TIMEOUT) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode} before listening on {port}")
        try:
            socket.create_connection((LOOPBACK, port), 0.2).close()
            return
        except OSError:
            time.sleep(0.1)
    raise TimeoutError(f"nothing listened on {LOOPBACK}:{port} within {timeout} s")


def stop(proc: subprocess.Popen, sig: int = signal.SIGTERM) -> None:
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@dataclass
class ObjectStore:
    """A moto S3 server; `env` holds the standard variables that point boto-based clients
    (s3fs, in this process and in worker processes) at it with dummy credentials."""

    proc: subprocess.Popen
    endpoint: str
    env: dict[str, str]


def start_object_store() -> ObjectStore:
    port = free_port()
    proc = subprocess.Popen(
        [sys.executable, "-m", "moto.server", "-H", LOOPBACK, "-p", str(port)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        wait_for_port(port, proc)
    except BaseException:
        stop(proc)
        raise
    endpoint = f"http://{LOOPBACK}:{port}"
    env = {
        "AWS_ACCESS_KEY_ID": "testing",
        "AWS_SECRET_ACCESS_KEY": "testing",
        "AWS_DEFAULT_REGION": "us-east-1",
        "AWS_ENDPOINT_URL_S3": endpoint,
        # No instance-metadata probes for credentials: they would wait on the network.
        "AWS_EC2_METADATA_DISABLED": "true",
    }
    return ObjectStore(proc, endpoint, env)


@dataclass
class Cluster:
    """A Dask scheduler and its workers, each a separate process (no nanny, so that a worker
    killed with SIGKILL stays dead and its tasks must run elsewhere)."""

    address: str
    scheduler: subprocess.Popen
    workers: list[subprocess.Popen] = field(default_factory=list)

    def stop(self) -> None:
        for worker in self.workers:
            stop(worker)
        stop(self.scheduler)


def start_cluster(n_workers: int = 2, env: dict[str, str] | None = None) -> Cluster:
    port = free_port()
    address = f"tcp://{LOOPBACK}:{port}"
    environ = {**os.environ, **(env or {})}
    scheduler = subprocess.Popen(
        [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", LOOPBACK, "--port", str(port),
         "--dashboard-address", f"{LOOPBACK}:0", "--no-show"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        env=environ,
    )
    cluster = Cluster(address, scheduler)
    try:
        wait_for_port(port, scheduler)
        for _ in range(n_workers):
            cluster.workers.append(start_worker(address, environ))
        from distributed import Client

        with Client(address, timeout=START_TIMEOUT) as client:
            client.wait_for_workers(n_workers, timeout=START_TIMEOUT)
    except BaseException:
        cluster.stop()
        raise
    return cluster


def start_worker(address: str, env: dict[str, str]) -> subprocess.Popen:
    return subprocess.Popen(
        [sys.executable, "-m", "distributed.cli.dask_worker", address, "--nthreads", "1", "--no-nanny",
         "--no-dashboard", "--host", LOOPBACK],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        env=env,
    )
