"""Tokenizer vocabularies: large files full of subword fragments, recognised by the names tokenizer
libraries write. Fragments such as "curl" or "bash" are ordinary there, so the tokenizer-hygiene
check searches only its compound patterns (the "vocab_heavy" mode, its default)."""

from __future__ import annotations

from vesquor.registry import Format, Recogniser, register_format

NAME = "tokenizer_vocab"
TOKENIZER_VOCAB_NAMES = frozenset({"tokenizer.json", "vocab.json", "merges.txt"})

register_format(
    Format(
        NAME,
        "tokenizer vocabulary",
        (Recogniser(40, lambda s: s.base in TOKENIZER_VOCAB_NAMES),),
        ("tokenizer_hygiene",),
        detected_by=", ".join(f"`{n}`" for n in sorted(TOKENIZER_VOCAB_NAMES, key=["tokenizer.json", "vocab.json", "merges.txt"].index)),
    )
)
