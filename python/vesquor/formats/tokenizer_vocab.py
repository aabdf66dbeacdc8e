"""Tokenizer vocabularies: large files full of subword fragments, recognised by the names tokenizer
libraries write or by their layout (a JSON map of token to id under another name, one token a
line, SentencePiece protobuf, tiktoken ranks, merges: analysis.config_structure.vocabulary_layout).
Fragments such as "curl" or "bash" are ordinary there, so the tokenizer-hygiene check searches
only its compound patterns (the "vocab_heavy" mode, its default)."""

from __future__ import annotations

from vesquor.analysis.config_structure import vocabulary_layout
from vesquor.registry import Format, Recogniser, register_format

NAME = "tokenizer_vocab"
_ORDER = ["tokenizer.json", "vocab.json", "merges.txt"]
TOKENIZER_VOCAB_NAMES = frozenset(_ORDER)
# By layout: after the tokenizer configurations (50), whose added tokens map tokens to ids too,
# and ahead of the sources (60) and configs (70). A map of words to words (a spelling table) is
# no vocabulary: it stays a config.
BY_LAYOUT_PRIORITY = 55


def _vocabulary_layout(s) -> bool:  # type: ignore[no-untyped-def]
    return vocabulary_layout(s.base, s.head, s.size) not in (None, "word_map")


register_format(
    Format(
        NAME,
        "tokenizer vocabulary",
        (Recogniser(40, lambda s: s.base in TOKENIZER_VOCAB_NAMES), Recogniser(BY_LAYOUT_PRIORITY, _vocabulary_layout)),
        ("tokenizer_hygiene", "executables"),
        detected_by=", ".join(f"`{n}`" for n in _ORDER) + ", or a vocabulary's layout",
    )
)
