"""What kind of file a path holds, decided from its name and its first bytes together.

A kind is the name of a registered format (vesquor.registry); the formats' recognisers are asked in
priority order. The name wins where it makes a claim about the format: a file called
``model.safetensors`` is validated as SafeTensors even when its first bytes say otherwise, so a
forged or broken header is reported as that format's malformation instead of the file being
scanned as something harmless. Content wins where the name says nothing: ``pytorch_model.bin``
holding a valid SafeTensors header is a SafeTensors file, and anything starting with the bytes
``GGUF`` is GGUF.

    >>> detect_kind("weights.bin", b"GGUF\\x03\\x00\\x00\\x00")
    'gguf'
"""

from __future__ import annotations

from typing import Any

from vesquor import registry
from vesquor.engine_rules import GGUF_MAGIC, SAFETENSORS_MAX_HEADER
from vesquor.formats.config import CONFIG_SUFFIXES, looks_like_json
from vesquor.formats.safetensors import looks_like_safetensors
from vesquor.formats.source import SOURCE_SUFFIXES
from vesquor.formats.tokenizer_config import TOKENIZER_CONFIG_NAMES
from vesquor.formats.tokenizer_vocab import TOKENIZER_VOCAB_NAMES

SAFETENSORS = "safetensors"
GGUF = "gguf"
TOKENIZER_VOCAB = "tokenizer_vocab"
TOKENIZER_CONFIG = "tokenizer_config"
CHAT_TEMPLATE = "chat_template"
CONFIG = "config"
SOURCE = "source"
BINARY = "binary"

#: How many leading bytes `detect_kind` needs to decide.
SNIFF_BYTES = 4096


def kinds() -> tuple[str, ...]:
    """Every kind, in the order the policy table lists them (registration order)."""
    return tuple(registry.formats())


def descriptions() -> dict[str, str]:
    """What each kind is, in a few words, for help texts and reports."""
    return {name: fmt.description for name, fmt in registry.formats().items()}


def __getattr__(name: str) -> Any:
    # KINDS and DESCRIPTIONS follow the registry, so a format registered later is listed too.
    if name == "KINDS":
        return kinds()
    if name == "DESCRIPTIONS":
        return descriptions()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def detect_kind(name: str, head: bytes, size: int | None = None) -> str:
    """The kind of a file called `name` (a path or a base name) whose first bytes are `head`
    (at least the first SNIFF_BYTES, or the whole file when shorter) and whose size is `size`
    (len(head) when not given)."""
    return registry.recognise(registry.Sniff.of(name, head, size))


__all__ = [
    "SAFETENSORS", "GGUF", "TOKENIZER_VOCAB", "TOKENIZER_CONFIG", "CHAT_TEMPLATE", "CONFIG", "SOURCE", "BINARY",
    "KINDS", "DESCRIPTIONS", "SNIFF_BYTES", "detect_kind", "kinds", "descriptions",
    "looks_like_safetensors", "looks_like_json", "GGUF_MAGIC", "SAFETENSORS_MAX_HEADER",
    "TOKENIZER_VOCAB_NAMES", "TOKENIZER_CONFIG_NAMES", "SOURCE_SUFFIXES", "CONFIG_SUFFIXES",
]
