"""A small reader of Python's marshal format, enough to list what a marshalled code object uses.

Legacy Keras configs store a Lambda layer's function as base64 of `marshal.dumps(code)`. Loading
that with `marshal.loads` builds a live code object from untrusted bytes (and crashes the
interpreter on malformed ones), so this module reads the bytes itself and builds only plain
values: ints, floats, strings, bytes, tuples, lists, dicts as lists of pairs, and `CodeSummary`
for code objects. Nothing here executes or constructs Python code.

Each object starts with a type byte; bit 0x80 asks the reader to remember the object so that a
later `r` + index can refer to it. Example, the tuple ('os', 'os') as marshal writes it:

    a9 02             small tuple (0x29 ')' with 0x80 set), two items; remembered as ref 0
    da 02 6f 73       short ASCII string "os" (0x5a 'Z' with 0x80 set), remembered as ref 1
    72 01 00 00 00    ref 1: "os" again

A code object's fields changed with the interpreter: the layouts of Python 3.11 and later,
3.8 to 3.10, and 3.7 are tried in turn, and the first that reads to the end with fields of the
right types wins. The marshal format records no version, and a Lambda written by one Python
is read here under another.

Bounds: at most `MAX_MARSHAL_BYTES` of input, `MAX_OBJECTS` objects, `MAX_DEPTH` nesting; a
length is checked against the bytes left before anything is allocated.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field
from typing import Any

# Lambda bodies are small; a megabyte of bytecode is far past any real one.
MAX_MARSHAL_BYTES = 4 << 20
# Every object, refs included, counts once; a million is well past a 4 MB input of real code.
MAX_OBJECTS = 1_000_000
# Code objects nest (a lambda inside a lambda, a comprehension): 64 levels is far past real code.
MAX_DEPTH = 64


class MarshalError(ValueError):
    """The bytes are not a marshalled value this reader accepts (truncated, unknown type,
    over a bound)."""


@dataclass
class CodeSummary:
    """What a code object names: its own name, the global and attribute names it loads
    (`co_names`), its local and free variable names, and its constants (nested code objects
    summarised in turn)."""

    name: str = ""
    filename: str = ""
    names: tuple[str, ...] = ()
    variables: tuple[str, ...] = ()
    constants: tuple[Any, ...] = ()
    nested: list[CodeSummary] = field(default_factory=list)

    def all_names(self) -> list[str]:
        """co_names of this code and every nested one, in first-seen order."""
        seen: dict[str, None] = {}
        stack = [self]
        while stack:
            code = stack.pop()
            for name in code.names:
                seen.setdefault(name, None)
            stack.extend(reversed(code.nested))
        return list(seen)

    def all_string_constants(self) -> list[str]:
        seen: dict[str, None] = {}
        stack = [self]
        while stack:
            code = stack.pop()
            for value in _flatten(code.constants):
                if isinstance(value, str):
                    seen.setdefault(value, None)
            stack.extend(reversed(code.nested))
        return list(seen)


def _flatten(values: tuple[Any, ...]) -> list[Any]:
    flat: list[Any] = []
    stack = list(reversed(values))
    while stack:
        value = stack.pop()
        if isinstance(value, (tuple, list)):
            stack.extend(reversed(value))
        else:
            flat.append(value)
    return flat


_NULL = object()

# Field layouts of a code object after the type byte: int32 counts, then objects, in order.
# (label, number of leading int32 fields, names of the object fields, whether an int32
# firstlineno sits between the name fields and the last ones)
_LAYOUTS = [
    ("3.11+", 5, ("code", "consts", "names", "localsplusnames", "localspluskinds", "filename", "name", "qualname"), ("linetable", "exceptiontable")),
    ("3.8-3.10", 6, ("code", "consts", "names", "varnames", "freevars", "cellvars", "filename", "name"), ("linetable",)),
    ("3.7", 5, ("code", "consts", "names", "varnames", "freevars", "cellvars", "filename", "name"), ("lnotab",)),
]


def read_code(data: bytes) -> CodeSummary:
    """Reads one marshalled code object. Raises MarshalError when no known layout reads the
    bytes to their end."""
    if len(data) > MAX_MARSHAL_BYTES:
        raise MarshalError(f"{len(data)} bytes of marshal data, over the {MAX_MARSHAL_BYTES} bound")
    errors = []
    for label, _, _, _ in _LAYOUTS:
        reader = _Reader(data, label)
        try:
            value = reader.read(0)
            if reader.position != len(data):
                raise MarshalError(f"{len(data) - reader.position} bytes after the value")
        except MarshalError as error:
            errors.append(f"{label}: {error}")
            continue
        if not isinstance(value, CodeSummary):
            raise MarshalError(f"the value is a {type(value).__name__}, not a code object")
        return value
    raise MarshalError("; ".join(errors))


class _Reader:
    def __init__(self, data: bytes, layout: str) -> None:
        self.data = data
        self.position = 0
        self.refs: list[Any] = []
        self.objects = 0
        self.layout = next(entry for entry in _LAYOUTS if entry[0] == layout)

    def take(self, count: int) -> bytes:
        if count < 0 or self.position + count > len(self.data):
            raise MarshalError(f"needs {count} bytes at {self.position}, {len(self.data) - self.position} left")
        chunk = self.data[self.position : self.position + count]
        self.position += count
        return chunk

    def int32(self) -> int:
        return struct.unpack("<i", self.take(4))[0]

    def length(self, item_size: int = 1) -> int:
        count = self.int32()
        if count < 0 or count * item_size > len(self.data) - self.position:
            raise MarshalError(f"length {count} at {self.position} is more than the bytes left")
        return count

    def read(self, depth: int) -> Any:
        if depth > MAX_DEPTH:
            raise MarshalError(f"nested deeper than {MAX_DEPTH}")
        self.objects += 1
        if self.objects > MAX_OBJECTS:
            raise MarshalError(f"more than {MAX_OBJECTS} objects")
        code = self.take(1)[0]
        remember = bool(code & 0x80)
        kind = chr(code & 0x7F)
        slot = -1
        if remember:
            slot = len(self.refs)
            self.refs.append(None)
        value = self.read_body(kind, depth)
        if remember:
            self.refs[slot] = value
        return value

    def read_body(self, kind: str, depth: int) -> Any:
        if kind == "0":
            return _NULL
        if kind in "NTFS.":
            return {"N": None, "T": True, "F": False, "S": "StopIteration", ".": "Ellipsis"}[kind]
        if kind == "i":
            return self.int32()
        if kind == "l":
            digits = self.int32()
            count = abs(digits)
            if count * 2 > len(self.data) - self.position:
                raise MarshalError("long integer longer than the bytes left")
            value = 0
            for index in range(count):
                value |= struct.unpack("<H", self.take(2))[0] << (15 * index)
            return -value if digits < 0 else value
        if kind == "g":
            return struct.unpack("<d", self.take(8))[0]
        if kind == "y":
            return complex(*struct.unpack("<dd", self.take(16)))
        if kind == "f":
            return float(self.take(self.take(1)[0]).decode("ascii", "replace") or "nan")
        if kind == "x":
            real = self.take(self.take(1)[0])
            imaginary = self.take(self.take(1)[0])
            return (real.decode("ascii", "replace"), imaginary.decode("ascii", "replace"))
        if kind == "s":
            return self.take(self.length())
        if kind in "tuaA":
            raw = self.take(self.length())
            return raw.decode("utf-8", "surrogatepass") if kind in "tu" else raw.decode("latin-1")
        if kind in "zZ":
            return self.take(self.take(1)[0]).decode("latin-1")
        if kind in "([<>":
            return tuple(self.read(depth + 1) for _ in range(self.length()))
        if kind == ")":
            return tuple(self.read(depth + 1) for _ in range(self.take(1)[0]))
        if kind == "{":
            pairs = []
            while True:
                key = self.read(depth + 1)
                if key is _NULL:
                    return tuple(pairs)
                pairs.append((key, self.read(depth + 1)))
        if kind == ":":
            return tuple(self.read(depth + 1) for _ in range(3))
        if kind == "r":
            index = self.int32()
            if not 0 <= index < len(self.refs):
                raise MarshalError(f"reference {index} to an object not read yet")
            value = self.refs[index]
            if value is None and index == len(self.refs) - 1:
                # A reference to the container being read (only code objects refer to themselves).
                return None
            return value
        if kind == "c":
            return self.read_code(depth)
        raise MarshalError(f"unknown type byte {kind!r} at {self.position - 1}")

    def read_code(self, depth: int) -> CodeSummary:
        _, counts, fields, tail = self.layout
        for _ in range(counts):
            self.int32()
        values: dict[str, Any] = {}
        for name in fields:
            values[name] = self.read(depth + 1)
        self.int32()  # first line number
        for name in tail:
            values[name] = self.read(depth + 1)
        if not isinstance(values["code"], bytes) or not isinstance(values["consts"], tuple):
            raise MarshalError("code object fields of the wrong types")
        names = values["names"]
        variables = values.get("localsplusnames", values.get("varnames"))
        for group in (names, variables):
            if not isinstance(group, tuple) or not all(isinstance(item, str) for item in group):
                raise MarshalError("code object names that are not strings")
        if not isinstance(values["name"], str) or not isinstance(values["filename"], str):
            raise MarshalError("code object name of the wrong type")
        nested = [value for value in values["consts"] if isinstance(value, CodeSummary)]
        constants = tuple(value for value in values["consts"] if not isinstance(value, CodeSummary))
        return CodeSummary(values["name"], values["filename"], names, variables, constants, nested)
