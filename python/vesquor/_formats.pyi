"""Native parts of vesquor beyond the scanning engine's validators: the worker pool's cap and the container layout readers."""

from typing import Any, final

__version__: str

class PanicException(BaseException):
    """Raised when native code fails in a way the interpreter cannot see; the class of vesquor._native's failures."""

def set_pool_threads(threads: int) -> None:
    """Cap this process's worker pool at `threads` threads, from the call on; raised or lowered at any time."""

def pool_threads() -> int:
    """The most threads that the engine's work uses now, the calling thread included."""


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

def check_safetensors_layout(header_json: bytes, file_size: int) -> dict[str, Any]:
    """findings [(rule, message)], omitted [(rule, count)], tensor_count; ValueError when the header is not a JSON object."""
