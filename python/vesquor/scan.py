"""The scan functions users call: `scan_path` (files and folders), `scan_file` (one file) and
`scan_bytes` (bytes in memory). Each takes a ScanOptions, or the same settings as keyword
arguments, and runs the pipeline (vesquor.pipeline): plan, scan each target, collect.
"""

from __future__ import annotations

import os
from concurrent.futures import Executor
from typing import Any, Callable, Iterable

from vesquor.options import DEFAULT_CHUNK_SIZE, DEFAULT_EXCLUDE, DEFAULT_NUM_CORES, ScanOptions, check_validators
from vesquor.pipeline import MapFn, byte_progress, plan, run, scan_source, scan_target
from vesquor.registry import LOW
from vesquor.report import FileReport, ScanReport
from vesquor.sources import BytesSource, ScanError
from vesquor.targets import BYTES, FINISHED, PLANNED, STARTED, Event, PlanItem, Target, total_bytes
from vesquor.walk import walk

ProgressFn = Callable[[int], None]


def scan_file(
    path: str | os.PathLike,
    *,
    validators: Iterable[str] | None = None,
    all_validators: bool = False,
    kind: str | None = None,
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    num_cores: int = DEFAULT_NUM_CORES,
    compute_hash: bool = True,
    on_progress: ProgressFn | None = None,
    options: ScanOptions | None = None,
) -> FileReport:
    """Scans one file and returns its FileReport (status "error" when it cannot be read).

    `validators` replaces the default policy for the file's kind; `all_validators` runs every
    validator; `kind` overrides the detected kind; `options`, when given, is the base the
    other keywords change. Picklable in and out, for process pools:

        >>> with ProcessPoolExecutor() as pool:
        ...     report = ScanReport.merge(pool.map(vesquor.scan_file, paths))
    """
    path = os.fspath(path)
    chosen = _options(options, validators, all_validators, kind, chunk_size, num_cores, compute_hash)
    with byte_progress(None if on_progress is None else lambda event: on_progress(event.nbytes)):
        return scan_target(Target(path, path), chosen)


def scan_bytes(
    data: bytes | bytearray | memoryview,
    kind: str | None = None,
    *,
    name: str = "<bytes>",
    validators: Iterable[str] | None = None,
    all_validators: bool = False,
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    num_cores: int = DEFAULT_NUM_CORES,
    compute_hash: bool = True,
    options: ScanOptions | None = None,
) -> FileReport:
    """Scans `data` as a file called `name`, of `kind` (detected from `name` and the bytes when
    not given), exactly as `scan_file` would scan a file holding those bytes, in chunks of
    `chunk_size`. The data is read in place, never copied whole."""
    chosen = _options(options, validators, all_validators, kind, chunk_size, num_cores, compute_hash)
    with BytesSource(data, name) as source:
        return scan_source(source, name, chosen)


def scan_path(
    paths: str | os.PathLike | Iterable[str | os.PathLike],
    *,
    validators: Iterable[str] | None = None,
    all_validators: bool = False,
    kind: str | None = None,
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    num_cores: int = DEFAULT_NUM_CORES,
    compute_hash: bool = True,
    follow_symlinks: bool = False,
    exclude: Iterable[str] = DEFAULT_EXCLUDE,
    fail_on: str = LOW,
    on_progress: ProgressFn | None = None,
    on_file: Callable[[PlanItem, int, int], None] | None = None,
    on_plan: Callable[[list[PlanItem]], None] | None = None,
    on_event: Callable[[Event], None] | None = None,
    map: MapFn = map,
    options: ScanOptions | None = None,
    executor: Executor | None = None,
    jobs: int | None = None,
    scheduler: str | None = None,
) -> ScanReport:
    """Scans files and folders (recursively) and returns one ScanReport.

    `map` runs the scan of each target: the builtin map by default (in this process, one after
    the other); `concurrent.futures.ProcessPoolExecutor().map` gives the same report from worker
    processes. `on_event(event)` sees the progress (vesquor.targets.Event: planned, started,
    bytes, finished); the older callbacks remain: `on_plan(items)` once the walk is done,
    `on_file(item, index, count)` before each entry, `on_progress(n)` after each chunk of n bytes
    read in this process. Keyword arguments as for `scan_file`; `fail_on` is the least severity
    that makes the exit code 1."""
    chosen = _options(
        options, validators, all_validators, kind, chunk_size, num_cores, compute_hash,
        follow_symlinks=follow_symlinks, exclude=exclude if isinstance(exclude, (str, bytes)) else tuple(exclude), fail_on=fail_on,
    )

    def dispatch(event: Event) -> None:
        if event.type == PLANNED and on_plan is not None:
            on_plan(list(event.items))
        elif event.type == STARTED and on_file is not None and event.item is not None:
            on_file(event.item, event.index, event.count)
        elif event.type == BYTES and on_progress is not None:
            on_progress(event.nbytes)
        if on_event is not None:
            on_event(event)

    wanted = on_plan or on_file or on_progress or on_event
    callback = dispatch if wanted else None
    if executor is None and jobs is None and scheduler is None:
        return run(paths, chosen, map, callback)
    if sum(x is not None for x in (executor, jobs, scheduler)) > 1:
        raise ValueError("give at most one of executor, jobs and scheduler")
    if jobs is not None and (not isinstance(jobs, int) or isinstance(jobs, bool) or jobs < 1):
        raise ValueError(f"jobs must be a whole number of at least 1, not {jobs!r}")
    from vesquor import runners

    # The walk here; the containers' members are listed where the files are read (the workers),
    # and the plan is announced once they are.
    items = list(plan(paths, chosen, list_members=False))
    if executor is not None:
        return runners.run_on_executor(items, chosen, executor, callback, list_members=True)
    if jobs is not None:
        return runners.run_processes(items, chosen, jobs, callback, list_members=True)
    assert scheduler is not None
    return runners.run_dask(items, chosen, scheduler, callback, list_members=True)


def _options(
    base: ScanOptions | None,
    validators: Iterable[str] | None,
    all_validators: bool,
    kind: str | None,
    chunk_size: int,
    num_cores: int,
    compute_hash: bool,
    **more: Any,
) -> ScanOptions:
    """The options of a call: `base` (or the defaults) with the keywords the caller changed; a
    keyword left at its default keeps the value of `base`."""
    for name, value in (("validators", validators), ("exclude", more.get("exclude"))):
        if isinstance(value, (str, bytes)):
            raise TypeError(f"{name} must be a list of names, not a single string")
    given: dict[str, Any] = dict(
        validators=tuple(validators) if validators is not None else None,
        all_validators=all_validators,
        kind=kind,
        chunk_size=chunk_size,
        compute_hash=compute_hash,
        **more,
    )
    if base is None:
        return ScanOptions.from_keywords(num_cores=num_cores, **given)
    defaults = ScanOptions.__dataclass_fields__
    changed = {k: v for k, v in given.items() if v != defaults[k].default}
    if num_cores != DEFAULT_NUM_CORES:
        changed["pattern_groups"] = num_cores
    return ScanOptions.from_keywords(base, **changed)


__all__ = [
    "scan_path",
    "scan_file",
    "scan_bytes",
    "walk",
    "Target",
    "ScanOptions",
    "ScanError",
    "check_validators",
    "total_bytes",
    "DEFAULT_CHUNK_SIZE",
    "DEFAULT_NUM_CORES",
    "DEFAULT_EXCLUDE",
    "FINISHED",
]
