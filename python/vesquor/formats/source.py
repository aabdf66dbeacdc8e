"""Python and shell source shipped with a model (remote code, install scripts)."""

from __future__ import annotations

from vesquor.registry import Format, Recogniser, register_format

NAME = "source"
SOURCE_SUFFIXES = frozenset({".py", ".pyw", ".pyi", ".ipynb", ".sh", ".bash", ".zsh", ".ksh", ".ps1", ".bat", ".cmd"})

register_format(
    Format(
        NAME,
        "Python or shell source",
        # Text only: a file called "x.py", or one whose first line is "#!", that holds NUL bytes is
        # not source whatever its name says (a checkpoint that starts with "#!" and then holds an
        # ELF and a PE is judged as the binary it is).
        (Recogniser(60, lambda s: (s.suffix in SOURCE_SUFFIXES or s.head.startswith(b"#!")) and b"\x00" not in s.head),),
        ("supply_chain", "executables"),
        detected_by="`.py`, `.ipynb`, `.sh`, `.bash`, `.zsh`, `.ps1`, `.bat` ..., or a `#!` first line",
    )
)
