"""Native parts of vesquor beyond the scanning engine's validators: the worker pool's cap."""

__version__: str

class PanicException(BaseException):
    """Raised when native code fails in a way the interpreter cannot see; the class of vesquor._native's failures."""

def set_pool_threads(threads: int) -> None:
    """Cap this process's worker pool at `threads` threads, from the call on; raised or lowered at any time."""

def pool_threads() -> int:
    """The most threads that the engine's work uses now, the calling thread included."""
