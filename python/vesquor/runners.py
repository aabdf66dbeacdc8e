"""Running the scans of a plan elsewhere: a process pool on this machine (`--jobs N`), any
`concurrent.futures`-style executor (`scan_path(..., executor=...)`), or a Dask cluster
(`--scheduler tcp://HOST:PORT`).

The planner keeps the plan; workers get targets (paths or URLs, small picklable values) and read
the bytes themselves. Targets go out in batches: one task per large file, and small files packed
together up to BATCH_BYTES or BATCH_FILES, so that the cost of a task (a few milliseconds on a
cluster) stays small against the scan it carries. Reports come back as batches finish, are counted
for progress (files and bytes), and are merged in plan order, so the report equals the one a
local scan gives, apart from timings.

Every target is reported exactly once: a batch whose worker died is run again by the executor
(Dask reschedules the tasks of a lost worker), and the planner keeps one report per target
whatever came back. A batch that fails outright (its worker raised, or the cluster went away)
gives an error report for each of its targets, never a silent gap; losing the scheduler ends the
scan with the reports gathered so far and an error for the rest.
"""

from __future__ import annotations

import os
import time
from concurrent.futures import Executor, as_completed
from typing import Any, Callable, Iterable

from vesquor.options import ScanOptions
from vesquor.report import ERROR, FileReport, ScanReport
from vesquor.targets import BYTES, PLANNED, Event, PlanItem, Target, total_bytes

EventFn = Callable[[Event], None]

#: A target of this size or more is a task of its own.
BATCH_BYTES = 64 << 20
#: At most this many small targets share a task.
BATCH_FILES = 256


class ClusterLost(Exception):
    """The cluster went away before every target was scanned. `report` holds what was gathered,
    with an error report for each target not scanned."""

    def __init__(self, message: str, report: ScanReport):
        super().__init__(message)
        self.report = report


def batches(targets: list[Target], batch_bytes: int = BATCH_BYTES, batch_files: int = BATCH_FILES) -> list[list[int]]:
    """Indices of `targets` grouped into tasks: each large target alone, small ones in plan order
    up to `batch_bytes` and `batch_files` per task."""
    out: list[list[int]] = []
    current: list[int] = []
    current_bytes = 0
    for index, target in enumerate(targets):
        size = target.size or 0
        if size >= batch_bytes:
            out.append([index])
            continue
        if current and (current_bytes + size > batch_bytes or len(current) >= batch_files):
            out.append(current)
            current, current_bytes = [], 0
        current.append(index)
        current_bytes += size
    if current:
        out.append(current)
    return out


_capped = False


def cap_pool(threads: int) -> None:
    """Caps this process's share of the engine's worker pool (several worker processes on one
    machine would otherwise each start one thread per core)."""
    global _capped
    try:
        from vesquor import _formats
    except ImportError:  # an engine build without the second module: the pool stays as it is
        return
    setter = getattr(_formats, "set_pool_threads", None)
    if setter is not None:
        setter(max(1, int(threads)))
        _capped = True


def _worker_share() -> int | None:
    """The threads of the Dask worker running this task, when it runs in one."""
    try:
        from distributed import get_worker
    except ImportError:
        return None
    try:
        return get_worker().state.nthreads
    except (ValueError, AttributeError):
        return None


def list_batch(targets: list[Target], options: ScanOptions) -> list[list[PlanItem]]:
    """The members of each of `targets` (nothing for a plain file; an error report for a
    container that cannot be listed), read in this process (a worker's task)."""
    from vesquor.pipeline import members_of

    return [list(members_of(target, options)) for target in targets]


def with_members(
    items: list[PlanItem],
    options: ScanOptions,
    submit: Callable[[Callable[..., Any], list[Target]], Any],
    result_of: Callable[[Any], Any],
    lost: Callable[[BaseException], str | None],
) -> list[PlanItem]:
    """The plan with each container's members after it, listed by the workers (`submit(fn,
    targets)` runs `fn(targets, options)` elsewhere), BATCH_FILES targets a task: whether a file
    is a container is read from its first bytes, and those are read where the scan reads them.
    A task that fails gives an error report for the listing of each of its targets; losing the
    cluster raises ClusterLost with every target reported as not scanned."""
    from vesquor.pipeline import has_containers

    targets = [item for item in items if isinstance(item, Target)]
    if not targets or not has_containers():
        return items
    groups = [targets[i:i + BATCH_FILES] for i in range(0, len(targets), BATCH_FILES)]
    futures = [submit(list_batch, group) for group in groups]
    listed: dict[int, list[PlanItem]] = {}
    for group, future in zip(groups, futures):
        try:
            lists = result_of(future)
        except Exception as e:  # noqa: BLE001 - a task's failure is its targets' listing error
            message = lost(e)
            if message is not None:
                results: list[FileReport | None] = list(_failed(targets, f"not scanned: {message}"))
                raise ClusterLost(message, _finish(items, results, options, None, time.perf_counter())) from None
            lists = [[FileReport(path=t.display, status=ERROR, error=f"cannot list members: the worker failed: {type(e).__name__}: {e}")] for t in group]
        for target, members in zip(group, lists):
            listed[id(target)] = members
    expanded: list[PlanItem] = []
    for item in items:
        expanded.append(item)
        if isinstance(item, Target):
            expanded.extend(listed[id(item)])
    return expanded


def scan_batch(targets: list[Target], options: ScanOptions, pool_threads: int | None = None) -> list[FileReport]:
    """The reports of `targets`, scanned one after the other in this process (a worker's task)."""
    from vesquor.pipeline import scan_target

    if not _capped:
        share = pool_threads or _worker_share()
        if share:
            cap_pool(share)
    return [scan_target(target, options) for target in targets]


def _failed(targets: list[Target], reason: str) -> list[FileReport]:
    return [FileReport(path=t.display, status=ERROR, member=t.member, error=reason) for t in targets]


def _finish(items: list[PlanItem], results: list[FileReport | None], options: ScanOptions, on_event: EventFn | None, started: float) -> ScanReport:
    from vesquor.pipeline import collect

    report = collect(items, [r for r in results if r is not None], options, on_event)
    report.duration_seconds = time.perf_counter() - started
    return report


def run_submitted(
    items: list[PlanItem],
    options: ScanOptions,
    submit: Callable[[list[Target]], Any],
    completed: Callable[[Iterable[Any]], Iterable[Any]],
    result_of: Callable[[Any], list[FileReport]],
    lost: Callable[[BaseException], str | None],
    on_event: EventFn | None = None,
    started: float | None = None,
) -> ScanReport:
    """Submits the batches of a plan, gathers their reports as they finish (progress events:
    "bytes" with each finished target's size), and merges them in plan order. `lost(exc)` says
    whether an exception means the whole cluster is gone (a message) or only that batch failed
    (None). Raises ClusterLost with the partial report in the first case."""
    started = time.perf_counter() if started is None else started
    targets = [item for item in items if isinstance(item, Target)]
    results: list[FileReport | None] = [None] * len(targets)
    futures = {}
    gone: str | None = None
    for batch in batches(targets):
        futures[submit([targets[i] for i in batch])] = batch
    try:
        for future in completed(list(futures)):
            batch = futures[future]
            try:
                reports = result_of(future)
            except Exception as e:  # noqa: BLE001 - a task's failure is its targets' error
                message = lost(e)
                if message is not None:
                    gone = message
                    break
                reports = _failed([targets[i] for i in batch], f"the worker failed: {type(e).__name__}: {e}")
            for index, report in zip(batch, reports):
                if results[index] is None:  # exactly once, whatever came back twice
                    results[index] = report
                    if on_event is not None:
                        on_event(Event(BYTES, nbytes=targets[index].size or report.size or 0))
    except Exception as e:  # noqa: BLE001 - the iteration itself failed: the cluster is gone
        message = lost(e)
        if message is None:
            raise
        gone = message
    if gone is not None:
        for index, target in enumerate(targets):
            if results[index] is None:
                results[index] = _failed([target], f"not scanned: {gone}")[0]
        raise ClusterLost(gone, _finish(items, results, options, None, started))
    return _finish(items, results, options, on_event, started)


def run_on_executor(items: list[PlanItem], options: ScanOptions, executor: Executor, on_event: EventFn | None = None, pool_threads: int | None = None,
                    list_members: bool = False) -> ScanReport:
    """The plan's targets scanned by a `concurrent.futures`-style executor (a process pool, Dask's
    `client.get_executor()`, ...). With `list_members`, the containers' members are listed by the
    executor first (a plan made with `plan(..., list_members=False)`); then the plan is announced."""
    if list_members:
        items = with_members(items, options, lambda fn, group: executor.submit(fn, group, options), lambda future: future.result(), lambda e: None)
        planned(items, on_event)
    return run_submitted(
        items,
        options,
        submit=lambda batch: executor.submit(scan_batch, batch, options, pool_threads),
        completed=as_completed,
        result_of=lambda future: future.result(),
        lost=lambda e: None,
        on_event=on_event,
    )


def run_processes(items: list[PlanItem], options: ScanOptions, jobs: int, on_event: EventFn | None = None, list_members: bool = False) -> ScanReport:
    """`--jobs N`: a pool of N processes on this machine, each with its share of the cores."""
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    share = max(1, (os.cpu_count() or 1) // jobs)
    # Workers are started afresh, not forked: the planner may hold threads by now (the remote
    # filesystems' I/O loop, the planning and hashing pools, the engine's own pool), and a fork
    # copies their locks in whatever state they are.
    with ProcessPoolExecutor(max_workers=jobs, mp_context=multiprocessing.get_context("spawn")) as pool:
        return run_on_executor(items, options, pool, on_event, pool_threads=share, list_members=list_members)


def run_dask(items: list[PlanItem], options: ScanOptions, address: str, on_event: EventFn | None = None, timeout: float = 30.0, list_members: bool = False) -> ScanReport:
    """The plan's targets scanned on the Dask cluster at `address`. Each worker caps the engine's
    pool to its own thread count. Raises ClusterLost when the scheduler cannot be reached or goes
    away mid-scan (the report then holds what was gathered)."""
    started = time.perf_counter()
    try:
        from distributed import Client, as_completed as dask_completed
    except ImportError:
        raise ClusterLost("--scheduler needs the Dask distributed package (pip install vesquor[cluster])", ScanReport()) from None
    try:
        client = Client(address, timeout=timeout, set_as_default=False)
    except (OSError, TimeoutError) as e:
        targets = [item for item in items if isinstance(item, Target)]
        results: list[FileReport | None] = list(_failed(targets, f"not scanned: cannot reach the scheduler at {address}"))
        raise ClusterLost(f"cannot reach the scheduler at {address}: {e}", _finish(items, results, options, None, started)) from None

    def lost(e: BaseException) -> str | None:
        from concurrent.futures import CancelledError

        if isinstance(e, (CancelledError, OSError, TimeoutError)) or client.status not in ("running", "connecting"):
            return f"lost the scheduler at {address} ({type(e).__name__})"
        return None

    try:
        with client.as_current():
            if list_members:
                items = with_members(items, options, lambda fn, group: client.submit(fn, group, options, pure=False), lambda future: future.result(), lost)
                planned(items, on_event)
            return run_submitted(
                items,
                options,
                # pure=False: every batch runs, even one equal to an earlier one.
                submit=lambda batch: client.submit(scan_batch, batch, options, pure=False),
                completed=lambda futures: dask_completed(futures),
                result_of=lambda future: future.result(),
                lost=lost,
                on_event=on_event,
                started=started,
            )
    finally:
        try:
            client.close(timeout=2)
        except Exception:  # noqa: BLE001 - closing a client whose scheduler is gone
            pass


def planned(items: list[PlanItem], on_event: EventFn | None) -> None:
    if on_event is not None:
        on_event(Event(PLANNED, count=len(items), total_bytes=total_bytes(items), items=tuple(items)))


__all__ = ["ClusterLost", "batches", "cap_pool", "list_batch", "planned", "run_dask", "run_on_executor", "run_processes", "scan_batch", "with_members"]
