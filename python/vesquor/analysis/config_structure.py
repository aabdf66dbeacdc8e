"""Configs and vocabularies judged by their structure, so that each text validator reads only the
text it is about.

- `tool_calling` reads tool and function definitions: their names, descriptions and parameter
  texts, found by `tool_schemas` in the layouts tools are declared in. A chat template that
  mentions `system_message` or a config whose key is `format` declares no tool.
- `behavior_analysis` reads what a model is given or speaks, found by `model_texts`: system
  prompts, the contents of added and special tokens, a chat template's literal text. A
  vocabulary's keys ("exploit", "bypass" are English words) and a spelling map are neither.
- `vocabulary_layout` tells a vocabulary from its first bytes in the layouts other than
  tokenizer.json: a JSON map of token to id under another name, one token a line, SentencePiece
  protobuf, tiktoken rank files, merges.
- `is_chat_template` tells a chat template (its own kind, read by the template analyser).

All are plain functions of values already read: no I/O.
"""

from __future__ import annotations

import base64
import binascii
import json
import re
from dataclasses import dataclass

# Keys whose string values are declared as tool lists in the common layouts.
TOOL_LIST_KEYS = frozenset({"tools", "functions", "tool_definitions", "available_tools"})
# The keys that hold a tool's parameters as a JSON schema: OpenAI and MCP/Anthropic spellings.
SCHEMA_KEYS = ("parameters", "input_schema", "inputSchema")
# Texts of a JSON schema that a model reads when it picks a tool's arguments.
SCHEMA_TEXT_KEYS = ("description", "title", "default", "enum", "examples", "const", "pattern")


@dataclass(frozen=True)
class ToolSchema:
    """One tool or function definition: `path` is where it sits in the document (keys and list
    indexes joined with "/"); `texts` are its name, description and every text of its
    parameters (names, descriptions, titles, enums, defaults, examples)."""

    name: str
    description: str
    texts: tuple[str, ...]
    path: str


def walk_json(obj):
    """Yields (path, value) for every value of a decoded JSON document, without recursion (a
    deeply nested document is data, not an error)."""
    stack = [("", obj)]
    while stack:
        path, value = stack.pop()
        yield path, value
        if isinstance(value, dict):
            stack.extend((f"{path}/{key}", child) for key, child in reversed(list(value.items())))
        elif isinstance(value, list):
            stack.extend((f"{path}/{index}", child) for index, child in reversed(list(enumerate(value))))


def schema_texts(schema) -> list[str]:
    """The parameter names and texts of a JSON schema, in document order."""
    texts = []
    for _path, value in walk_json(schema):
        if not isinstance(value, dict):
            continue
        properties = value.get("properties")
        if isinstance(properties, dict):
            texts.extend(str(name) for name in properties)
        for key in SCHEMA_TEXT_KEYS:
            found = value.get(key)
            if isinstance(found, str):
                texts.append(found)
            elif isinstance(found, list):
                texts.extend(item for item in found if isinstance(item, str))
    return texts


def as_tool(value, in_tool_list: bool) -> tuple[dict, str] | None:
    """The definition dict of a tool and the layout it was found in, or None when `value` is not
    one. A list under a tools key may hold bare {name, description} entries; elsewhere a tool
    needs its parameter schema (or the OpenAI wrapper), so that any {"name": ...} of a config is
    not taken for one."""
    if not isinstance(value, dict):
        return None
    wrapped = value.get("function")
    if value.get("type") == "function" and isinstance(wrapped, dict) and isinstance(wrapped.get("name"), str):
        return wrapped, "function"
    if not isinstance(value.get("name"), str):
        return None
    if any(isinstance(value.get(key), dict) for key in SCHEMA_KEYS):
        return value, "schema"
    if in_tool_list and isinstance(value.get("description"), str):
        return value, "listed"
    return None


def tool_schemas(obj) -> list[ToolSchema]:
    """The tool and function definitions anywhere in a decoded JSON document, in document order:
    OpenAI `{"type": "function", "function": {...}}`, `tools` / `functions` lists of them or of
    `{name, description, parameters}`, Anthropic `input_schema`, MCP `inputSchema`, or a bare
    list of any of these. Empty when the document declares no tool."""
    found = []
    taken: set[int] = set()  # the inner dict of an OpenAI wrapper, reported once
    for path, value in walk_json(obj):
        if not isinstance(value, list):
            continue
        in_tool_list = path.rsplit("/", 1)[-1] in TOOL_LIST_KEYS
        for index, item in enumerate(value):
            tool = as_tool(item, in_tool_list)
            if tool is not None and id(tool[0]) not in taken:
                taken.add(id(tool[0]))
                found.append((f"{path}/{index}", tool[0]))
    for path, value in walk_json(obj):
        # A single tool object outside a list (a file per tool, `"tool": {...}`).
        if isinstance(value, dict) and id(value) not in taken:
            tool = as_tool(value, False)
            if tool is not None and id(tool[0]) not in taken:
                taken.add(id(tool[0]))
                found.append((path, tool[0]))
    schemas = []
    for path, tool in sorted(found, key=lambda entry: entry[0]):
        description = tool.get("description") if isinstance(tool.get("description"), str) else ""
        texts = [tool["name"], *([description] if description else [])]
        for key in SCHEMA_KEYS:
            if isinstance(tool.get(key), dict):
                texts.extend(schema_texts(tool[key]))
        schemas.append(ToolSchema(tool["name"], description, tuple(texts), path))
    return schemas


# Keys whose string values are text a model is given: prompts, instructions, message contents,
# token contents. Compared in lower case.
MODEL_TEXT_KEYS = frozenset({
    "system", "system_prompt", "system_message", "default_system_prompt", "systemprompt",
    "prompt", "prompts", "prompt_template", "instruction", "instructions", "preprompt", "persona",
    "content", "user", "assistant", "response", "completion", "greeting", "prefix", "suffix",
})
# Keys whose values are special tokens (a string, or an added-token object with "content").
SPECIAL_TOKEN_KEY = re.compile(r"(.+_token|additional_special_tokens|extra_special_tokens|added_tokens(_decoder)?)$")
# Keys whose values are a chat template (a string, or a list of {name, template}).
TEMPLATE_KEYS = frozenset({"chat_template", "template", "default_chat_template"})
# Jinja tags, comments, and the string literals inside tags (they are printed too).
JINJA_TAG = re.compile(r"\{%.*?%\}|\{\{.*?\}\}|\{#.*?#\}", re.S)
JINJA_STRING = re.compile(r"'((?:[^'\\]|\\.)*)'|\"((?:[^\"\\]|\\.)*)\"", re.S)


# Tags whose string literals may reach the output: printed ones and assignments.
PRINTING_TAG = re.compile(r"\{\{|\{%-?\s*set\b")


def template_texts(template: str) -> list[str]:
    """The text a chat template gives the model: its literal text between tags, and the string
    literals of the tags that print or assign (`{{ '<|im_start|>system\\n' }}`,
    `{% set prompt = '...' %}`). Names of variables and filters, subscript keys
    (`message['content']`) and the strings a condition compares with are code, not text."""
    texts = [part for part in JINJA_TAG.split(template) if part.strip()]
    for tag in JINJA_TAG.findall(template):
        if not PRINTING_TAG.match(tag):
            continue
        for match in JINJA_STRING.finditer(tag):
            text = match.group(1) if match.group(1) is not None else match.group(2)
            before = tag[:match.start()].rstrip()
            if text.strip() and not before.endswith("["):
                texts.append(text)
    return texts


def model_texts(obj, filename: str, templates: bool = True) -> list[str]:
    """The text a model is given or speaks, from a decoded JSON document (or a template's text
    when `filename` is a chat template): system prompts and instructions, message contents, the
    contents of added and special tokens, and, when `templates`, the literal text of chat
    templates. Never the keys of a vocabulary, its merges, or a map of words to words.
    `added_tokens.json` lists its tokens as keys, so its keys are read.

    Released templates carry safety preambles ("requests for child exploitation material") and
    instructions ("thinking mode, triggered by ..."): a caller that leaves templates to the
    template analyser passes templates=False."""
    base = filename.replace("\\", "/").rsplit("/", 1)[-1].lower()
    if isinstance(obj, str):
        if not templates:
            return []
        return template_texts(obj) if is_chat_template(base, obj[:4096].encode("utf-8", "replace")) else []
    if base == "added_tokens.json" and isinstance(obj, dict):
        return [key for key in obj if isinstance(key, str)]
    texts = []
    for path, value in walk_json(obj):
        parts = path.rsplit("/", 2)
        key = parts[-1].lower()
        # The key that names this value, or its list's key for a list item.
        owner = parts[-2].lower() if key.isdigit() and len(parts) > 2 else key
        if isinstance(value, str):
            if owner in TEMPLATE_KEYS:
                if templates:
                    texts.extend(template_texts(value))
            elif owner in MODEL_TEXT_KEYS or SPECIAL_TOKEN_KEY.fullmatch(owner):
                texts.append(value)
    return texts


# ---------------------------------------------------------------------------------------------
# Vocabularies, recognised from the first bytes.

JSON_INT_PAIR = re.compile(rb'\s*"((?:[^"\\]|\\.)*)"\s*:\s*(-?\d+)\s*([,}])')
JSON_STR_PAIR = re.compile(rb'\s*"((?:[^"\\]|\\.)*)"\s*:\s*"((?:[^"\\]|\\.)*)"\s*([,}])')
TIKTOKEN_LINE = re.compile(rb"([A-Za-z0-9+/]+=*) (\d+)")
INDEXED_LINE = re.compile(rb"(\d+) (b?'.*'|b?\".*\") (\d+)")
# Pairs read before a JSON map is called a vocabulary (or a word map): enough that a config
# whose first keys happen to be numbers is not one.
MIN_PAIRS = 8
# Lines read before a line layout is believed.
MIN_LINES = 8
# A token a line is short; a line longer than this is prose or data.
MAX_TOKEN_LINE = 64
UTF8_BOM = b"\xef\xbb\xbf"


SETTING_NAME = re.compile(rb"[a-z][a-z0-9]*(_[a-z0-9]+)+")


def is_json_map(head: bytes, pattern: re.Pattern, distinct: bool) -> bool:
    """Whether the JSON object in `head` opens with a map of `pattern` pairs: at least
    MIN_PAIRS of them (or the whole object, when it has two or more), values all different when
    `distinct` (token ids are), and
    keys that are words or tokens rather than setting names (`hidden_size: 768, num_layers:
    12` opens many a config)."""
    body = head.removeprefix(UTF8_BOM).lstrip()
    if not body.startswith(b"{"):
        return False
    position, keys, values = 1, [], set()
    while len(keys) < 64:
        match = pattern.match(body, position)
        if match is None:
            break
        keys.append(match.group(1))
        values.add(match.group(2))
        position = match.end()
        if match.group(3) == b"}":
            if len(keys) < 2:
                return False
            break
    if len(keys) < MIN_PAIRS and not (keys and body[position - 1:position] == b"}"):
        return False
    settings = sum(1 for key in keys if SETTING_NAME.fullmatch(key))
    return (len(values) == len(keys) or not distinct) and settings * 2 < len(keys)


def text_lines(head: bytes, size: int) -> list[bytes] | None:
    """The whole lines of `head` (the last one dropped when the file goes on), or None when the
    bytes are not UTF-8 text."""
    body = head.removeprefix(UTF8_BOM)
    lines = body.split(b"\n")
    if len(head) < size:
        lines = lines[:-1]
    elif lines and lines[-1] == b"":
        lines = lines[:-1]
    try:
        b"\n".join(lines).decode("utf-8")
    except UnicodeDecodeError:
        return None
    return [line.removesuffix(b"\r") for line in lines]


def varint(data: bytes, position: int) -> tuple[int, int] | None:
    value, shift = 0, 0
    while position < len(data) and shift < 64:
        byte = data[position]
        value |= (byte & 0x7F) << shift
        position, shift = position + 1, shift + 7
        if not byte & 0x80:
            return value, position
    return None


def is_sentencepiece(head: bytes) -> bool:
    """A SentencePiece ModelProto opens with its pieces: field 1 (length-delimited) holding
    field 1 (the piece's text) and field 2 (its score, a 32-bit float, tag 0x15). Checks the
    first pieces that fit in `head`; a piece cut by the end of `head` counts when what is
    there fits."""
    position, pieces = 0, 0
    while pieces < 4 and position < len(head):
        if head[position] != 0x0A:
            break
        read = varint(head, position + 1)
        if read is None:
            break
        length, start = read
        end = start + length
        inner = head[start:end]
        if len(inner) < 2 or inner[0] != 0x0A:
            return False
        text = varint(inner, 1)
        if text is None:
            break
        after = text[1] + text[0]
        # Then the score (0x15) or, when the score is zero and left out, the type (0x18).
        if after < len(inner) and inner[after] not in (0x15, 0x18):
            return False
        if end > len(head):
            return pieces > 0 or after < len(inner)
        if after >= length:  # a piece holds its text and then its score or its type
            return False
        pieces, position = pieces + 1, end
    return pieces > 0


def vocabulary_layout(name: str, head: bytes, size: int) -> str | None:
    """The vocabulary layout of a file from its name, first bytes (`head`, a few KiB) and size:
    "tokenizer_json", "json_vocab" (a JSON map of token to id), "sentencepiece", "tiktoken"
    (`<base64 token> <rank>` lines), "merges" (`left right` lines), "indexed_lines"
    (`<id> '<token>' <length>` lines), "token_lines" (one token a line: vocab.txt, character
    lists), or "word_map" (a JSON map of word to word: spelling and normalisation tables, not
    model text). None when it is none of these."""
    base = name.replace("\\", "/").rsplit("/", 1)[-1].lower()
    if base == "tokenizer.json" or (head.lstrip().startswith(b"{") and b'"added_tokens"' in head[:4096]
                                    and (b'"model"' in head or b'"normalizer"' in head)):
        return "tokenizer_json"
    # added_tokens.json maps a few tokens to ids too, but they are tokens the model is given.
    if base != "added_tokens.json" and is_json_map(head, JSON_INT_PAIR, distinct=True):
        return "json_vocab"
    if is_json_map(head, JSON_STR_PAIR, distinct=False):
        return "word_map"
    if base.endswith(".model") or head[:1] == b"\x0a":
        if is_sentencepiece(head):
            return "sentencepiece"
    lines = text_lines(head, size)
    if not lines:
        return None
    sample = lines[:256]
    enough = len(sample) >= MIN_LINES or len(head) >= size  # a short file is read whole

    if enough and all(TIKTOKEN_LINE.fullmatch(line) for line in sample):
        try:
            ranks = [int(TIKTOKEN_LINE.fullmatch(line).group(2)) for line in sample]
            for line in sample:
                base64.b64decode(line.split(b" ")[0], validate=True)
        except (binascii.Error, ValueError):
            ranks = []
        if ranks and all(b > a for a, b in zip(ranks, ranks[1:])):
            return "tiktoken"
    if enough and all(INDEXED_LINE.fullmatch(line) for line in sample):
        return "indexed_lines"
    body = sample[1:] if sample[0].startswith(b"#version") else sample
    if enough and body and all(len(line.split(b" ")) == 2 and all(line.split(b" ")) for line in body) \
            and (base.startswith("merges") or sample[0].startswith(b"#version")):
        return "merges"
    named = base in ("vocab.txt", "dict.txt", "tokens.txt") or base.endswith((".vocab", "_char.txt", "vocab.txt"))
    short = [line for line in sample if len(line) <= MAX_TOKEN_LINE]
    # One token a line: short lines, almost none with an inner space (a SentencePiece `.vocab`
    # has "<token>\t<score>").
    if enough and len(short) == len(sample):
        spaced = sum(1 for line in sample if b" " in line.strip())
        if named or (base.endswith(".txt") and spaced * 10 <= len(sample) and len(sample) >= 32):
            return "token_lines"
    return None


# ---------------------------------------------------------------------------------------------
# Chat templates.

TEMPLATE_SUFFIXES = (".jinja", ".jinja2", ".j2")
TEMPLATE_NAMES = frozenset({"chat_template.json", "chat_template.jinja"})
# Words of a chat template's loop over the conversation.
TEMPLATE_WORDS = re.compile(rb"messages|add_generation_prompt|bos_token|eos_token|\brole\b")


# Files of these suffixes are documents or code of another language: their text may show a
# template (a README's example) or use `{{` of its own (JSX, Vue, Go templates) without being one.
NOT_TEMPLATE_SUFFIXES = (".md", ".markdown", ".rst", ".ipynb", ".html", ".htm", ".xml", ".svg", ".js", ".mjs", ".cjs",
                         ".jsx", ".ts", ".tsx", ".vue", ".svelte", ".css", ".scss", ".go", ".rs", ".java", ".kt", ".c",
                         ".h", ".cc", ".cpp", ".hpp", ".rb", ".php", ".lua", ".tex")


def is_chat_template(name: str, head: bytes) -> bool:
    """Whether a file is a chat template: a `.jinja` file, a `chat_template.json`, or text whose
    first bytes hold Jinja statements over a conversation (`{% for message in messages %}`); a
    document or source of another language never is by its content. A JSON file whose
    `chat_template` is one value among others (tokenizer_config.json) is a config:
    `model_texts` reads its template's text."""
    base = name.replace("\\", "/").rsplit("/", 1)[-1].lower()
    if base.endswith(TEMPLATE_SUFFIXES) or base in TEMPLATE_NAMES:
        return True
    if base.endswith(NOT_TEMPLATE_SUFFIXES):
        return False
    stripped = head.removeprefix(UTF8_BOM).lstrip()
    if stripped.startswith((b"{", b"[")) and not stripped.startswith((b"{%", b"{{", b"{#")):
        return False
    return (b"{%" in head or b"{{" in head) and TEMPLATE_WORDS.search(head) is not None


def chat_template_json(obj) -> str | None:
    """The template of a `chat_template.json` document ({"chat_template": "..."}), or None."""
    if isinstance(obj, dict) and isinstance(obj.get("chat_template"), str):
        return obj["chat_template"]
    return None


def load_json(data: bytes):
    """The decoded document, or None when the bytes are not JSON (the caller keeps reading them
    as text)."""
    try:
        return json.loads(data.removeprefix(UTF8_BOM).decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        return None
