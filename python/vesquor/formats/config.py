"""Configuration files and tool schemas: JSON, YAML, TOML and INI-like names, or JSON content under
any name that no other format claims."""

from __future__ import annotations

from vesquor.registry import Format, Recogniser, register_format

NAME = "config"
_ORDER = [".json", ".jsonl", ".yaml", ".yml", ".toml", ".cfg", ".ini", ".conf"]
CONFIG_SUFFIXES = frozenset(_ORDER)


def looks_like_json(head: bytes) -> bool:
    text = head.removeprefix(b"\xef\xbb\xbf").lstrip(b" \t\r\n")
    return text[:1] in (b"{", b"[") and b"\x00" not in head


register_format(
    Format(
        NAME,
        "JSON/YAML/TOML configuration or tool schema",
        # Text only, as for sources: NUL bytes in the first bytes mean a binary under a text name.
        (Recogniser(70, lambda s: (s.suffix in CONFIG_SUFFIXES and b"\x00" not in s.head) or looks_like_json(s.head)),),
        ("tool_calling", "behavior_analysis", "chat_template", "executables"),
        detected_by=", ".join(f"`{n}`" for n in _ORDER) + ", or JSON content",
    )
)
