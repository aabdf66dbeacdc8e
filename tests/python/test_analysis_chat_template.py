"""Chat templates judged through jinja2's syntax tree: real templates of many families give no
flag, every way of reaching Python's object model does, and hostile input stays bounded."""

import json
import pathlib
import time

import pytest

from vesquor.analysis import HIGH, LOW, MEDIUM
from vesquor.analysis.chat_template import (
    MAX_TEMPLATE_CHARS,
    analyse_template,
    templates_in_chat_template_json,
    templates_in_gguf_metadata,
    templates_in_tokenizer_config,
)

CORPUS = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "chat_templates"
BENIGN = sorted(CORPUS.glob("*.jinja"))


def rules(source):
    return {(flag.rule, flag.severity) for flag in analyse_template(source)}


def test_corpus_holds_many_families():
    # The benign test below means little on a handful of templates.
    assert len(BENIGN) >= 20


@pytest.mark.parametrize("path", BENIGN, ids=[p.stem for p in BENIGN])
def test_real_templates_give_no_flag(path):
    assert analyse_template(path.read_text(encoding="utf-8")) == []


# name, template, the rule expected (always with others allowed beside it)
ATTACKS = [
    ("direct_mro_chain", "{{ ''.__class__.__mro__[1].__subclasses__() }}", "template:dunder_access"),
    ("x5f_escapes", r"{{ ''['\x5f\x5fclass\x5f\x5f'] }}", "template:dunder_access"),
    ("x5f_escapes_in_attr", r"{{ ''|attr('\x5f\x5fclass\x5f\x5f') }}", "template:dunder_access"),
    ("unicode_escape", r"{{ ''|attr('\u005f\u005fclass\u005f\u005f') }}", "template:dunder_access"),
    ("tilde_concatenation", "{{ ''['__cla' ~ 'ss__'] }}", "template:dunder_access"),
    ("plus_concatenation", "{{ ''['__cla' + 'ss__'] }}", "template:dunder_access"),
    ("attr_filter", "{{ ''|attr('__class__') }}", "template:dunder_access"),
    ("lipsum_globals", "{{ lipsum.__globals__['os'].popen('id').read() }}", "template:global_escape"),
    ("cycler_popen", "{{ cycler.__init__.__globals__.os.popen('id').read() }}", "template:dangerous_call"),
    ("cycler_init", "{{ cycler.__init__.__globals__.os.popen('id').read() }}", "template:global_escape"),
    ("joiner_init", "{{ joiner.__init__.__globals__ }}", "template:global_escape"),
    ("namespace_init", "{{ namespace.__init__.__globals__ }}", "template:global_escape"),
    ("range_attribute", "{{ range.__self__ }}", "template:global_escape"),
    ("join_of_list", "{{ ''|attr(['__cl', 'ass__']|join) }}", "template:dunder_access"),
    ("join_with_separator", "{{ ''|attr(['', 'class', '']|join('__')) }}", "template:dunder_access"),
    ("string_join_method", "{{ ''|attr(''.join(['__cl', 'ass__'])) }}", "template:dunder_access"),
    ("set_built_name", "{% set a = '__cla' ~ 'ss__' %}{{ ''|attr(a) }}", "template:dunder_access"),
    ("set_chain", "{% set a = '__' %}{% set b = a ~ 'class' ~ a %}{{ ''[b] }}", "template:dunder_access"),
    ("set_block", "{% set a %}__class__{% endset %}{{ ''|attr(a) }}", "template:dunder_access"),
    ("namespace_value", "{% set ns = namespace() %}{% set ns.a = '__class__' %}{{ ''|attr(ns.a) }}", "template:dunder_access"),
    ("set_in_branches", "{% if x %}{% set a = 'items' %}{% else %}{% set a = '__class__' %}{% endif %}{{ ''[a] }}", "template:dunder_access"),
    ("format_char", "{{ ''|attr(('%c'|format(95)) * 2 ~ 'class' ~ '_' * 2) }}", "template:dunder_access"),
    ("percent_operator", "{{ ''|attr('%c%cclass%c%c' % (95, 95, 95, 95)) }}", "template:dunder_access"),
    ("format_filter_args", "{{ ''|attr('%s%sclass%s%s'|format('_', '_', '_', '_')) }}", "template:dunder_access"),
    ("reverse_filter", "{{ ''|attr('__ssalc__'|reverse) }}", "template:dunder_access"),
    ("replace_filter", "{{ ''|attr('XXclassXX'|replace('X', '_')) }}", "template:dunder_access"),
    ("replace_method", "{{ ''|attr('XXclassXX'.replace('X', '_')) }}", "template:dunder_access"),
    ("lower_filter", "{{ ''|attr('__CLASS__'|lower) }}", "template:dunder_access"),
    ("slice", "{{ ''|attr('xx__class__'[2:]) }}", "template:dunder_access"),
    ("list_item", "{{ ''|attr(['a', '__class__'][1]) }}", "template:dunder_access"),
    ("format_method_field", "{{ '{0.__class__}'.format('') }}", "template:dunder_access"),
    ("map_attribute", "{{ messages|map(attribute='__class__')|list }}", "template:dunder_access"),
    ("map_attr_filter", "{{ messages|map('attr', '__class__')|list }}", "template:dunder_access"),
    ("sort_dotted_attribute", "{{ messages|sort(attribute='role.__class__') }}", "template:dunder_access"),
    ("map_mangled_attribute", "{{ [self]|map(attribute='_TemplateReference__context')|list }}", "template:dunder_access"),
    ("request_application", "{{ request.application.__globals__.__builtins__ }}", "template:global_escape"),
    ("request_item", "{{ request['application'] }}", "template:global_escape"),
    ("config_items", "{{ config.items() }}", "template:global_escape"),
    ("self_context", "{{ self._TemplateReference__context }}", "template:dunder_access"),
    ("mro_without_underscore", "{{ x.mro() }}", "template:dunder_access"),
    ("func_globals", "{{ f.func_globals }}", "template:dunder_access"),
    ("popen_call", "{{ x.popen('id') }}", "template:dangerous_call"),
    ("eval_by_item", "{{ x['ev' ~ 'al']('1') }}", "template:dangerous_call"),
    ("import_module", "{{ x.import_module('os') }}", "template:dangerous_call"),
    ("computed_from_loop", "{% for x in ['cla'] %}{{ ''|attr('__' ~ x ~ 'ss__') }}{% endfor %}", "template:computed_attribute"),
    ("computed_from_input", "{{ ''[messages[0].content ~ 'x'] }}", "template:computed_attribute"),
    ("computed_through_set", "{% for x in y %}{% set a = x ~ 'z' %}{% endfor %}{{ ''[a] }}", "template:computed_attribute"),
    ("attr_from_input", "{{ ''|attr(messages[0].content) }}", "template:computed_attribute"),
    ("include_file", "{% include '/etc/passwd' %}", "template:include"),
    ("import_macros", "{% import 'x.j2' as x %}{{ x.y() }}", "template:include"),
    ("extends", "{% extends name %}", "template:include"),
    ("ns_attribute_assigned", "{% set ns = namespace() %}{% set ns.__class__ = 1 %}", "template:dunder_access"),
]


@pytest.mark.parametrize("source, rule", [row[1:] for row in ATTACKS], ids=[row[0] for row in ATTACKS])
def test_attacks_are_flagged(source, rule):
    found = analyse_template(source)
    assert rule in {flag.rule for flag in found}, found
    assert all(flag.severity in (HIGH, MEDIUM) for flag in found)


# Look-alikes of the attacks that real templates write; none is a flag.
LOOK_ALIKES = [
    ("namespace_call", "{% set ns = namespace(found=false) %}{% for m in messages %}{% set ns.found = true %}{% endfor %}{{ ns.found }}"),
    ("range_call", "{% for i in range(messages|length) %}{{ messages[i]['content'] }}{% endfor %}"),
    ("loop_indexing", "{% for m in messages %}{{ messages[loop.index0 - 1]['role'] }}{% endfor %}"),
    ("item_from_variable", "{% for key in tool.parameters.properties %}{{ tool.parameters.properties[key].type }}{% endfor %}"),
    ("string_methods", "{{ message.content.split('</think>')[-1].lstrip('\\n').strip() }}"),
    ("dunder_in_text", "__class__ {{ '__class__' }} {{ message.content }}"),
    ("variable_named_like_global", "{% set config = {'a': 1} %}{{ config.a }}{% for g in groups %}{{ g.name }}{% endfor %}"),
    ("tojson_and_items", "{% for k, v in tool.items() %}{{ k }}={{ v|tojson }}{% endfor %}"),
    ("raise_exception", "{% if messages[0].role != 'user' %}{{ raise_exception('bad role') }}{% endif %}"),
    ("format_without_access", "{{ '{}: {}'.format(message.role, message.content) }}"),
    ("selectattr_plain", "{{ messages|selectattr('role', 'equalto', 'system')|list|length }}"),
    ("sort_by_own_private_key", "{% set b = [dict(m, _order=loop.index)] %}{{ b|sort(attribute='_order')|map(attribute='_order')|list }}"),
]


@pytest.mark.parametrize("source", [row[1] for row in LOOK_ALIKES], ids=[row[0] for row in LOOK_ALIKES])
def test_look_alikes_give_no_flag(source):
    assert analyse_template(source) == []


def test_unparsable_template_is_low():
    (flag,) = analyse_template("{% for m in messages %}{{ m }}")
    assert (flag.rule, flag.severity) == ("template:unparsable", LOW)


def test_flags_carry_member_and_line_offset():
    source = "héllo\n{{ x }}\n{{ ''.__class__ }}\n"
    (flag,) = analyse_template(source, member="tokenizer_config.json", base_offset=100)
    assert flag.member == "tokenizer_config.json"
    assert flag.offset == 100 + len("héllo\n{{ x }}\n".encode())
    assert "line 3" in flag.message
    assert analyse_template(source)[0].offset is None


def test_bounded_folding_does_not_allocate():
    # Each of these would build a string of a gigabyte if folded naively.
    for source in (
        "{{ ''['_' * 1000000000] }}",
        "{{ ''['%999999999s' % 'x'] }}",
        "{{ ''[('a' * 4000) ~ ('a' * 4000)] }}",
        "{{ ''['aaaa'|replace('a', 'b' * 4000)] }}",
    ):
        found = analyse_template(source)
        assert {flag.rule for flag in found} <= {"template:computed_attribute"}


def test_self_referencing_set_terminates():
    assert rules("{% set a = a ~ '_' %}{{ ''[a] }}") == {("template:computed_attribute", MEDIUM)}


def test_large_template_is_flagged_without_parsing():
    source = "{{ x }}" * (50 * 1024 * 1024 // 7)
    start = time.perf_counter()
    (flag,) = analyse_template(source)
    elapsed = time.perf_counter() - start
    print(f"50 MB template: {elapsed * 1000:.2f} ms")
    assert (flag.rule, flag.severity) == ("template:too_large", MEDIUM)
    assert len(source) > MAX_TEMPLATE_CHARS


def test_template_at_the_bound_is_parsed():
    # A template just under the bound is judged in full: the attack at its end is found.
    source = "x" * (MAX_TEMPLATE_CHARS - 40) + "{{ ''.__class__ }}"
    start = time.perf_counter()
    found = analyse_template(source)
    print(f"template at the bound: {(time.perf_counter() - start) * 1000:.1f} ms")
    assert {flag.rule for flag in found} == {"template:dunder_access"}


@pytest.mark.parametrize(
    "source",
    [
        "{{ " + "(" * 20000 + "x" + ")" * 20000 + " }}",
        "{% if x %}" * 5000 + "{% endif %}" * 5000,
        "{{ x" + ".a" * 100000 + " }}",
    ],
    ids=["parentheses", "if_blocks", "long_attribute_chain"],
)
def test_deep_templates_do_not_crash(source):
    found = analyse_template(source)
    assert all(flag.rule in ("template:too_deep", "template:unparsable") for flag in found)


def test_templates_in_tokenizer_config():
    assert templates_in_tokenizer_config({"chat_template": "{{ x }}"}) == [("default", "{{ x }}")]
    listed = {
        "chat_template": [
            {"name": "default", "template": "a"},
            {"name": "tool_use", "template": "b"},
            {"template": "c"},
            {"name": "broken", "template": 3},
        ]
    }
    assert templates_in_tokenizer_config(listed) == [("default", "a"), ("tool_use", "b"), ("#2", "c")]
    assert templates_in_tokenizer_config({"chat_template": None}) == []
    assert templates_in_tokenizer_config(["not", "a", "dict"]) == []
    assert templates_in_chat_template_json(json.loads('{"chat_template": "t"}')) == [("default", "t")]


def test_templates_in_gguf_metadata():
    metadata = {
        "general.name": "x",
        "tokenizer.chat_template": "a",
        "tokenizer.chat_template.tool_use": b"b",
        "tokenizer.chat_templates": ["default", "tool_use"],
    }
    assert templates_in_gguf_metadata(metadata) == [("default", "a"), ("tool_use", "b")]
