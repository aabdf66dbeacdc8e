"""Tokenizer vocabularies: large files full of subword fragments, recognised by the names tokenizer
libraries write. Fragments such as "curl" or "bash" are ordinary there, so the tokenizer-hygiene
check searches only its compound patterns (the "vocab_heavy" mode, its default)."""

from __future__ import annotations

from vesquor.registry import Format, Recogniser, register_format

NAME = "tokenizer_vocab"
_ORDER = ["tokenizer.json", "vocab.json", "merges.txt"]
TOKENIZER_VOCAB_NAMES = frozenset(_ORDER)

register_format(
    Format(
        NAME,
        "tokenizer vocabulary",
        (Recogniser(40, lambda s: s.base in TOKENIZER_VOCAB_NAMES),),
        ("tokenizer_hygiene",),
        detected_by=", ".join(f"`{n}`" for n in _ORDER),
    )
)
