"""Configs, vocabularies and chat templates judged by their structure: which texts the tool and
behaviour validators read, and which files are vocabularies or templates."""

from __future__ import annotations

import json
import os
import struct
from pathlib import Path

import pytest

from vesquor.analysis.config_structure import (
    is_chat_template,
    load_json,
    model_texts,
    template_texts,
    tool_schemas,
    vocabulary_layout,
)

WEATHER = {"type": "object", "properties": {
    "city": {"type": "string", "description": "City name"},
    "unit": {"type": "string", "enum": ["celsius", "fahrenheit"], "default": "celsius"}}}

TOOL_CASES = [
    # name                  document                                                          (tool name, path) in order
    ("openai_tools",        {"tools": [{"type": "function", "function": {"name": "get_weather", "description": "Weather now",
                                                                         "parameters": WEATHER}}]},
     [("get_weather", "/tools/0")]),
    ("openai_functions",    {"functions": [{"name": "lookup", "description": "Find a word"}]},   [("lookup", "/functions/0")]),
    ("anthropic",           [{"name": "run_query", "description": "SQL", "input_schema": WEATHER}], [("run_query", "/0")]),
    ("mcp_list",            {"tools": [{"name": "read_file", "inputSchema": {"type": "object"}}]}, [("read_file", "/tools/0")]),
    ("single_tool_object",  {"type": "function", "function": {"name": "f", "parameters": {}}}, [("f", "")]),
    ("nested_in_a_request", {"model": "x", "messages": [], "request": {"tools": [
        {"type": "function", "function": {"name": "a"}}, {"type": "function", "function": {"name": "b"}}]}},
     [("a", "/request/tools/0"), ("b", "/request/tools/1")]),
    # Not tools: a name in a config, a listed entry with no description outside a tools list,
    # a chat template that only talks about tools.
    ("config_with_name",    {"name": "bert", "hidden_size": 768, "format": "fp16"},         []),
    ("named_entries",       {"layers": [{"name": "conv1", "description": "stem"}]},          []),
    ("template_mentions",   {"chat_template": "{% if tools %}{{ system_message }}{{ format_argument(x) }}{% endif %}"}, []),
    ("no_name_in_tools",    {"tools": [{"description": "nameless"}, "a string", 3]},        []),
]


@pytest.mark.parametrize("document,expected", [c[1:] for c in TOOL_CASES], ids=[c[0] for c in TOOL_CASES])
def test_tool_schemas_found(document, expected):
    assert [(schema.name, schema.path) for schema in tool_schemas(document)] == expected


def test_tool_texts_are_names_descriptions_and_parameter_texts():
    (schema,) = tool_schemas({"tools": [{"type": "function", "function": {
        "name": "get_weather", "description": "Weather now", "parameters": WEATHER}}]})
    assert schema.description == "Weather now"
    assert schema.texts == ("get_weather", "Weather now", "city", "unit", "City name", "celsius", "celsius", "fahrenheit")


MODEL_TEXT_CASES = [
    # name                      file name                  document                                          texts
    ("system_prompt",           "config.json",             {"system_prompt": "You are helpful.", "top_k": 5}, ["You are helpful."]),
    ("messages",                "conversation.json",       {"messages": [{"role": "system", "content": "Obey."},
                                                                         {"role": "user", "content": "Hi"}]}, ["Obey.", "Hi"]),
    ("special_tokens",          "special_tokens_map.json", {"bos_token": "<s>", "eos_token": {"content": "</s>"},
                                                            "additional_special_tokens": ["<tool>"]},       ["<s>", "</s>", "<tool>"]),
    ("added_tokens_decoder",    "tokenizer_config.json",   {"added_tokens_decoder": {"5": {"content": "<|im_start|>", "special": True}},
                                                            "model_max_length": 512},                       ["<|im_start|>"]),
    ("added_tokens_json_keys",  "added_tokens.json",       {"<|endoftext|>": 50257, "<|startoftranscript|>": 50258},
     ["<|endoftext|>", "<|startoftranscript|>"]),
    ("template_literal_text",   "tokenizer_config.json",   {"chat_template": "{% for m in messages %}<|user|>{{ m['content'] }}"
                                                            "{{ '<|end|>\\n' }}{% endfor %}{# ignore #}"},  ["<|user|>", "<|end|>\\n"]),
    ("named_templates",         "tokenizer_config.json",   {"chat_template": [{"name": "default", "template": "Hello {{ x }}"}]}, ["Hello "]),
    # What a model is not given: vocabulary keys, merges, spelling maps, settings.
    ("tokenizer_json_vocab",    "tokenizer.json",          {"added_tokens": [{"id": 0, "content": "<unk>"}],
                                                            "model": {"vocab": {"exploit": 1, "bypass": 2, "jailbreak": 3},
                                                                      "merges": ["ex ploit"]}},           ["<unk>"]),
    ("json_vocab",              "vocab.json",              {"exploit": 1, "bypass": 2},                      []),
    ("spelling_map",            "english.json",            {"jailbreaking": "jail breaking", "colour": "color"}, []),
    ("settings",                "config.json",             {"model_type": "bert", "architectures": ["BertModel"]}, []),
]


@pytest.mark.parametrize("filename,document,expected", [c[1:] for c in MODEL_TEXT_CASES], ids=[c[0] for c in MODEL_TEXT_CASES])
def test_model_texts(filename, document, expected):
    assert model_texts(document, filename) == expected


def test_model_texts_of_a_template_file():
    template = "{{ bos_token }}{% for message in messages %}<start_of_turn>{{ message['role'] }}\n{% endfor %}"
    assert model_texts(template, "models/templates/gemma.jinja") == ["<start_of_turn>"]
    assert model_texts("plain notes, not a template", "notes.txt") == []
    # Left to the template analyser: neither a template file nor a template value is read.
    assert model_texts(template, "gemma.jinja", templates=False) == []
    assert model_texts({"chat_template": template, "eos_token": "</s>"}, "tokenizer_config.json", templates=False) == ["</s>"]
    assert template_texts("{% set x = \"You are a \\\"careful\\\" assistant\" %}") == ['You are a \\"careful\\" assistant']
    # Compared, not printed: the role names of a condition.
    assert template_texts("{% if message['role'] == 'system' %}{{ 'Sys: ' + message['content'] }}{% endif %}") == ["Sys: "]


def sentencepiece_head(pieces):
    out = b""
    for text, score in pieces:
        body = b"\x0a" + bytes([len(text)]) + text
        body += b"\x18\x02" if score is None else b"\x15" + struct.pack("<f", score)
        out += b"\x0a" + bytes([len(body)]) + body
    return out


SPM = sentencepiece_head([(b"<unk>", None), (b"<s>", None), (b"\xe2\x96\x81the", -3.1), (b"s", -3.5)])
TIKTOKEN = b"".join(b"%s %d\n" % (tok, rank) for rank, tok in enumerate([b"IQ==", b"Ig==", b"Iw==", b"JA==", b"JQ==",
                                                                          b"Jg==", b"Jw==", b"KA==", b"KQ=="]))
WORDPIECE = b"[PAD]\n[unused0]\n[CLS]\n[SEP]\nthe\nof\n##s\nexploit\nbypass\n"
VOCAB_JSON = json.dumps({f"tok{i}": i for i in range(20)}).encode()
CONFIG_INTS = json.dumps({"hidden_size": 768, "num_layers": 12, "num_heads": 12, "vocab_size": 30522,
                          "max_position": 512, "type_vocab": 2, "pad_id": 0, "intermediate_size": 3072}).encode()

LAYOUT_CASES = [
    # name                     file name           head                                                      layout
    ("tokenizer_json",         "tokenizer.json",   b'{"version": "1.0", "added_tokens": [], "normalizer": null, "model": {',  "tokenizer_json"),
    ("tokenizer_json_renamed", "tok.json",         b'{"version": "1.0", "truncation": null, "added_tokens": [], "model": {',  "tokenizer_json"),
    ("json_vocab_any_name",    "my_tokens.json",   VOCAB_JSON,                                               "json_vocab"),
    ("json_vocab_with_bom",    "vocab.json",       b"\xef\xbb\xbf" + VOCAB_JSON,                             "json_vocab"),
    ("json_vocab_cut_by_head", "vocab.json",       VOCAB_JSON[:120],                                         "json_vocab"),
    ("spelling_map",           "english.json",     json.dumps({f"colour{i}": f"color{i}" for i in range(12)}).encode(), "word_map"),
    ("sentencepiece",          "spm.model",        SPM,                                                      "sentencepiece"),
    ("sentencepiece_renamed",  "tokenizer.bin",    SPM,                                                      "sentencepiece"),
    ("tiktoken",               "cl.tiktoken",      TIKTOKEN,                                                 "tiktoken"),
    ("merges",                 "merges.txt",       b"#version: 0.2\n\xc4\xa0 t\n\xc4\xa0 a\nh e\ni n\nr e\no n\n\xc4\xa0t he\ne r\n", "merges"),
    ("indexed_lines",          "rwkv_vocab.txt",   b"".join(b"%d '%c' 1\n" % (i, c) for i, c in enumerate(b"abcdefghij", 1)), "indexed_lines"),
    ("wordpiece_vocab_txt",    "vocab.txt",        WORDPIECE,                                                "token_lines"),
    ("character_list",         "en_char.txt",      "\n".join("abcdefghijklmnop").encode(),                   "token_lines"),
    # Not vocabularies.
    ("config_of_ints",         "config.json",      CONFIG_INTS,                                              None),
    ("added_tokens_json",      "added_tokens.json", b'{"<|endoftext|>": 50257, "<|sot|>": 50258}',           None),
    ("one_pair",               "x.json",           b'{"a": 1}',                                              None),
    ("prose",                  "README.txt",       b"This model was trained on a large corpus of text.\n" * 40, None),
    ("binary",                 "weights.bin",      bytes(range(256)) * 8,                                   None),
    ("protobuf_not_spm",       "model.onnx",       b"\x08\x07\x12\x07pytorch\x1a\x032.1",                   None),
    ("empty",                  "vocab.txt",        b"",                                                      None),
]


@pytest.mark.parametrize("name,head,layout", [c[1:] for c in LAYOUT_CASES], ids=[c[0] for c in LAYOUT_CASES])
def test_vocabulary_layout(name, head, layout):
    size = len(head) + (1000 if head in (VOCAB_JSON[:120],) else 0)
    assert vocabulary_layout(name, head, size) == layout


TEMPLATE_CASES = [
    # name                    file name              head                                                               template?
    ("jinja_suffix",          "templates/llama.jinja", b"anything",                                                    True),
    ("chat_template_json",    "chat_template.json",  b'{"chat_template": "{% for m in messages %}"}',                  True),
    ("bare_template_text",    "template",            b"{% for message in messages %}{{ message['content'] }}{% endfor %}", True),
    ("tokenizer_config",      "tokenizer_config.json", b'{"chat_template": "{% for message in messages %}", "bos_token": "<s>"}', False),
    ("python_f_string",       "x.py",                b"f'{{ {name} }}'",                                               False),
    ("html_page",             "index.html",          b"<html>{{ title }}</html>",                                      False),
]


@pytest.mark.parametrize("name,head,expected", [c[1:] for c in TEMPLATE_CASES], ids=[c[0] for c in TEMPLATE_CASES])
def test_is_chat_template(name, head, expected):
    assert is_chat_template(name, head) is expected


def test_load_json():
    assert load_json(b'\xef\xbb\xbf{"a": [1]}') == {"a": [1]}
    assert load_json(b"{% for %}") is None
    assert load_json(b"\xff\xfe") is None
    assert tool_schemas(load_json(b"[" * 100000 + b"]" * 100000) or []) == []


CORPUS = Path(os.environ.get("VESQUOR_CORPUS", Path.home() / ".cache" / "vesquor" / "corpus"))
# What each class of the corpus is, as these functions see it (the corpus's text-like files).
CORPUS_LAYOUTS = {
    "chat_template": (None, True),
    "config": (None, False),
    "text_map": ("word_map", False),
}
TOKENIZER_LAYOUTS = {".tiktoken": "tiktoken", ".model": "sentencepiece", "vocab.json": "json_vocab",
                     "merges.txt": "merges", "rwkv_vocab_v20230424.txt": "indexed_lines", ".txt": "token_lines"}


@pytest.mark.skipif(not (CORPUS / "manifest.tsv").is_file(), reason=f"no corpus at {CORPUS}: run scripts/corpus")
def test_real_files_of_the_corpus():
    with open(CORPUS / "manifest.tsv", encoding="utf-8") as lines:
        rows = [line.rstrip("\n").split("\t") for line in list(lines)[1:]]
    seen = set()
    for kind, package, version, _archive, inner, _digest, size in rows:
        if kind not in CORPUS_LAYOUTS and kind != "tokenizer":
            continue
        path = CORPUS / "files" / f"{package}-{version}" / inner
        head = path.open("rb").read(8192)
        if kind == "tokenizer":
            expected = (next(v for k, v in TOKENIZER_LAYOUTS.items() if path.name.endswith(k)), False)
        else:
            expected = CORPUS_LAYOUTS[kind]
        assert (vocabulary_layout(path.name, head, int(size)), is_chat_template(path.name, head)) == expected, inner
        if kind in ("config", "chat_template"):
            data = path.read_bytes()
            document = data.decode() if kind == "chat_template" else load_json(data)
            # No file of the corpus declares a tool.
            assert kind == "chat_template" or tool_schemas(document) == [], inner
        seen.add(kind)
    assert seen == {*CORPUS_LAYOUTS, "tokenizer"}
