"""The walk: the files under the paths given, in a stable order, and a report for each entry that
needs no scan. Nothing here raises for a bad path: it becomes that path's error report.

A path named on the command line is followed even when it is a symbolic link. Inside a folder, a
symbolic link is followed when its target lies inside the folder and is a file; one pointing
outside the folder is reported (a finding, since a loader would follow it), and a link to a folder
is not descended; `follow_symlinks` follows both, with loops cut.
"""

from __future__ import annotations

import fnmatch
import os
import stat
from typing import Callable, Iterable, Iterator

from vesquor import registry
from vesquor.options import DEFAULT_EXCLUDE
from vesquor.remote import is_url, walk_url
from vesquor.report import ERROR, SKIPPED, FileReport, Finding
from vesquor.sources import describe_mode
from vesquor.targets import PlanItem, Target


def os_reason(e: OSError) -> str:
    return e.strerror or str(e)


def _inside(path: str, root: str) -> bool:
    try:
        return os.path.commonpath([path, root]) == root
    except ValueError:
        return False


def walk(paths: Iterable[str | os.PathLike], *, follow_symlinks: bool = False, exclude: Iterable[str] = DEFAULT_EXCLUDE) -> Iterator[PlanItem]:
    """The files under `paths`, in a stable order (each folder's entries by name): a Target per
    file to scan, a FileReport per entry that needs no scan (an error, a link not followed, an
    excluded entry).

    A path named on the command line is followed even when it is a symbolic link. Inside a
    folder, a symbolic link is followed when its target lies inside the folder and is a file;
    one pointing outside the folder is reported (a finding, since a loader would follow it),
    and a link to a folder is not descended; `follow_symlinks` follows both, with loops cut.
    `exclude` holds glob patterns matched against entry names and relative paths."""
    patterns = tuple(exclude)

    def excluded(name: str, rel: str) -> bool:
        return any(fnmatch.fnmatch(name, p) or fnmatch.fnmatch(rel, p) for p in patterns)

    for given in paths:
        given = os.fspath(given)
        if is_url(given):
            yield from walk_url(given, patterns)
            continue
        try:
            st = os.stat(given)
        except OSError as e:
            if os.path.islink(given):
                reason = f"broken symbolic link (to {os.readlink(given)})"
            elif isinstance(e, FileNotFoundError):
                reason = "no such file or directory"
            else:
                reason = os_reason(e)
            yield FileReport(path=given, status=ERROR, error=reason)
            continue
        if not stat.S_ISDIR(st.st_mode):
            yield Target(given, given, size=st.st_size if stat.S_ISREG(st.st_mode) else None)
            continue
        root = os.path.realpath(given)
        seen = {(st.st_dev, st.st_ino)}
        yield from _walk_dir(given, root, "", follow_symlinks, excluded, seen)


def _listed(directory: str) -> list[os.DirEntry] | FileReport:
    """The entries of `directory` by name, or the report of why it cannot be listed."""
    try:
        with os.scandir(directory) as it:
            return sorted(it, key=lambda e: e.name)
    except OSError as e:
        return FileReport(path=directory, status=ERROR, error=f"cannot list directory: {os_reason(e)}")


def _walk_dir(directory: str, root: str, rel: str, follow: bool, excluded: Callable[[str, str], bool], seen: set) -> Iterator[PlanItem]:
    # Depth first with a stack of open folders instead of recursion: a tree a thousand folders
    # deep (or a million) is walked like a shallow one, in the same order.
    listed = _listed(directory)
    if isinstance(listed, FileReport):
        yield listed
        return
    frames: list[tuple[str, str, Iterator[os.DirEntry]]] = [(directory, rel, iter(listed))]
    while frames:
        directory, rel, entries = frames[-1]
        entry = next(entries, None)
        if entry is None:
            frames.pop()
            continue
        entry_rel = f"{rel}{entry.name}"
        path = os.path.join(directory, entry.name)
        if excluded(entry.name, entry_rel):
            yield FileReport(path=path, status=SKIPPED, error="excluded")
            continue
        try:
            is_link = entry.is_symlink()
            if is_link:
                try:
                    st = os.stat(path)
                except OSError:
                    yield FileReport(path=path, status=ERROR, error=f"broken symbolic link (to {os.readlink(path)})")
                    continue
                target = os.path.realpath(path)
                if not follow and not _inside(target, root):
                    finding = Finding(
                        "filesystem",
                        "symlink:outside_folder",
                        registry.severity("filesystem", "symlink:outside_folder"),
                        f"symbolic link to {target}, outside the scanned folder; not followed (--follow-symlinks scans it)",
                    )
                    yield FileReport(path=path, status=SKIPPED, error=f"symbolic link to {target}, outside the scanned folder", findings=[finding])
                    continue
                if stat.S_ISDIR(st.st_mode) and not follow:
                    yield FileReport(path=path, status=SKIPPED, error=f"symbolic link to a folder ({target}); not descended")
                    continue
            else:
                st = entry.stat(follow_symlinks=False)
        except OSError as e:
            yield FileReport(path=path, status=ERROR, error=os_reason(e))
            continue
        if stat.S_ISDIR(st.st_mode):
            key = (st.st_dev, st.st_ino)
            if key in seen:
                yield FileReport(path=path, status=SKIPPED, error="folder already scanned (symbolic link loop)")
                continue
            seen.add(key)
            inner = _listed(path)
            if isinstance(inner, FileReport):
                yield inner
            else:
                frames.append((path, entry_rel + "/", iter(inner)))
        elif stat.S_ISREG(st.st_mode):
            yield Target(path, path, size=st.st_size)
        else:
            yield FileReport(path=path, status=ERROR, error=f"not a regular file ({describe_mode(st.st_mode)})")
