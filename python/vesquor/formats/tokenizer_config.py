"""Tokenizer configuration and added tokens: small files that hold the special tokens and chat
templates, where a single shell word or an instruction is already suspect ("strict" mode)."""

from __future__ import annotations

from vesquor.registry import Format, Recogniser, register_format

NAME = "tokenizer_config"
_ORDER = ["added_tokens.json", "tokenizer_config.json", "special_tokens_map.json"]
TOKENIZER_CONFIG_NAMES = frozenset(_ORDER)

register_format(
    Format(
        NAME,
        "tokenizer configuration or added tokens",
        (Recogniser(50, lambda s: s.base in TOKENIZER_CONFIG_NAMES),),
        ("tokenizer_hygiene", "behavior_analysis", "chat_template", "executables"),
        detected_by=", ".join(f"`{n}`" for n in _ORDER),
        modes={"tokenizer_hygiene": "strict"},
    )
)
