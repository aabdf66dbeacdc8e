"""Pickle streams: plain pickle files (by name, or by a protocol 2 to 5 header), and the legacy
PyTorch file, which is five pickles in a row (a magic number, the protocol version, system
information, the state, the storage keys) followed by the raw bytes of each storage.

A pickle is judged by its opcodes (vesquor.drivers.pickle); the whole file is also searched for
embedded executables and scripts.
"""

from __future__ import annotations

from vesquor.registry import Format, Recogniser, Sniff, register_format

NAME = "pickle"

PICKLE_SUFFIXES = frozenset({".pkl", ".pickle", ".dill", ".sav", ".joblib", ".pck", ".pcl"})

#: PROTO 2..5: the first bytes of every binary pickle since protocol 2. Protocols 0 and 1 have no
#: header (protocol 0 is text) and are recognised by name only, so text files are never claimed.
PICKLE_PROTOCOLS = range(2, 6)

#: The legacy PyTorch file starts with a protocol 2 pickle of one long integer, its magic number:
#: PROTO 2, LONG1 of 10 bytes, 0x1950a86a20f9469cfc6c little-endian.
LEGACY_TORCH_HEAD = b"\x80\x02\x8a\x0a" + (0x1950A86A20F9469CFC6C).to_bytes(10, "little")
#: Magic number, protocol version, system information, state, storage keys.
LEGACY_TORCH_PICKLES = 5


def looks_like_pickle(head: bytes) -> bool:
    return len(head) >= 3 and head[0] == 0x80 and head[1] in PICKLE_PROTOCOLS


def _opcodes_decode(head: bytes, opcodes: int) -> bool:
    """Whether the first `opcodes` opcodes of `head` (or all up to a STOP) are what the unpickler
    could run from an empty stack: each decodes, arguments and all, and finds on the stack the
    items and the MARK it takes (pickletools' own table says which). Text decodes as opcodes
    often enough ("thi" is TUPLE, BINGET, SETITEM); it rarely keeps a stack."""
    import io
    import pickletools

    mark, slice_ = pickletools.markobject, pickletools.stackslice
    depth, marks = 0, []
    try:
        for count, (opcode, _, _) in enumerate(pickletools.genops(io.BytesIO(head)), 1):
            below = [item for item in opcode.stack_before if item is not mark and item is not slice_]
            if mark in opcode.stack_before:
                if not marks:
                    return False
                depth = marks.pop()
            if depth < len(below):
                return False
            depth -= len(below)
            if mark in opcode.stack_after:
                marks.append(depth)
            else:
                depth += len(opcode.stack_after)
            if opcode.name == "STOP" or count >= opcodes:
                return True
    except (ValueError, EOFError, UnicodeDecodeError, OverflowError):
        return False
    return False


def could_begin_a_pickle(head: bytes) -> bool:
    """Whether `head` can be the start of a pickle of any protocol: a protocol 2 to 5 header, or a
    first opcode with the argument it needs (a quoted STRING, a GLOBAL's two lines, the digits of
    INT). A file named like a pickle that fails this is something else with the same suffix
    (`.sav` is also IDL's and SPSS's): the unpickler would stop at its first byte, before running
    anything."""
    return looks_like_pickle(head) or _opcodes_decode(head, 1)


def reads_as_old_pickle(head: bytes, opcodes: int = 3) -> bool:
    """Whether `head` is a protocol 0 or 1 pickle as far as its first `opcodes` opcodes go: for
    bytes that hold a pickle without saying so, such as the decompressed member of a compressed
    file named `weights.bin`, where there is no name to go by."""
    return not looks_like_pickle(head) and _opcodes_decode(head, opcodes)


def _compressed(head: bytes) -> bool:
    from vesquor.formats.joblib import compression_of

    return compression_of(head) is not None


def _pickle_by_name(sniff: Sniff) -> bool:
    # A compressed joblib file has its own format (vesquor.formats.joblib).
    return sniff.suffix in PICKLE_SUFFIXES and could_begin_a_pickle(sniff.head) and not _compressed(sniff.head)


register_format(
    Format(
        "torch_legacy",
        "PyTorch file (legacy format)",
        (Recogniser(32, lambda s: s.head.startswith(LEGACY_TORCH_HEAD)),),
        ("pickle", "model_integrity", "executables"),
        detected_by="a pickle of the legacy PyTorch magic number",
        modes={"pickle": f"{LEGACY_TORCH_PICKLES} pickles"},
    )
)

register_format(
    Format(
        NAME,
        "Python pickle",
        (Recogniser(38, _pickle_by_name), Recogniser(45, lambda s: looks_like_pickle(s.head))),
        ("pickle", "model_integrity", "executables"),
        detected_by="`.pkl`, `.pickle`, `.dill`, `.sav`, `.joblib`... when the first bytes can begin a pickle, or a protocol 2 to 5 header",
    )
)
