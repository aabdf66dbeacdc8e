"""Chat templates: the Jinja text that turns a conversation into the model's prompt, shipped as a
`.jinja` file, a `chat_template.json`, text whose first bytes loop over the messages, the
`chat_template` value of a tokenizer configuration (one string, or a list of named templates),
or GGUF metadata (`tokenizer.chat_template` and `tokenizer.chat_template.<name>`).

Inference servers render these on every request, and a template that reaches Python's object
model runs code on the server. The `chat_template` check reads every template wherever it lives
and judges it through jinja2's parser (vesquor.analysis.chat_template), never rendering it. The
word catalogues do not read templates: their text is code for a renderer and prompt text at once,
and released templates carry safety preambles and tool instructions that read like overrides.
"""

from __future__ import annotations

import json
import posixpath
from dataclasses import replace
from typing import Any

from vesquor.analysis import LOW, MEDIUM, Flag
from vesquor.analysis.config_structure import TEMPLATE_NAMES, TEMPLATE_SUFFIXES, is_chat_template, load_json
from vesquor.drivers.analysis import HeldDriver, ReadingDriver, findings_of, not_applicable
from vesquor.registry import HIGH, DriverContext, Format, Recogniser, Validator, register_format, register_validator

NAME = "chat_template"
ENGINE = "jinja2 parser"
# By name: ahead of the configs (70), so that chat_template.json is not read as one. By content:
# after the sources (60) and the configs, so that a Python file or a JSON document holding a
# template string stays what it is.
BY_NAME_PRIORITY = 45
BY_CONTENT_PRIORITY = 90

# A template file or a tokenizer configuration is read whole up to this size. Real ones are a few
# kilobytes to a few megabytes (a configuration listing many added tokens); past the analyser's own
# bound a template is a finding without being parsed, so a file of 50 MB costs one JSON decode.
HOLD_LIMIT = 64 << 20
# Other JSON configs are read whole up to this size; a larger one is only searched for the key.
CONFIG_HOLD_LIMIT = 16 << 20
TEMPLATE_KEY = b'"chat_template"'

#: The kinds whose files hold chat templates, and how.
READS = ("chat_template", "tokenizer_config", "config", "gguf")


def _named(base: str) -> bool:
    return base.endswith(TEMPLATE_SUFFIXES) or base in TEMPLATE_NAMES


def _judge(templates: list[tuple[str, str]], place: str, offsets: dict[str, int] | None = None) -> list[Flag]:
    """The flags of each (name, template), led by where the template is; `offsets` gives the
    byte offset of a template in its file, for flags whose line has no offset of its own."""
    from vesquor.analysis.chat_template import analyse_template

    flags: list[Flag] = []
    for name, text in templates:
        lead = f"{place} {name!r}: " if name else f"{place}: "
        at = (offsets or {}).get(name)
        flags.extend(replace(flag, message=lead + flag.message, offset=at if flag.offset is None else flag.offset) for flag in analyse_template(text))
    return flags


def _json_string_offset(data: bytes, text: str) -> int | None:
    """Where the JSON string `text` starts in `data` (its opening quote), as the usual writers
    encode it (raw UTF-8, or \\u escapes), when it is found once; None otherwise."""
    for ascii_only in (False, True):
        encoded = json.dumps(text, ensure_ascii=ascii_only).encode("utf-8")
        at = data.find(encoded)
        if at >= 0 and data.find(encoded, at + 1) < 0:
            return at
    return None


def judge_json(data: bytes, place: str, doc: Any = None) -> tuple[list[Flag], dict[str, Any]]:
    """The templates of a JSON document's `chat_template` value (either form); `doc` is the
    document already decoded from `data`, when the caller has it."""
    from vesquor.analysis.chat_template import templates_in_tokenizer_config

    templates = templates_in_tokenizer_config(load_json(data) if doc is None else doc)
    offsets = {}
    for name, text in templates:
        at = _json_string_offset(data, text)
        if at is not None:
            offsets[name] = at
    return _judge(templates, place, offsets), {"templates": [name for name, _ in templates]}


def judge_template_file(name: str) -> Any:
    """The judge of a file of kind chat_template: a JSON document when it is one, else the
    template's own text (offsets of flags are then the file's)."""

    def judge(data: bytes) -> tuple[list[Flag], dict[str, Any]]:
        from vesquor.analysis.chat_template import analyse_template

        base = posixpath.basename(name.replace("\\", "/")).lower()
        if base.endswith(".json"):
            doc = load_json(data)
            if doc is None:
                return [Flag("template:unparsable", LOW, "chat_template.json is not JSON: a loader fails on it")], {"templates": []}
            return judge_json(data, "template", doc)
        try:
            text = data.removeprefix(b"\xef\xbb\xbf").decode("utf-8")
        except UnicodeDecodeError as error:
            return [Flag("template:unparsable", LOW, f"template is not UTF-8 text ({error.reason} at byte {error.start}): a loader fails on it", offset=error.start)], {"templates": []}
        return analyse_template(text, base_offset=len(data) - len(data.removeprefix(b"\xef\xbb\xbf"))), {"templates": ["file"]}

    return judge


def _too_large(certain: bool, limit: int) -> Any:
    def flags(length: int, marked: bool) -> list[Flag]:
        if certain or marked:
            return [Flag("template:too_large", MEDIUM, f"a file of {length} bytes holding a chat template is over the {limit} bytes read whole; the template is not judged")]
        return []

    return flags


def _gguf_judge(ctx: DriverContext) -> Any:
    def judge() -> tuple[list[Any], dict[str, Any]]:
        # (key, value) of tokenizer.chat_template and tokenizer.chat_template.<name>, as the
        # layout reader kept them (a template over its bound is the gguf check's finding).
        templates = [(key, value.decode("utf-8", "replace") if isinstance(value, bytes) else value) for key, value in ctx.layout("gguf").chat_templates]
        return findings_of(NAME, _judge(templates, "metadata")), {"judged": True, "templates": [key for key, _ in templates]}

    return judge


def make_driver(ctx: DriverContext) -> Any:
    if ctx.kind == "gguf":
        return ReadingDriver(NAME, ENGINE, _gguf_judge(ctx))
    if ctx.kind == "chat_template":
        return HeldDriver(NAME, ENGINE, 0, ctx.size, HOLD_LIMIT, judge_template_file(ctx.name), _too_large(True, HOLD_LIMIT))
    if ctx.kind == "tokenizer_config":
        return HeldDriver(NAME, ENGINE, 0, ctx.size, HOLD_LIMIT, lambda data: judge_json(data, "template"), _too_large(False, HOLD_LIMIT), TEMPLATE_KEY)
    if ctx.kind == "config":
        return HeldDriver(NAME, ENGINE, 0, ctx.size, CONFIG_HOLD_LIMIT, lambda data: judge_json(data, "template"), _too_large(False, CONFIG_HOLD_LIMIT), TEMPLATE_KEY)
    return not_applicable(NAME, ENGINE, ctx.kind)


register_validator(
    Validator(
        NAME,
        "chat templates (template files, tokenizer configurations, GGUF metadata): reaching Python's object model or the system, judged on jinja2's syntax tree, never rendered",
        make_driver,
        severities={"template": HIGH},
        rank=6,
    )
)

register_format(
    Format(
        NAME,
        "chat template",
        (
            Recogniser(BY_NAME_PRIORITY, lambda s: _named(s.base)),
            Recogniser(BY_CONTENT_PRIORITY, lambda s: is_chat_template(s.base, s.head)),
        ),
        (NAME, "executables"),
        detected_by="`.jinja`, `.jinja2`, `.j2`, `chat_template.json`, or Jinja statements over `messages`",
    )
)
