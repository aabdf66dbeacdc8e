"""Native parts of vesquor beyond the scanning engine's validators: the worker pool's cap, the verified scan for executables and scripts, the one pass over a file's bytes, the guard of memory-mapped reads, the container layout readers and the pickle analyser."""

from collections.abc import Iterable
from types import TracebackType
from typing import Any, final

from typing_extensions import Buffer

__version__: str

class PanicException(BaseException):
    """Raised when native code fails in a way the interpreter cannot see; the class of vesquor._native's failures."""

def set_pool_threads(threads: int) -> None:
    """Cap this process's worker pool at `threads` threads, from the call on; raised or lowered at any time."""

def pool_threads() -> int:
    """The most threads that the engine's work uses now, the calling thread included."""

#: (offset, row label, verified, kind, description when verified else reason)
Candidate = tuple[int, str, bool, str, str]

def verify_executable(window: bytes) -> tuple[bool, str, str, str]:
    """(verified, kind, description, reason) for the bytes from a candidate's first byte (at most 4096 are read)."""

class ExecutableScan:
    """Executables and scripts anywhere in a stream: every magic's offset and the structural check's verdict."""

    def __init__(self) -> None: ...
    def feed(self, chunk: bytes) -> list[Candidate]:
        """The candidates decided with this chunk, by offset; one near the chunk's end comes out later."""
    def finish(self) -> list[Candidate]:
        """The candidates still waiting, judged on what the stream held; starts a new stream at offset 0."""
    @property
    def offset(self) -> int:
        """The bytes fed since the start or the last finish."""

#: (offset, candidate row label, kind, description of a verified candidate or reason it failed)
DataCandidate = tuple[int, str, str, str]

class DataScan:
    """One pass over a stream for the executable candidates and a catalogue's occurrences per byte region, read in place."""

    def __init__(
        self, catalogue: str = "malware", regions: Iterable[tuple[int, int]] = (), list_limit: int = 1000, counted_only: Iterable[str] = ()
    ) -> None: ...
    def feed(self, chunk: Any) -> None:
        """Scan the next chunk, any contiguous bytes-like object (a memoryview of a mapped file too), in place."""
    def finish(self) -> dict[str, Any]:
        """bytes, verified, verified_counts, unverified, unverified_counts, regions [{begin, end, zero_bytes, counts, listed}]; starts a new stream."""
    @property
    def offset(self) -> int:
        """The bytes fed since the start or the last finish."""

def data_scan_rows() -> tuple[list[tuple[bytes, str, int]], list[tuple[bytes, str, int]]]:
    """The rows of DataScan's table: (candidate rows, catalogue rows), each (bytes, label, weight)."""

@final
class GgufReader:
    """A streaming reader of a GGUF file's structure, fed the file from offset 0 in chunks of any size."""

    def __new__(cls, file_size: int) -> GgufReader: ...
    def feed(self, chunk: bytes) -> int:
        """Bytes of `chunk` taken: all until the tensor table has been read, fewer where it ends, 0 after."""
    @property
    def done(self) -> bool:
        """Whether the structure has been read to its end (or to the problem that stops it)."""
    def finish(self) -> dict[str, Any]:
        """findings, omitted, version, tensor_count, metadata_count, alignment, data_start, chat_templates, architecture, name."""

def ggml_block_sizes() -> dict[int, tuple[int, int]]:
    """The ggml tensor types the GGUF reader knows: {type: (elements per block, bytes per block)}."""

def check_safetensors_layout(header_json: bytes, file_size: int) -> dict[str, Any]:
    """findings [(rule, message)], omitted [(rule, count)], tensor_count; ValueError when the header is not a JSON object."""
class PickleAnalyser:
    """A streaming analyser of pickle streams: every import and call that loading would reach, nothing executed."""

    def __init__(
        self, allow_imports: Iterable[str] = (), max_pickles: int = 0, joblib_arrays: bool = True, trace: bool = False
    ) -> None: ...
    def feed(self, chunk: bytes) -> int:
        """Read the next chunk; the bytes consumed, fewer than given only once `max_pickles` pickles are read."""
    def finish(self) -> dict[str, Any]:
        """The report (imports, findings, persistent_ids, trace, pickles, opcodes, bytes, end_offset, protocol,
        complete); the analyser is spent afterwards."""
    @property
    def done(self) -> bool:
        """True once `max_pickles` pickles are read."""

def pickle_import_lists() -> tuple[list[dict[str, Any]], list[dict[str, Any]]]:
    """The analyser's allowlist and denylist, rows {pattern, why, classes_only}."""

@final
class MappedGuard:
    """Reads of a memory-mapped file that shrinks under the mapping give zeros and set `faulted`, instead of SIGBUS."""

    def __new__(cls, buffer: Buffer) -> MappedGuard: ...
    @property
    def faulted(self) -> bool:
        """True once a read went past the file's new end (and gave zeros, not the file's bytes)."""
    def release(self) -> None:
        """Stop guarding and let go of the buffer, so the mapping can close; a second call does nothing."""
    def __enter__(self) -> MappedGuard:
        """The guard itself."""
    def __exit__(
        self, exc_type: type[BaseException] | None, exc_value: BaseException | None, traceback: TracebackType | None
    ) -> None:
        """Release the guard; an exception raised in the block goes on."""
