"""Keras models: a `.keras` zip archive (metadata.json, config.json, model.weights.h5) and a legacy
HDF5 file (`.h5`, `.hdf5`, `.keras` of Keras 2), whose `model_config` attribute holds the same
JSON. Loading rebuilds every object the config names, so the `keras` check walks it
(vesquor.analysis.keras): Lambda layers carrying marshalled bytecode or a module function,
objects from modules outside Keras (imports, judged as a pickle's are), TensorFlow operations
that touch files. Nested models are walked with the rest of the config.

The archive is a container: its members (the weights file among them) are scanned as files of
their own, and the archive check reports what makes it hostile to extract.
"""

from __future__ import annotations

import io
import json
import os
import subprocess
import sys
import tempfile
import zipfile
from dataclasses import replace
from typing import Any

from vesquor.drivers.analysis import ReadingDriver, findings_of, not_applicable
from vesquor.formats.archive import _SourceFile, looks_like_zip, members, open_member, read_zip_layout
from vesquor.sources import ScanError
from vesquor.registry import HIGH, DriverContext, Format, Recogniser, Sniff, Validator, register_format, register_validator

NAME = "keras"
H5 = "keras_h5"
ENGINE = "vesquor.analysis.keras"

HDF5_MAGIC = b"\x89HDF\r\n\x1a\n"
# An HDF5 file may start with a user block of 512 bytes or a power of two above; the signature
# then sits at that offset. Those within the first bytes recognition sees are looked at.
_HDF5_OFFSETS = (0, 512, 1024, 2048)
# The first member Keras writes into a `.keras` archive.
_KERAS_FIRST_MEMBERS = (b"metadata.json", b"config.json")


def looks_like_hdf5(head: bytes) -> bool:
    return any(head[at:at + len(HDF5_MAGIC)] == HDF5_MAGIC for at in _HDF5_OFFSETS)


def looks_like_keras_archive(sniff: Sniff) -> bool:
    """A zip called `.keras`, or a zip whose first member is the metadata or config Keras writes
    first."""
    if not looks_like_zip(sniff.head):
        return False
    if sniff.suffix == ".keras":
        return True
    if len(sniff.head) < 30 or not sniff.head.startswith(b"PK\x03\x04"):
        return False
    length = int.from_bytes(sniff.head[26:28], "little")
    return sniff.head[30:30 + length] in _KERAS_FIRST_MEMBERS


def _member_reader(ctx: DriverContext) -> Any:
    """(`read(name) -> bytes | None`, member names): `read` gives at most MAX_CONFIG_BYTES + 1 bytes of a member (one more
    than the analyser's bound, so that it reports the member as too large), None when absent or
    not readable."""
    from vesquor.analysis.keras import MAX_CONFIG_BYTES

    layout = ctx.layout(ctx.kind)
    entries = {info.filename: info for info in layout.entries if info.filename not in layout.skipped}

    def read(name: str) -> bytes | None:
        info = entries.get(name)
        if info is None:
            return None
        try:
            with zipfile.ZipFile(io.BufferedReader(_SourceFile(ctx.read_at, ctx.size), 1 << 16)) as archive, archive.open(info) as member:
                return member.read(MAX_CONFIG_BYTES + 1)
        except (zipfile.BadZipFile, EOFError, OSError, ValueError, NotImplementedError):
            return None

    return read, list(entries)


def _judge_archive(ctx: DriverContext) -> Any:
    def judge() -> tuple[list[Any], dict[str, Any]]:
        from vesquor.analysis.keras import analyse_keras_archive

        read, names = _member_reader(ctx)
        return findings_of(NAME, analyse_keras_archive(read, names)), {"judged": True, "container": "zip"}

    return judge


# The HDF5 library is C code that was not written for hostile files: a crafted file can crash or
# hang it. It reads each file in a child process, so that a crash or a hang is this file's error
# and not the end of the scan; a file not on the local disk is copied to a temporary file first,
# up to this size (past it, the file is read in this process).
H5_CHILD_SPOOL_LIMIT = 1 << 30
H5_CHILD_TIMEOUT = 300
_H5_CHILD = """
import json, sys
from vesquor.analysis.keras import analyse_h5
flags = analyse_h5(sys.argv[1])
print(json.dumps([[f.rule, f.severity, f.message, f.member, f.offset] for f in flags]))
"""


def _h5_flags_in_child(path: str) -> list[Any]:
    from vesquor.analysis import Flag

    try:
        run = subprocess.run([sys.executable, "-c", _H5_CHILD, path], capture_output=True, text=True, timeout=H5_CHILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise ScanError(f"the HDF5 library did not finish reading the file in {H5_CHILD_TIMEOUT} s") from None
    if run.returncode != 0:
        last = (run.stderr.strip().splitlines() or [""])[-1]
        how = f"was killed by signal {-run.returncode} while reading the file" if run.returncode < 0 else f"could not read the file ({last})"
        raise ScanError(f"the HDF5 library {how}")
    return [Flag(*row) for row in json.loads(run.stdout)]


def _h5_flags(ctx: DriverContext) -> list[Any]:
    if ctx.folder is not None and ctx.name and os.path.isfile(ctx.name):
        return _h5_flags_in_child(ctx.name)
    if ctx.size <= H5_CHILD_SPOOL_LIMIT:
        with tempfile.NamedTemporaryFile(suffix=".h5") as spooled:
            for at in range(0, ctx.size, 1 << 24):
                spooled.write(ctx.read_at(at, min(1 << 24, ctx.size - at)))
            spooled.flush()
            return _h5_flags_in_child(spooled.name)
    from vesquor.analysis.keras import analyse_h5

    return analyse_h5(io.BufferedReader(_SourceFile(ctx.read_at, ctx.size), 1 << 16))


def _judge_h5(ctx: DriverContext) -> Any:
    def judge() -> tuple[list[Any], dict[str, Any]]:
        flags = _h5_flags(ctx)
        # The flag's "member" is the HDF5 attribute read; it is said in the message, since the file
        # is not a container whose members are scanned.
        flags = [replace(flag, member="", message=f"attribute {flag.member}: {flag.message}") if flag.member else flag for flag in flags]
        return findings_of(NAME, flags), {"judged": True, "container": "hdf5"}

    return judge


def make_driver(ctx: DriverContext) -> Any:
    if ctx.kind == NAME:
        return ReadingDriver(NAME, ENGINE, _judge_archive(ctx))
    if ctx.kind == H5:
        return ReadingDriver(NAME, ENGINE, _judge_h5(ctx))
    return not_applicable(NAME, ENGINE, ctx.kind)


register_validator(
    Validator(
        NAME,
        "Keras model configs (.keras archives, HDF5 model_config): Lambda layers, custom objects from modules outside Keras, file-touching TensorFlow ops",
        make_driver,
        severities={"keras": HIGH},
        rank=7,
    )
)

register_format(
    Format(
        NAME,
        "Keras model archive",
        # After the PyTorch zip (33), before any other zip (36).
        (Recogniser(34, looks_like_keras_archive),),
        ("archive", NAME, "model_integrity", "executables"),
        detected_by="a zip called `.keras`, or one whose first member is `metadata.json` or `config.json`",
        layout=read_zip_layout,
        members=members,
        open_member=open_member,
    )
)

register_format(
    Format(
        H5,
        "HDF5 file (legacy Keras model or weights)",
        (Recogniser(25, lambda s: looks_like_hdf5(s.head)),),
        (NAME, "model_integrity", "executables"),
        detected_by="the HDF5 signature `\\x89HDF\\r\\n\\x1a\\n`",
    )
)
