"""NumPy `.npy` files: the magic "\\x93NUMPY", a version, a header length, a header that is the text
of a Python dict (descr, fortran_order, shape), then the array. An array whose dtype holds Python
objects is a pickle after the header, and that pickle is analysed; a numeric array is raw bytes
and only searched for embedded executables.

    \\x93NUMPY \\x01\\x00 \\x76\\x00 {'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }   ...data
"""

from __future__ import annotations

import ast
import io
import struct
import tokenize
from dataclasses import dataclass, field
from typing import Any

from vesquor.formats.common import ReadAt
from vesquor.registry import Format, Recogniser, register_format

NPY_MAGIC = b"\x93NUMPY"
#: NumPy itself refuses headers above 10000 bytes unless asked to allow them; a header this long
#: is a finding, not something to parse.
NPY_MAX_HEADER = 1 << 16


@dataclass
class NpyLayout:
    data_offset: int = 0
    header: dict[str, Any] = field(default_factory=dict)
    objects: bool = False
    problems: list[tuple[str, str]] = field(default_factory=list)


def _holds_objects(descr: Any) -> bool:
    """Whether a dtype description has an object field anywhere ('O', or a record with one)."""
    if isinstance(descr, str):
        return descr.lstrip("<>|=").startswith("O")
    if isinstance(descr, (list, tuple)):
        return any(_holds_objects(item) for item in descr)
    return False


def read_npy_layout(read_at: ReadAt, size: int) -> NpyLayout:
    """The header of a .npy file; a header that cannot be read is a problem in the layout, and the
    rest of the file is then analysed as a pickle (the safe reading of a file that hides its dtype)."""
    layout = NpyLayout()
    head = read_at(0, 12)
    if len(head) < 10 or not head.startswith(NPY_MAGIC):
        layout.problems.append(("format:npy_header", "not a NumPy header"))
        return layout
    major = head[6]
    if major == 1:
        (length,), start = struct.unpack("<H", head[8:10]), 10
    elif len(head) >= 12:
        (length,), start = struct.unpack("<I", head[8:12]), 12
    else:
        length, start = 0, 12
    layout.data_offset = min(size, start + length)
    if length > NPY_MAX_HEADER:
        layout.problems.append(("format:npy_header", f"header of {length} bytes"))
        layout.objects = True
        return layout
    text = read_at(start, length).decode("latin-1")
    try:
        header = ast.literal_eval(text.strip())
    except (ValueError, SyntaxError, MemoryError, RecursionError):
        header = _python2_header(text) if major <= 2 else None
    if not isinstance(header, dict) or "descr" not in header:
        layout.problems.append(("format:npy_header", "the header is not a dict with a descr"))
        layout.objects = True
        return layout
    layout.header = {key: header[key] for key in ("descr", "fortran_order", "shape") if key in header}
    layout.objects = _holds_objects(header["descr"])
    return layout


def _python2_header(text: str) -> Any:
    """The header of a version 1 or 2 file written by Python 2, whose shapes may hold long integers
    (`(2L,)`): NumPy drops the `L` after a number before reading it, and so is it read here."""
    try:
        kept, after_number = [], False
        for token in tokenize.generate_tokens(io.StringIO(text.strip()).readline):
            if not (after_number and token.type == tokenize.NAME and token.string in ("L", "l")):
                kept.append((token.type, token.string))
            after_number = token.type == tokenize.NUMBER
        return ast.literal_eval(tokenize.untokenize(kept))
    except (ValueError, SyntaxError, MemoryError, RecursionError, tokenize.TokenError):
        return None


def data_region(layout: NpyLayout, size: int) -> tuple[int, int]:
    # Only an object array has a pickle to analyse; a numeric one gives the pickle check nothing.
    return (layout.data_offset, size - layout.data_offset) if layout.objects else (size, 0)


register_format(
    Format(
        "npy",
        "NumPy array",
        (Recogniser(15, lambda s: s.head.startswith(NPY_MAGIC)),),
        ("pickle", "model_integrity", "executables"),
        detected_by="the magic `\\x93NUMPY`",
        layout=read_npy_layout,
        data_region=data_region,
        data_only=frozenset({"pickle"}),
    )
)
