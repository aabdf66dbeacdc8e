"""Analysers that judge a file's structure: a chat template through jinja2's parser, a Keras
config through its layers, an ONNX graph through its protobuf, Python code through its syntax
tree. Each is a plain function of the file's content (no I/O beyond what it is given) that
returns `Flag`s; the scan pipeline turns them into the report's findings.

A text match elsewhere in vesquor is a candidate; what these analysers return is what the
structure confirms.
"""

from __future__ import annotations

from dataclasses import dataclass

HIGH = "high"
MEDIUM = "medium"
LOW = "low"


@dataclass(frozen=True)
class Flag:
    """One confirmed problem. `rule` is stable and reads ``category:name`` in lower snake
    (``template:dunder_access``); `message` is for people; `member` is the path inside a
    container ("" for the file itself); `offset` is the byte offset where known."""

    rule: str
    severity: str
    message: str
    member: str = ""
    offset: int | None = None
