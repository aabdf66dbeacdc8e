"""Objects in remote storage as scan targets: `s3://`, `gs://`, `hf://` and every other fsspec
URL. A prefix is listed (the plan); each object is read by whoever scans it, in ranged reads of
one chunk at a time, so memory stays bounded by the chunk size as for a local file and no object's
bytes pass through the process that planned the scan.

Credentials are found the standard way of each protocol (for S3: the AWS environment variables,
~/.aws, an instance role; AWS_ENDPOINT_URL_S3 points at another S3-compatible store). The protocol's
package is an optional extra: `pip install vesquor[s3]` (s3fs), `[gcs]` (gcsfs), `[hf]`
(huggingface_hub).

An object that changes while it is scanned would be judged on a mix of two versions; its size and
ETag (or generation) are taken when the scan opens it, checked against the listing, and checked
again once the last byte is read: a change is an error for that file, never a verdict.
"""

from __future__ import annotations

import fnmatch
import posixpath
import re
from types import TracebackType
from typing import Any, Iterable, Iterator

from vesquor.report import ERROR, FileReport
from vesquor.sources import ScanError
from vesquor.targets import PlanItem, Target

# "c:/x" is a Windows path, not a URL; a scheme has at least two characters.
_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]+://")
# Keys in fsspec's info() that identify one version of an object, by protocol.
_VERSION_KEYS = ("ETag", "etag", "generation", "md5Hash", "lfs", "blob_id", "VersionId", "mtime", "LastModified")


def is_url(path: str) -> bool:
    return bool(_URL.match(path)) and not path.startswith("file://")


def _filesystem(url: str) -> tuple[Any, str]:
    try:
        import fsspec
    except ImportError:  # pragma: no cover - fsspec is a dependency
        raise ScanError("remote paths need the fsspec package") from None
    try:
        return fsspec.core.url_to_fs(url)
    except (ImportError, ValueError) as e:
        protocol = url.split("://", 1)[0]
        raise ScanError(f"cannot open {protocol}:// URLs: {e}") from None


def _version(info: dict[str, Any]) -> str:
    for key in _VERSION_KEYS:
        value = info.get(key)
        if value:
            return f"{key}={value}"
    return ""


def _reason(e: BaseException) -> str:
    if isinstance(e, FileNotFoundError):
        return "no such object"
    if isinstance(e, PermissionError):
        return f"access denied: {e}"
    text = str(e) or type(e).__name__
    return text.splitlines()[0][:300]


class RemoteObject:
    """One object, read with ranged requests. `expected` is (size, version) from the listing;
    raises ScanError when the object is missing, is not a file, or no longer matches it."""

    def __init__(self, url: str, expected: tuple[int | None, str] | None = None):
        self.name = url
        self.fs, self.path = _filesystem(url)
        try:
            info = self._info()
        except ScanError:
            raise
        except Exception as e:  # noqa: BLE001 - every client error of every protocol
            raise ScanError(_reason(e)) from None
        if info.get("type") not in (None, "file"):
            raise ScanError(f"not an object ({info.get('type')})")
        self.size = int(info["size"])
        self.version = _version(info)
        if expected is not None:
            size, version = expected
            if (size is not None and size != self.size) or (version and self.version and version != self.version):
                raise ScanError(f"the object changed after it was listed: {size} bytes, {version or '?'} then; {self.size} bytes, {self.version or '?'} now")

    def _info(self) -> dict[str, Any]:
        # A listing cache would answer with what the object was, not what it is.
        invalidate = getattr(self.fs, "invalidate_cache", None)
        if invalidate is not None:
            invalidate(self.path)
        return self.fs.info(self.path)

    def read_at(self, offset: int, n: int) -> bytes:
        end = min(offset + n, self.size)
        if offset >= end:
            return b""
        try:
            return self.fs.cat_file(self.path, start=offset, end=end)
        except Exception as e:  # noqa: BLE001
            raise ScanError(f"read of bytes {offset}..{end} failed: {_reason(e)}") from None

    def chunks(self, chunk_size: int) -> Iterator[bytes]:
        offset = 0
        while offset < self.size:
            want = min(chunk_size, self.size - offset)
            piece = self.read_at(offset, want)
            if len(piece) != want:
                raise ScanError(f"the object changed while being read: {self.size} bytes expected, {offset + len(piece)} read")
            offset += want
            yield piece
        try:
            info = self._info()
        except Exception as e:  # noqa: BLE001
            raise ScanError(f"the object could not be checked after reading: {_reason(e)}") from None
        size, version = int(info["size"]), _version(info)
        if size != self.size or version != self.version:
            raise ScanError(f"the object changed while being read: {self.size} bytes, {self.version or '?'} at the start; {size} bytes, {version or '?'} at the end")

    def close(self) -> None:
        pass

    def __enter__(self) -> RemoteObject:
        return self

    def __exit__(self, *exc: type[BaseException] | BaseException | TracebackType | None) -> None:
        self.close()


def open_url(target: Target) -> RemoteObject:
    """The object of a target. For a member of a container, the target's size is the member's:
    only the container's version is checked."""
    size = None if target.member else target.size
    expected = (size, target.version) if size is not None or target.version else None
    return RemoteObject(target.path, expected)


def walk_url(url: str, exclude: Iterable[str] = ()) -> Iterator[PlanItem]:
    """The objects under `url` (one object, or every object under a prefix, in name order), as
    targets with their listed size and version; a URL that cannot be listed is one error report."""
    patterns = tuple(exclude)
    try:
        fs, path = _filesystem(url)
        protocol = url.split("://", 1)[0]
        if fs.isfile(path):
            info = fs.info(path)
            yield Target(url, url, size=int(info["size"]), version=_version(info))
            return
        listing = fs.find(path, detail=True, withdirs=False)
    except ScanError as e:
        yield FileReport(path=url, status=ERROR, error=str(e))
        return
    except Exception as e:  # noqa: BLE001
        yield FileReport(path=url, status=ERROR, error=f"cannot list: {_reason(e)}")
        return
    if not listing:
        yield FileReport(path=url, status=ERROR, error="no such object or prefix")
        return
    root = path.rstrip("/")
    for name in sorted(listing):
        info = listing[name]
        relative = posixpath.relpath(name, root) if name != root else posixpath.basename(name)
        parts = relative.split("/")
        if any(fnmatch.fnmatch(part, p) for p in patterns for part in parts) or any(fnmatch.fnmatch(relative, p) for p in patterns):
            continue
        full = f"{protocol}://{name}"
        display = url.rstrip("/") + "/" + relative
        yield Target(full, display, size=int(info.get("size") or 0), version=_version(info))
