"""What the layout readers share: positioned reads, and the error of a file that ends early."""

from __future__ import annotations

from vesquor.registry import ReadAt

__all__ = ["ReadAt", "Truncated"]


class Truncated(Exception):
    """The file ended where the format needs more bytes."""
