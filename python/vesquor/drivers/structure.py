"""Threat validators that read what a file's structure says, not every word of it.

The engine's text catalogues find words; in a structured file most words are harmless where they
stand. A modelling file calls `model.eval()` and `re.compile(...)`; a config names a key
"format"; a tokenizer configuration lists tokens. So, for the files whose structure can be read:

    supply_chain      on Python source: the engine's labels are candidates, and the syntax tree
                      says what the code calls (analysis.python_source.confirm_supply_chain);
                      what it does not confirm is listed as unconfirmed and does not count
    tool_calling      on a config: the texts of its tool and function definitions only
                      (config_structure.tool_schemas), joined one a line and fed to the engine
    behavior_analysis on a config: the text a model is given or speaks (model_texts)
    tokenizer_hygiene on a tokenizer configuration: the document without its chat templates,
                      which the template check reads (analysis.chat_template)

A config is read as JSON, or by its suffix as YAML (`.yaml`, `.yml`: plain data only, and none
with aliases, which can make a small document a large walk) or TOML. A file whose structure
cannot be read (Python that does not parse, a shell script, INI, a config that does not decode, a
file larger than `STRUCTURE_LIMIT`) is judged on its words as before.

The driver keeps the file's bytes (up to the limit) while it feeds nothing, and decides in
`finish`: the structured texts, or the bytes themselves, go to the engine then.
"""

from __future__ import annotations

import functools
import json
import posixpath
from typing import Any, Callable

from vesquor.analysis import config_structure, python_source
from vesquor.drivers.gguf_safety import make_gguf_safety
from vesquor.drivers.threats import THREATS, ThreatDriver
from vesquor.report import Finding, ValidatorResult

# Files larger than this are judged on their words: real configs and modelling files are far
# smaller (the largest in the corpus is under 1 MiB), and the bytes are held until the end.
STRUCTURE_LIMIT = 16 << 20

PYTHON_SUFFIXES = (".py", ".pyw", ".pyi")


def _suffix(name: str) -> str:
    return posixpath.splitext(name.replace("\\", "/").lower())[1]


def is_python(name: str, head: bytes) -> bool:
    """Whether a source is Python: by its suffix, or by a first line that runs python."""
    if _suffix(name) in PYTHON_SUFFIXES:
        return True
    first = head.split(b"\n", 1)[0]
    return first.startswith(b"#!") and b"python" in first


def decode_json(data: bytes) -> Any:
    """The decoded document, or None for bytes that are not JSON."""
    return config_structure.load_json(data)


YAML_SUFFIXES = (".yaml", ".yml")
TOML_SUFFIXES = (".toml",)


def decode_config(data: bytes, name: str) -> Any:
    """A config's document: JSON whatever its name, else YAML or TOML by the file's suffix; None
    when it is none of these or does not decode."""
    doc = decode_json(data)
    if doc is not None:
        return doc
    suffix = _suffix(name)
    if suffix in YAML_SUFFIXES:
        return _decode_yaml(data)
    if suffix in TOML_SUFFIXES:
        import tomllib

        try:
            return tomllib.loads(data.decode("utf-8-sig"))
        except (UnicodeDecodeError, tomllib.TOMLDecodeError, RecursionError):
            return None
    return None


@functools.cache
def _plain_yaml_loader() -> Any:
    """The safe loader, with a document's own tags (`!function utils.f`, as evaluation task files
    write them) read as the plain value they tag; the language tags (`!!python/object`) stay
    refused, so such a file is read by its words."""
    import yaml

    class PlainLoader(getattr(yaml, "CSafeLoader", yaml.SafeLoader)):  # type: ignore[misc]
        pass

    def plain(loader: Any, suffix: str, node: Any) -> Any:
        if isinstance(node, yaml.ScalarNode):
            return loader.construct_scalar(node)
        if isinstance(node, yaml.SequenceNode):
            return loader.construct_sequence(node)
        return loader.construct_mapping(node)

    PlainLoader.add_multi_constructor("!", plain)
    return PlainLoader


def _decode_yaml(data: bytes) -> Any:
    """The documents of a YAML file (one, or a list of several) as plain data, by the safe loader;
    None when it does not parse or uses aliases (a document of a few lines can name the same node
    a billion times over, and the structure readers walk every path)."""
    try:
        import yaml
    except ImportError:
        return None
    loader = _plain_yaml_loader()
    try:
        if any(isinstance(event, yaml.AliasEvent) for event in yaml.parse(data, Loader=loader)):
            return None
        docs = list(yaml.load_all(data, Loader=loader))
    except (yaml.YAMLError, UnicodeDecodeError, RecursionError, ValueError, TypeError):
        return None
    return docs[0] if len(docs) == 1 else docs


def _joined(texts: list[str]) -> bytes:
    return "\n".join(texts).encode("utf-8", "replace")


class StructuredThreatDriver:
    """A threat validator fed what `texts(data)` makes of the whole file, or the file's bytes
    when it returns None. Past `STRUCTURE_LIMIT` bytes it streams the bytes as ThreatDriver does."""

    def __init__(self, name: str, pattern_groups: int, offset: int, length: int, mode: str | None,
                 texts: Callable[[bytes], list[str] | None]):
        self.name, self.offset, self.length = name, offset, length
        self.engine = THREATS[name][0]
        self.make = lambda: ThreatDriver(name, pattern_groups, offset, length, mode)
        self.texts = texts
        self.held: list[bytes] | None = [] if length <= STRUCTURE_LIMIT else None
        self.streamed = self.make() if self.held is None else None
        self.structured = False

    def feed(self, piece: bytes) -> None:
        if self.held is not None:
            self.held.append(piece)
        else:
            self.streamed.feed(piece)

    def _engine_result(self) -> ValidatorResult:
        if self.streamed is not None:
            return self.streamed.finish()
        data = b"".join(self.held or [])
        texts = self.texts(data)
        driver = self.make()
        self.structured = texts is not None
        driver.feed(_joined(texts) if texts is not None else data)
        return driver.finish()

    def finish(self) -> ValidatorResult:
        result = self._engine_result()
        result.result["structure"] = "structured" if self.structured else "text"
        return result


def tool_texts_of(file_name: str) -> Callable[[bytes], list[str] | None]:
    def texts(data: bytes) -> list[str] | None:
        doc = decode_config(data, file_name)
        if doc is None:
            return None
        return [text for schema in config_structure.tool_schemas(doc) for text in schema.texts]

    return texts


def model_texts_of(file_name: str) -> Callable[[bytes], list[str] | None]:
    def texts(data: bytes) -> list[str] | None:
        doc = decode_config(data, file_name)
        if doc is None:
            return None
        # Chat templates are left to the template analyser: released ones carry safety preambles
        # and instructions that read like overrides.
        return config_structure.model_texts(doc, file_name, templates=False)

    return texts


class PythonSupplyChainDriver(StructuredThreatDriver):
    """supply_chain on a Python source: the engine reads the file's words, and each label it
    reports is a candidate that the syntax tree confirms or not."""

    def __init__(self, pattern_groups: int, offset: int, length: int, mode: str | None):
        super().__init__("supply_chain", pattern_groups, offset, length, mode, lambda data: None)

    def finish(self) -> ValidatorResult:
        result = self._engine_result()
        data = b"".join(self.held) if self.held is not None else None
        confirmed = None
        if data is not None:
            try:
                source = data.decode("utf-8-sig")
            except UnicodeDecodeError:
                source = None
            if source is not None:
                labels = [finding.rule for finding in result.findings]
                confirmed = python_source.confirm_supply_chain(source, labels)
        if confirmed is None:
            result.result["structure"] = "text"
            return result
        flags, unconfirmed = confirmed
        result.result["structure"] = "syntax_tree"
        result.result["unconfirmed_candidates"] = unconfirmed
        result.findings = [Finding(self.name, flag.rule, flag.severity, flag.message, offset=flag.offset) for flag in flags]
        return result


def make_supply_chain(ctx: Any) -> Any:
    if ctx.kind == "source" and is_python(ctx.name, ctx.read_at(0, 256)):
        return PythonSupplyChainDriver(ctx.pattern_groups, ctx.offset, ctx.length, ctx.mode)
    return ThreatDriver("supply_chain", ctx.pattern_groups, ctx.offset, ctx.length, ctx.mode)


def make_tool_calling(ctx: Any) -> Any:
    if ctx.kind == "config":
        return StructuredThreatDriver("tool_calling", ctx.pattern_groups, ctx.offset, ctx.length, ctx.mode, tool_texts_of(ctx.name))
    return ThreatDriver("tool_calling", ctx.pattern_groups, ctx.offset, ctx.length, ctx.mode)


def make_behavior_analysis(ctx: Any) -> Any:
    if ctx.kind in ("config", "tokenizer_config"):
        return StructuredThreatDriver("behavior_analysis", ctx.pattern_groups, ctx.offset, ctx.length, ctx.mode,
                                      model_texts_of(ctx.name))
    return ThreatDriver("behavior_analysis", ctx.pattern_groups, ctx.offset, ctx.length, ctx.mode)


def without_templates(data: bytes) -> list[str] | None:
    """A tokenizer configuration as the text the hygiene check reads: the document without its
    chat templates, which the template check judges on their syntax tree (released templates hold
    tool instructions, Windows paths and shell words in their prompt text). None, read the bytes
    as they are, for a file that is not JSON or holds no template."""
    doc = decode_json(data)
    if not isinstance(doc, dict) or "chat_template" not in doc:
        return None
    rest = {key: value for key, value in doc.items() if key != "chat_template"}
    return [json.dumps(rest, ensure_ascii=False, indent=2)]


def make_tokenizer_hygiene(ctx: Any) -> Any:
    if ctx.kind == "tokenizer_config":
        return StructuredThreatDriver("tokenizer_hygiene", ctx.pattern_groups, ctx.offset, ctx.length, ctx.mode, without_templates)
    return ThreatDriver("tokenizer_hygiene", ctx.pattern_groups, ctx.offset, ctx.length, ctx.mode, ctx.kind)


# The driver factory of each validator whose input depends on the file's structure.
STRUCTURED = {
    "tokenizer_hygiene": make_tokenizer_hygiene,
    "supply_chain": make_supply_chain,
    "tool_calling": make_tool_calling,
    "behavior_analysis": make_behavior_analysis,
    # Its five-byte rows are judged by the text around each hit (drivers/gguf_safety.py).
    "gguf_safety": make_gguf_safety,
}

__all__ = ["STRUCTURED", "StructuredThreatDriver", "PythonSupplyChainDriver", "STRUCTURE_LIMIT", "is_python"]
