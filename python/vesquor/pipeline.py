"""Plan, scan, collect: the road of every scan.

`plan(paths, options)` walks the paths and yields, in walk order, a Target per file (and per
member of a container) plus the reports that need no scan. `scan_target(target, options)` scans
one target and returns its FileReport; it is a plain function of picklable values, so any `map`
runs it: the builtin one in this process, a process pool's, a cluster's. `collect` puts the
reports back in plan order.

One target is read once, front to back, in chunks of `chunk_size` bytes (`feed`); each chunk goes
to every driver whose byte range it overlaps and to the SHA-256 (on a worker thread, so hashing
runs beside the engine, which releases the interpreter lock while it scans). The checks that read
every byte of a file share one pass over it (drivers/data_pass.py). When every driver fed takes
views of the bytes, as that pass does, a local file is mapped into memory and scanned in place
(copying a file out of the page cache costs about as much as scanning it); otherwise the next
chunk is read on a thread of its own while the drivers scan the current one. At most a few
chunks are alive at once (the one scanned, the one being read, the one being hashed), so memory
stays bounded by the chunk size whatever the file size. Format layouts are read first, with
positioned reads.

Nothing here raises for a bad path or a bad file: a target that cannot be read becomes a
FileReport with status "error" and a one-line reason, and the scan goes on with the next one.
"""

from __future__ import annotations

import hashlib
import os
import threading
import time
from collections import deque
from contextlib import contextmanager
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import replace
from functools import partial
from typing import Any, Callable, Iterable, Iterator

from vesquor import drivers, registry
from vesquor.formats.common import Truncated
from vesquor.formats.joblib import NAME as COMPRESSED
from vesquor.formats.pickle import NAME as PICKLE, reads_as_old_pickle
from vesquor.kinds import BINARY, SNIFF_BYTES, detect_kind
from vesquor.options import ScanOptions
from vesquor.remote import is_url, open_url
from vesquor.report import ERROR, SCANNED, FileReport, ScanReport, limit_findings, limit_lists
from vesquor.sources import LocalFile, ScanError, Source
from vesquor.targets import BYTES, FINISHED, PLANNED, STARTED, Event, PlanItem, Target, total_bytes
from vesquor.walk import os_reason, walk

EventFn = Callable[[Event], None]
MapFn = Callable[..., Iterable[FileReport]]

# ------------------------------------------------------------------------------------------------
# Byte progress within this process: the scan that runs targets here sets a sink for the "bytes"
# events of scan_target. A worker process forked meanwhile inherits the sink but not the process
# it reports to, so a sink answers only in the process that set it.

_sink: tuple[int, EventFn] | None = None


def _emit(event: Event) -> None:
    sink = _sink
    if sink is not None and sink[0] == os.getpid():
        sink[1](event)


@contextmanager
def byte_progress(on_event: EventFn | None) -> Iterator[None]:
    """While inside, the "bytes" events of targets scanned in this process go to `on_event`."""
    global _sink
    previous = _sink
    if on_event is not None:
        _sink = (os.getpid(), lambda event: on_event(event) if event.type == BYTES else None)
    try:
        yield
    finally:
        _sink = previous


# ------------------------------------------------------------------------------------------------
# The SHA-256 and the next chunk's read beside the engine

# One thread each, by name ("sha256", "read"), made when first asked for.
_threads: dict[str, ThreadPoolExecutor] = {}
_threads_lock = threading.Lock()


def _thread(name: str) -> ThreadPoolExecutor:
    with _threads_lock:
        if name not in _threads:
            _threads[name] = ThreadPoolExecutor(max_workers=1, thread_name_prefix=f"vesquor-{name}")
        return _threads[name]


def _forget_threads() -> None:
    # A forked child (a process pool's worker) inherits the executors but not their threads, and
    # a task given to one would wait for ever; the child makes its own.
    global _threads, _threads_lock
    _threads, _threads_lock = {}, threading.Lock()


os.register_at_fork(after_in_child=_forget_threads)


@contextmanager
def read_ahead(source: Source, chunk_size: int) -> Iterator[Iterator[bytes]]:
    """The chunks of `source`, each next one read on the reader thread while the caller works on
    the current one. A source of one chunk is read directly. On leaving, a read still running is
    waited for (the caller closes the source next, and a read must not outlive its file) and its
    error, if any, is dropped: the caller's own error is the one that counts."""
    chunks = source.chunks(chunk_size)
    if source.size <= chunk_size:
        yield chunks
        return
    pending: list[Future] = []

    def ahead() -> Iterator[bytes]:
        pending.append(_thread("read").submit(next, chunks, None))
        while True:
            chunk = pending.pop().result()
            if chunk is None:
                return
            pending.append(_thread("read").submit(next, chunks, None))
            yield chunk

    try:
        yield ahead()
    finally:
        for future in pending:
            future.exception()  # waits; a read that failed after the caller stopped says nothing
        close = getattr(chunks, "close", None)
        if close is not None:
            close()


@contextmanager
def in_place_chunks(source: Source, chunk_size: int) -> Iterator[Iterable[Any]]:
    """The chunks of `source` as views of its bytes where it can give them without a copy (a local
    file mapped into memory, bytes in memory), else as read by `read_ahead`. The views raise
    ScanError when the file shrank or changed while it was mapped."""
    mapped = getattr(source, "mapped_chunks", None)
    chunks = mapped(chunk_size) if mapped is not None else None
    if chunks is None:
        with read_ahead(source, chunk_size) as read:
            yield read
        return
    try:
        yield chunks
    finally:
        close = getattr(chunks, "close", None)
        if close is not None:
            close()


# ------------------------------------------------------------------------------------------------
# One source


def validators_to_run(kind: str, options: ScanOptions) -> tuple[list[str], list[str]]:
    """(validators to run, validators of the plan this build lacks)."""
    from vesquor.policy import validators_for

    wanted = validators_for(kind, options.validators, options.all_validators)
    known = registry.validators()
    run = [name for name in wanted if known[name].available()]
    return run, [name for name in wanted if name not in run]


def feed(report: FileReport, source: Source, options: ScanOptions, on_bytes: Callable[[int], None] | None = None, container: str = "") -> None:
    """Scans `source` into `report`: its kind (detected from its name and first bytes unless the
    options name one), the drivers of its validators, one pass over its chunks, the digest and the
    drivers' results. `container` is the format of the container `source` is a member of, if any.
    Raises ScanError when the source changes while being read."""
    size = source.size
    head = source.read_at(0, SNIFF_BYTES)
    kind = options.kind or detect_kind(source.name, head, size)
    if not options.kind and container == COMPRESSED and kind == BINARY and reads_as_old_pickle(head):
        # What a compressed pickle file holds, under a name that does not say so: protocol 0 and
        # 1 have no header, and their opcodes are the only sign.
        kind = PICKLE
    report.kind = kind
    run, report.unavailable = validators_to_run(kind, options)
    layouts: dict[str, Any] = {}
    folder = os.path.dirname(os.path.abspath(source.name)) if isinstance(source, LocalFile) else None
    active = []
    for validator in run:
        try:
            active.append(drivers.make_driver(validator, kind, size, options.pattern_groups, source.read_at, layouts, source.name, options.allow_imports, folder, container))
        except Truncated as e:
            raise ScanError(f"the file changed while being read ({e})") from None
    # Drivers answered by the one pass over the file are not fed; the pass is (drivers/data_pass.py).
    fed = [driver for driver in active if not getattr(driver, "passive", False)]
    data_pass = layouts.get(drivers.SHARED, {}).get(drivers.DATA_PASS)
    sha = hashlib.sha256() if options.compute_hash else None
    if data_pass is not None:
        fed.insert(0, data_pass)
        if sha is not None:
            # The digest, slower than the scan, keeps a core busy on its own thread: the scan
            # takes the others rather than making it wait for a core.
            data_pass.leave_a_core()
    pending: Future | None = None
    offset = 0
    # Scanned in place when every driver fed takes views. With the digest on, a file is read
    # rather than mapped: the digest is then the command's limit, and hashing copies read ahead on
    # their own thread measured faster than hashing the mapped pages (6 GiB: 5.3 to 5.8 s against
    # 6.3 to 6.5 s). Bytes in memory are views either way.
    in_place = all(getattr(driver, "takes_views", False) for driver in fed) and (sha is None or getattr(source, "in_memory", False))
    try:
        with (in_place_chunks if in_place else read_ahead)(source, options.chunk_size) as chunks:
            for chunk in chunks:
                size_of_chunk = len(chunk)
                if sha is not None:
                    pending = _thread("sha256").submit(sha.update, chunk)
                end = offset + size_of_chunk
                for driver in fed:
                    lo, hi = max(driver.offset, offset), min(driver.offset + driver.length, end)
                    if lo < hi:
                        driver.feed(chunk if (lo, hi) == (offset, end) else chunk[lo - offset:hi - offset])
                offset = end
                if pending is not None:
                    # Hashed beside the scan of the same chunk, and done with it before the next:
                    # a view of a mapped file must not outlive its window.
                    pending.result()
                    pending = None
                del chunk
                if on_bytes is not None:
                    on_bytes(size_of_chunk)
    finally:
        if pending is not None:
            pending.exception()  # waits; the error that ended the loop is the one that counts
    report.sha256 = sha.hexdigest() if sha is not None else None
    results = [driver.finish() for driver in active]
    # The catalogue's executable findings give way to the verified ones (drivers/executables.py).
    drivers.settle_catalogue_findings(results)
    for result in results:
        result.result = limit_lists(result.result)
        result.findings = limit_findings(result.findings)
        report.validators.append(result)
        report.findings.extend(result.findings)


def guard(report: FileReport, work: Callable[[], None]) -> None:
    """Runs `work`; any failure becomes the report's error. A failure inside the engine (even a
    native panic, which is not an Exception) is reported, never raised."""
    try:
        work()
    except ScanError as e:
        report.status, report.error = ERROR, str(e)
    except Truncated as e:
        report.status, report.error = ERROR, f"the file changed while being read ({e})"
    except OSError as e:
        report.status, report.error = ERROR, os_reason(e)
    except (KeyboardInterrupt, SystemExit, GeneratorExit):
        raise
    except BaseException as e:  # noqa: BLE001 - PanicException derives from BaseException
        report.status, report.error = ERROR, f"internal error while scanning: {type(e).__name__}: {e}"
    if report.status == ERROR:
        report.validators, report.findings, report.sha256 = [], [], None


def _mark_member(report: FileReport, member: str) -> None:
    # Findings of a member say where they are, also once taken out of their file's report.
    if member:
        report.findings = [replace(f, member=member) for f in report.findings]
        for result in report.validators:
            result.findings = [replace(f, member=member) for f in result.findings]


def scan_source(source: Source, display: str, options: ScanOptions, member: str = "") -> FileReport:
    """The report of a source already open (bytes, a member a caller opened)."""
    report = FileReport(path=display, status=SCANNED, size=source.size, member=member)
    started = time.perf_counter()
    guard(report, lambda: feed(report, source, options, _bytes_event))
    _mark_member(report, member)
    report.scan_seconds = time.perf_counter() - started
    return report


def _bytes_event(n: int) -> None:
    _emit(Event(BYTES, nbytes=n))


# ------------------------------------------------------------------------------------------------
# Targets


def _open_whole(target: Target) -> Source:
    if is_url(target.path):
        return open_url(target)
    return LocalFile(target.path)


def open_target(target: Target) -> Source:
    """The source of a target: the local file, or the member of a container its format opens.
    Raises ScanError or OSError when it cannot be opened."""
    if not target.member:
        return _open_whole(target)
    fmt = registry.format_of(target.container)
    if fmt.open_member is None:
        raise ScanError(f"format {fmt.name} has no members")
    container = _open_whole(target)
    try:
        return fmt.open_member(container, target.member)
    except BaseException:
        container.close()
        raise


def scan_target(target: Target, options: ScanOptions) -> FileReport:
    """Scans one target and returns its FileReport (status "error" when it cannot be read)."""
    report = FileReport(path=target.display, status=SCANNED, member=target.member)
    started = time.perf_counter()

    def work() -> None:
        source = open_target(target)
        try:
            report.size = source.size
            feed(report, source, options, _bytes_event, target.container if target.member else "")
        finally:
            source.close()

    guard(report, work)
    _mark_member(report, target.member)
    report.scan_seconds = time.perf_counter() - started
    return report


def has_containers() -> bool:
    return any(fmt.members is not None for fmt in registry.formats().values())


def members_of(target: Target, options: ScanOptions) -> Iterator[PlanItem]:
    """The member targets of a file whose format is a container (nothing for a plain file). A
    container that cannot be listed gives one error report for the listing."""
    found: list[PlanItem] = []

    def work() -> None:
        with _open_whole(target) as source:
            kind = options.kind or detect_kind(source.name, source.read_at(0, SNIFF_BYTES), source.size)
            fmt = registry.format_of(kind)
            if fmt.members is not None:
                found.extend(fmt.members(source, target))

    listing = FileReport(path=target.display, status=SCANNED)
    guard(listing, work)
    if listing.status == ERROR:
        # The container itself is reported by its own target; this is the listing that failed.
        listing.error = f"cannot list members: {listing.error}"
        yield listing
        return
    yield from found


# Whether a file is a container is read from its first bytes, one read per file while planning:
# nothing on a local disk, a request each on object storage (17 ms apiece against a local S3
# server, so 10,000 objects would wait minutes in turn). The reads of remote objects ahead in the
# walk overlap, in this many threads, up to PLAN_WINDOW entries ahead of what has been planned;
# local files are read in turn (threads would only add their own cost).
PLAN_THREADS = 16
PLAN_WINDOW = 256


def plan(paths: str | os.PathLike | Iterable[str | os.PathLike], options: ScanOptions, list_members: bool = True) -> Iterator[PlanItem]:
    """The targets under `paths` and the reports that need no scan, in walk order. A container's
    members follow the container itself, which is scanned whole as well. With `list_members`
    false, containers are not opened here: the runners that scan elsewhere list the members
    where the files are read (vesquor.runners), so no byte of a file goes through the planner."""
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    items = walk(paths, follow_symlinks=options.follow_symlinks, exclude=options.exclude)
    if not (list_members and has_containers()):
        yield from items
        return
    ahead: deque[tuple[PlanItem, Future | None]] = deque()

    def planned(entry: tuple[PlanItem, Future | None]) -> Iterator[PlanItem]:
        item, members = entry
        yield item
        if members is not None:
            yield from members.result()
        elif isinstance(item, Target):
            yield from members_of(item, options)

    with ThreadPoolExecutor(PLAN_THREADS, thread_name_prefix="vesquor-plan") as pool:
        try:
            for item in items:
                remote = isinstance(item, Target) and is_url(item.path)
                ahead.append((item, pool.submit(lambda target: list(members_of(target, options)), item) if remote else None))
                if len(ahead) > PLAN_WINDOW:
                    yield from planned(ahead.popleft())
            while ahead:
                yield from planned(ahead.popleft())
        finally:
            for _, members in ahead:
                if members is not None:
                    members.cancel()


def collect(items: list[PlanItem], reports: Iterable[FileReport], options: ScanOptions, on_event: EventFn | None = None) -> ScanReport:
    """One ScanReport from a plan and the reports of its targets (in the plan's order of
    targets), the reports that needed no scan in their places."""
    from vesquor import __version__

    report = ScanReport(version=__version__, options=options.record(), fail_on=options.fail_on)
    scanned = iter(reports)
    count = len(items)
    for index, item in enumerate(items):
        if isinstance(item, Target):
            if on_event is not None:
                on_event(Event(STARTED, index, count, target=item))
            file_report = next(scanned)
        else:
            if on_event is not None:
                on_event(Event(STARTED, index, count, report=item))
            file_report = item
        report.files.append(file_report)
        if on_event is not None:
            on_event(Event(FINISHED, index, count, target=item if isinstance(item, Target) else None, report=file_report))
    return report


def run(paths: str | os.PathLike | Iterable[str | os.PathLike], options: ScanOptions, map: MapFn = map, on_event: EventFn | None = None) -> ScanReport:
    """plan, scan_target over `map`, collect. With the builtin (lazy) map each target is scanned
    as collect reaches it, so the events come in order: planned, then per entry started, bytes,
    finished. Another map scans ahead; its events of "started" and "bytes" are not seen here."""
    started = time.perf_counter()
    items = list(plan(paths, options))
    if on_event is not None:
        on_event(Event(PLANNED, count=len(items), total_bytes=total_bytes(items), items=tuple(items)))
    targets = [item for item in items if isinstance(item, Target)]
    # The started and finished events come from collect, in plan order; only the bytes come from
    # scan_target.
    with byte_progress(on_event):
        report = collect(items, map(partial(scan_target, options=options), targets), options, on_event)
    report.duration_seconds = time.perf_counter() - started
    return report
