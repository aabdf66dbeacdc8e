"""Native parts of vesquor beyond the scanning engine's validators: the worker pool's cap and the pickle analyser."""

from collections.abc import Iterable
from typing import Any

__version__: str

class PanicException(BaseException):
    """Raised when native code fails in a way the interpreter cannot see; the class of vesquor._native's failures."""

def set_pool_threads(threads: int) -> None:
    """Cap this process's worker pool at `threads` threads, from the call on; raised or lowered at any time."""

def pool_threads() -> int:
    """The most threads that the engine's work uses now, the calling thread included."""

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
