"""GGUF: a self-describing container of metadata and tensors, read by the native layout reader of
vesquor._formats (the engine reads no GGUF structure). The reader records every structural problem
(a rule and a message), where the tensor data starts, which is the region the GGUF safety check
reads, the chat templates and the model's architecture and name.

Layout, little-endian (version 1 uses 32-bit counts and lengths where later ones use 64):

    "GGUF"  u32 version  u64 tensor_count  u64 kv_count
    kv_count x { string key, u32 value_type, value }       string = u64 length + bytes
    tensor_count x { string name, u32 n_dims, u64 dims[n_dims], u32 ggml_type, u64 offset }
    padding to `general.alignment` (default 32), then the tensor data; offsets count from there.

The file's first bytes are fed to the reader in pieces of LAYOUT_CHUNK bytes through positioned
reads until it has read the tensor table, so the memory taken is one piece plus what the reader
keeps (bounded whatever the table's size: see the reader's limits). Each rule's list of findings is
capped, with one line saying how many more there are; an element count that overflows 64 bits is
a tensor:too_large finding.
"""

from __future__ import annotations

from dataclasses import dataclass, field

from vesquor import _formats, engine_rules
from vesquor.formats.common import ReadAt
from vesquor.registry import HIGH, MEDIUM, Format, Recogniser, Validator, register_format, register_validator

NAME = "gguf"
GGUF_MAGIC = engine_rules.GGUF_MAGIC

# ggml tensor types: (elements per block, bytes per block), read from the native reader's own table
# (a test pins it to the gguf package's).
GGML_BLOCKS = _formats.ggml_block_sizes()

# One positioned read: large enough that the feed loop's overhead is nothing, small enough to
# be nothing beside the reader's own tables.
LAYOUT_CHUNK = 1 << 20

# The byte offset of the problems whose place is fixed by the format; the others carry none.
_FIXED_OFFSETS = {"format:bad_magic": 0, "format:unsupported_version": 4}


@dataclass
class GgufLayout:
    #: (rule, message) pairs: every structural problem found, in file order, then one line per
    #: rule whose list was capped.
    problems: list[tuple[str, str]] = field(default_factory=list)
    #: (rule, count) of the findings beyond each rule's listing cap.
    omitted: list[tuple[str, int]] = field(default_factory=list)
    version: int | None = None
    tensor_count: int | None = None
    metadata_count: int | None = None
    alignment: int = 32
    #: Where the tensor data starts, or None when the structure could not be read that far.
    data_start: int | None = None
    #: (key, template) of each chat template in the metadata, kept for the template checks.
    chat_templates: list[tuple[str, str]] = field(default_factory=list)
    architecture: str | None = None
    name: str | None = None

    def offset_of(self, rule: str) -> int | None:
        return _FIXED_OFFSETS.get(rule)

    def result(self) -> dict:
        return {
            "is_valid": not self.problems,
            "version": self.version,
            "tensor_count": self.tensor_count,
            "metadata_count": self.metadata_count,
            "alignment": self.alignment,
            "data_offset": self.data_start,
            "architecture": self.architecture,
            "name": self.name,
            "warnings": [message for _, message in self.problems],
        }


def read_gguf_layout(read_at: ReadAt, size: int) -> GgufLayout:
    """The structure of a GGUF file and its problems. Reading stops at the first problem that
    leaves the rest unreadable (a wrong magic, a length past the end); others are collected."""
    reader = _formats.GgufReader(size)
    offset = 0
    while not reader.done and offset < size:
        piece = read_at(offset, min(LAYOUT_CHUNK, size - offset))
        if not piece:
            break  # the file ended early: finish() reports the item being read as truncated
        reader.feed(piece)
        offset += len(piece)
    found = reader.finish()
    return GgufLayout(
        problems=list(found["findings"]),
        omitted=list(found["omitted"]),
        version=found["version"],
        tensor_count=found["tensor_count"],
        metadata_count=found["metadata_count"],
        alignment=found["alignment"],
        data_start=found["data_start"],
        chat_templates=list(found["chat_templates"]),
        architecture=found["architecture"],
        name=found["name"],
    )


def gguf_data_region(layout: GgufLayout, size: int) -> tuple[int, int]:
    start = 0 if layout.data_start is None else layout.data_start
    return start, size - start


def _make_driver(ctx):  # type: ignore[no-untyped-def]
    from vesquor.drivers import GgufDriver

    return GgufDriver(ctx.layout(NAME), ctx.size)


register_validator(
    Validator(
        NAME,
        "GGUF container: magic, version, metadata, tensor table and offsets",
        _make_driver,
        format_of=NAME,
        severities={"format": HIGH, "metadata": MEDIUM, "tensor": HIGH},
        rank=0,
    )
)

# The magic claims a file whatever its name ("tokenizer.json" starting with GGUF is GGUF), but a
# ".safetensors" name is asked first.
register_format(
    Format(
        NAME,
        "GGUF model",
        (Recogniser(20, lambda s: s.suffix == ".gguf" or s.head.startswith(GGUF_MAGIC)),),
        (NAME, "chat_template", "gguf_safety", "model_integrity", "executables"),
        detected_by="`.gguf`, or the magic `GGUF`",
        layout=read_gguf_layout,
        # The GGUF safety catalogue looks for URLs and shell words, which the metadata holds
        # legitimately ("general.url"); the tensor data does not.
        data_region=gguf_data_region,
        data_only=frozenset({"gguf_safety"}),
    )
)
