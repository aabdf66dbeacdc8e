"""Byte sources: where the bytes of one scanned target come from. Every source has a name and a
size known before reading, positioned reads (`read_at`, for layouts and the padding count) and a
sequential pass in chunks (`chunks`, the one stream every validator is fed from).

A local file, a bytes object and, as one more class each, a container member, a decompressed
stream or a remote object: the feed loop in vesquor.pipeline sees only this protocol.
"""

from __future__ import annotations

import bz2
import lzma
import mmap
import os
import stat
import zlib
from types import TracebackType
from typing import Any, Iterator, Protocol


class ScanError(Exception):
    """A target that could not be scanned; the message is the one-line reason."""


#: Bytes of a file mapped at a time by LocalFile.mapped_chunks.
MAP_WINDOW = 64 << 20


def _mapped_guard_class() -> Any:
    try:
        from vesquor import _formats
    except ImportError:
        return None
    return getattr(_formats, "MappedGuard", None)


class Source(Protocol):
    name: str
    size: int

    def read_at(self, offset: int, n: int) -> bytes:
        """At most `n` bytes from `offset`; fewer only at the end of the source."""
        ...

    def chunks(self, chunk_size: int) -> Iterator[bytes]:
        """The whole source, front to back, in pieces of at most `chunk_size` bytes. Raises
        ScanError when the source turns out shorter or longer than `size`."""
        ...

    def close(self) -> None: ...


def describe_mode(mode: int) -> str:
    for test, text in (
        (stat.S_ISFIFO, "a FIFO"),
        (stat.S_ISSOCK, "a socket"),
        (stat.S_ISCHR, "a character device"),
        (stat.S_ISBLK, "a block device"),
        (stat.S_ISDIR, "a directory"),
    ):
        if test(mode):
            return text
    return "not a regular file"


class LocalFile:
    """A regular file, open for the life of the object. Raises ScanError for a path that is no
    regular file (a FIFO or a device is refused before it is opened: opening a FIFO blocks until a
    writer comes, and /dev/zero never ends) and OSError for one that cannot be opened."""

    def __init__(self, path: str):
        self.name = path
        try:
            st = os.stat(path)
        except FileNotFoundError:
            if os.path.islink(path):
                raise ScanError(f"broken symbolic link (to {os.readlink(path)})") from None
            raise ScanError("no such file or directory") from None
        if not stat.S_ISREG(st.st_mode):
            raise ScanError(f"not a regular file ({describe_mode(st.st_mode)})")
        # O_NONBLOCK keeps a FIFO swapped in meanwhile from blocking the open; fstat of the open
        # file settles what it is.
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NOCTTY", 0))
        try:
            st = os.fstat(self.fd)
            if not stat.S_ISREG(st.st_mode):
                raise ScanError(f"not a regular file ({describe_mode(st.st_mode)})")
        except BaseException:
            os.close(self.fd)
            raise
        self.size = st.st_size

    def read_at(self, offset: int, n: int) -> bytes:
        parts = []
        while n > 0:
            got = os.pread(self.fd, n, offset)
            if not got:
                break
            parts.append(got)
            offset += len(got)
            n -= len(got)
        return b"".join(parts)

    def chunks(self, chunk_size: int) -> Iterator[bytes]:
        os.lseek(self.fd, 0, os.SEEK_SET)
        offset, size = 0, self.size
        while offset < size:
            chunk = os.read(self.fd, min(chunk_size, size - offset))
            if not chunk:
                raise ScanError(f"the file shrank while being read: {size} bytes expected, {offset} read")
            offset += len(chunk)
            yield chunk
        if os.read(self.fd, 1):
            raise ScanError(f"the file grew while being read: more than the {size} bytes it had when the scan began")

    def mapped_chunks(self, chunk_size: int, offset: int = 0, size: int | None = None) -> Iterator[memoryview] | None:
        """The bytes [offset, offset + size) (the whole file by default) in chunks of at most
        `chunk_size` bytes, each a read-only view of a memory mapping, for checks that read them
        in place instead of copying them out of the page cache; None where the file cannot be
        mapped (a file system without mappings, a build without the fault guard).

        The file is mapped a window of MAP_WINDOW bytes at a time (read ahead into the page cache
        as it is mapped), so that the process's resident size stays bounded by the window and not
        by the file. Another process may cut the file short meanwhile, and touching a mapped page
        past its new end is a fatal signal: the fault guard (vesquor._formats.MappedGuard) turns
        such pages into zeros while a window is mapped, and the iterator raises ScanError ("the
        file shrank while being read"), as it does when the file's size or modification time
        changed by the end. Each chunk must be let go of before the next one is asked for."""
        guard_class = _mapped_guard_class()
        size = self.size - offset if size is None else size
        if guard_class is None or size <= 0:
            return None
        try:
            before = os.fstat(self.fd)
            mmap.mmap(self.fd, mmap.ALLOCATIONGRANULARITY, prot=mmap.PROT_READ).close()
        except (OSError, ValueError):
            return None
        return self._windows(guard_class, before, chunk_size, offset, size)

    def _windows(self, guard_class: Any, before: os.stat_result, chunk_size: int, offset: int, size: int) -> Iterator[memoryview]:
        # Windows hold whole chunks, so chunks are cut where a plain read cuts them.
        window = chunk_size * max(1, MAP_WINDOW // chunk_size)
        for start in range(offset, offset + size, window):
            end = min(offset + size, start + window)
            base = start - start % mmap.ALLOCATIONGRANULARITY
            mapping = mmap.mmap(self.fd, end - base, offset=base, prot=mmap.PROT_READ)
            if hasattr(mapping, "madvise"):
                mapping.madvise(mmap.MADV_WILLNEED)
            view = memoryview(mapping)[start - base:]
            guard = guard_class(view)
            try:
                for at in range(0, end - start, chunk_size):
                    yield view[at:at + chunk_size]
                faulted = guard.faulted
            finally:
                guard.release()
                try:
                    view.release()
                    mapping.close()
                except BufferError:  # a chunk still held somewhere: the mapping goes with the last one
                    pass
            if faulted:
                raise ScanError(f"the file shrank while being read: {self.size} bytes expected, {os.fstat(self.fd).st_size} left")
        after = os.fstat(self.fd)
        if after.st_size < self.size:
            raise ScanError(f"the file shrank while being read: {self.size} bytes expected, {after.st_size} left")
        if after.st_size > self.size:
            raise ScanError(f"the file grew while being read: more than the {self.size} bytes it had when the scan began")
        if after.st_mtime_ns != before.st_mtime_ns:
            raise ScanError("the file changed while being read")

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def __enter__(self) -> LocalFile:
        return self

    def __exit__(self, *exc: type[BaseException] | BaseException | TracebackType | None) -> None:
        self.close()


class BytesSource:
    """Bytes in memory (bytes, bytearray, memoryview or any contiguous buffer), read in place: the
    whole is never copied. Each chunk handed to the engine is a bytes object of its own (the engine
    takes nothing else), except that bytes scanned in one chunk are passed as they are."""

    # Its chunks are views of memory the process holds: reading them in place costs nothing.
    in_memory = True

    def __init__(self, data: bytes | bytearray | memoryview, name: str = "<bytes>"):
        self.name = name
        self._data = data
        view = memoryview(data)
        self._view = view if view.format == "B" and view.ndim == 1 else view.cast("B")
        self.size = self._view.nbytes

    def read_at(self, offset: int, n: int) -> bytes:
        return bytes(self._view[offset:offset + n])

    def chunks(self, chunk_size: int) -> Iterator[bytes]:
        if type(self._data) is bytes and chunk_size >= self.size:
            if self.size:
                yield self._data
            return
        for offset in range(0, self.size, chunk_size):
            yield bytes(self._view[offset:offset + chunk_size])

    def mapped_chunks(self, chunk_size: int) -> Iterator[memoryview]:
        """The bytes in chunks of at most `chunk_size` bytes, each a view of them, read in place."""
        return (self._view[at:at + chunk_size] for at in range(0, self.size, chunk_size))

    def close(self) -> None:
        self._view.release()

    def __enter__(self) -> BytesSource:
        return self

    def __exit__(self, *exc: type[BaseException] | BaseException | TracebackType | None) -> None:
        self.close()


class RangeSource:
    """`size` bytes of another source from `offset` on: a member stored as it is inside a
    container. Closing it closes the container source."""

    def __init__(self, parent: Source, offset: int, size: int, name: str):
        if offset < 0 or size < 0 or offset + size > parent.size:
            raise ScanError(f"member {name} lies outside its container ({offset}+{size} > {parent.size} bytes)")
        self.parent, self.offset, self.size, self.name = parent, offset, size, name

    def read_at(self, offset: int, n: int) -> bytes:
        n = max(0, min(n, self.size - offset))
        return self.parent.read_at(self.offset + offset, n) if n else b""

    def chunks(self, chunk_size: int) -> Iterator[bytes]:
        offset = 0
        while offset < self.size:
            piece = self.read_at(offset, min(chunk_size, self.size - offset))
            if not piece:
                raise ScanError(f"the container shrank while member {self.name} was read: {self.size} bytes expected, {offset} read")
            offset += len(piece)
            yield piece

    def mapped_chunks(self, chunk_size: int) -> Iterator[memoryview] | None:
        """The member's bytes in place within its container's, where the container gives them."""
        parent = getattr(self.parent, "mapped_chunks", None)
        if parent is None or not isinstance(self.parent, LocalFile):
            return None
        return parent(chunk_size, self.offset, self.size)

    def close(self) -> None:
        self.parent.close()


#: The most bytes a decompressed stream may hold: beyond it the stream is a decompression bomb and
#: is refused rather than read (a 1 GB model compressed is a few hundred MB, never petabytes).
MAX_DECOMPRESSED_SIZE = 64 << 30
#: Output of one decompression step: what decompressing holds in memory at once.
INFLATE_STEP = 1 << 20

CODECS = ("zlib", "gzip", "bz2", "lzma", "xz")


def inflate(codec: str, pieces: Iterator[bytes], step: int = INFLATE_STEP) -> Iterator[bytes]:
    """The decompressed bytes of compressed `pieces`, in outputs of at most `step` bytes: memory
    stays bounded by the step, however much one compressed piece expands."""
    if codec in ("zlib", "gzip"):
        z = zlib.decompressobj(31 if codec == "gzip" else 15)
        for piece in pieces:
            data = piece
            while data and not z.eof:
                out = z.decompress(data, step)
                data = z.unconsumed_tail
                if out:
                    yield out
        while not z.eof:
            out = z.decompress(b"", step)
            if not out:
                break
            yield out
        return
    d = bz2.BZ2Decompressor() if codec == "bz2" else lzma.LZMADecompressor()
    for piece in pieces:
        data = piece
        while not d.eof:
            out = d.decompress(data, step)
            data = b""
            if out:
                yield out
            if d.needs_input:
                break
        if d.eof:
            return


class DecompressedSource:
    """The decompressed bytes of another source (a compressed joblib file), never held whole: the
    size is counted by one streaming pass when the source is opened, `chunks` decompresses again,
    and `read_at` decompresses from the start up to the range asked for (layouts and sniffing read
    near the start). Raises ScanError for a stream that does not decompress or that expands past
    `max_size`. Closing it closes the compressed source."""

    def __init__(self, parent: Source, codec: str, name: str, max_size: int = MAX_DECOMPRESSED_SIZE):
        self.parent, self.codec, self.name, self.max_size = parent, codec, name, max_size
        size = 0
        for out in self._inflate():
            size += len(out)
        self.size = size

    def _inflate(self, chunk_size: int = INFLATE_STEP) -> Iterator[bytes]:
        total = 0
        try:
            for out in inflate(self.codec, self.parent.chunks(chunk_size), min(chunk_size, INFLATE_STEP)):
                total += len(out)
                if total > self.max_size:
                    raise ScanError(f"{self.name}: decompresses to more than {self.max_size} bytes (a decompression bomb)")
                yield out
        except (OSError, EOFError, zlib.error, lzma.LZMAError) as e:  # bz2 reports bad data as OSError
            raise ScanError(f"{self.name}: not a valid {self.codec} stream ({e})") from None

    def read_at(self, offset: int, n: int) -> bytes:
        parts: list[bytes] = []
        position, want = 0, max(0, min(n, self.size - offset))
        if want == 0:
            return b""
        for out in self._inflate():
            end = position + len(out)
            if end > offset:
                parts.append(out[max(0, offset - position):offset + want - position])
                if sum(map(len, parts)) >= want:
                    break
            position = end
        return b"".join(parts)[:want]

    def chunks(self, chunk_size: int) -> Iterator[bytes]:
        produced = 0
        pending = bytearray()
        for out in self._inflate():
            pending += out
            while len(pending) >= chunk_size:
                yield bytes(pending[:chunk_size])
                del pending[:chunk_size]
            produced += len(out)
        if pending:
            yield bytes(pending)
        if produced != self.size:
            raise ScanError(f"{self.name}: the compressed file changed while being read")

    def close(self) -> None:
        self.parent.close()
