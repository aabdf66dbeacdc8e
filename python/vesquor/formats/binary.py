"""Anything no other format claims: scanned whole for embedded executables, scripts and padding."""

from __future__ import annotations

from vesquor.registry import Format, Recogniser, register_format

NAME = "binary"
#: Asked last: the catch-all claims every file.
CATCH_ALL_PRIORITY = 1000

register_format(
    Format(
        NAME,
        "opaque binary",
        (Recogniser(CATCH_ALL_PRIORITY, lambda s: True),),
        ("model_integrity", "executables"),
        detected_by="anything else",
    )
)
