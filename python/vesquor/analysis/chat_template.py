"""Chat templates: Jinja source that an inference server renders on every request.

The template is parsed with jinja2's own parser and never rendered. What is judged is the
syntax tree: a template that reaches Python's object model does it by reading an attribute or
an item whose name starts with an underscore (``''.__class__.__mro__[1].__subclasses__()``),
by calling a method that reaches the operating system (``os.popen('id')``), or by reading an
attribute of one of the callables Jinja puts in every template's globals
(``cycler.__init__.__globals__``). Hiding the name does not help the attacker: every name in an
access position is folded to its constant value first, through ``~``, ``+``, ``%``, ``|join``,
``|format``, ``|reverse``, ``|replace``, ``|lower`` and friends, string methods, and variables
set earlier in the template. For example

    {% set a = '__cla' ~ 'ss__' %}{{ ''|attr(a) }}           folds to  |attr('__class__')
    {{ ''[('%c' % 95) * 2 ~ 'class' ~ '_' * 2] }}            folds to  ''['__class__']

A name that is built from strings but cannot be folded (a loop variable in the middle of a
concatenation, a filter we do not model) is flagged on its own: the real chat templates of
every family we know look up fixed names or plain variables, and never build one.

Work is bounded: a template over `MAX_TEMPLATE_CHARS` is a finding without being parsed, the
tree is walked with an explicit stack, folding stops at `MAX_FOLD_DEPTH` and at
`MAX_FOLDED_CHARS` per value, and a template nested too deep for the parser is a finding.
"""

from __future__ import annotations

import re
import sys
from collections.abc import Iterable, Mapping
from typing import Any

from vesquor.analysis import HIGH, LOW, MEDIUM, Flag

# Real chat templates are a few kilobytes; the largest of the families we test against (tool
# calling with long built-in instructions) is 17 KB. jinja2's parser takes about 20 to 30 us per
# character of dense expression code, so 256 Ki characters (15 times the largest real template)
# keep the worst case to a few seconds; a larger template is reported without being parsed.
MAX_TEMPLATE_CHARS = 256 << 10

# Folding a value through more than this many nested expressions or variable references gives
# up (the value is then unknown); real names are built in a few steps.
MAX_FOLD_DEPTH = 64

# A folded string longer than this is unknown: attribute names are short, and `'_' * 10**9`
# or `'%999999999s' % ''` must not allocate.
MAX_FOLDED_CHARS = 4096

# A variable assigned in several places folds to each of its values; past this many, unknown.
MAX_ALTERNATIVES = 16

# Attribute names that lead from a value to code, frames or module globals without starting
# with an underscore (those starting with one are all flagged). Python 2 spellings are kept:
# some template engines still map them.
DANGEROUS_ATTRIBUTES = frozenset(
    {
        "mro",
        "func_globals",
        "func_code",
        "func_closure",
        "f_globals",
        "f_locals",
        "f_builtins",
        "f_back",
        "f_code",
        "gi_frame",
        "gi_code",
        "cr_frame",
        "cr_code",
        "ag_frame",
        "ag_code",
        "tb_frame",
        "tb_next",
        "co_code",
        "im_func",
        "im_self",
        "im_class",
    }
)

# Calls that reach the operating system, a file or Python's own evaluator. A chat template
# formats messages; none of these names is a string or list method it could mean instead.
DANGEROUS_CALLS = frozenset(
    {
        "popen",
        "system",
        "spawn",
        "spawnl",
        "spawnv",
        "execl",
        "execv",
        "execve",
        "execvp",
        "fork",
        "eval",
        "exec",
        "execfile",
        "compile",
        "open",
        "import_module",
        "__import__",
        "getattr",
        "setattr",
        "delattr",
        "check_output",
        "check_call",
        "run",
        "call",
        "load_module",
        "loads",
    }
)

# Names that Jinja (or a Flask application around it) puts in every template's globals. Each is
# a Python function or object whose attributes lead to module globals, so reading any attribute
# of the bare name is an escape. Calling them is ordinary Jinja (`namespace()` and `range()`
# are used by real chat templates for loop state), so only attribute and item access counts;
# a template variable of the same name (`{% set g = ... %}`) is not the global.
ESCAPE_GLOBALS = frozenset(
    {
        "cycler",
        "joiner",
        "namespace",
        "lipsum",
        "range",
        "dict",
        "self",
        "config",
        "request",
        "session",
        "g",
        "url_for",
        "get_flashed_messages",
    }
)

# Filters and string methods whose result we compute when every argument is known. Filters
# that can allocate without bound (`center`, `indent`, `wordwrap`) are not folded.
_FOLDED_FILTERS = frozenset(
    {
        "join",
        "format",
        "reverse",
        "replace",
        "lower",
        "upper",
        "title",
        "capitalize",
        "trim",
        "string",
        "list",
        "first",
        "last",
        "default",
        "d",
        "safe",
        "e",
        "escape",
        "int",
    }
)
_FOLDED_METHODS = frozenset(
    {"replace", "lower", "upper", "title", "capitalize", "strip", "lstrip", "rstrip", "join", "format"}
)

# Filters and tests that read an attribute named by a string argument: `map(attribute='x')`,
# `selectattr('x')`, `sort(attribute='a.b')`, `map('attr', 'x')`.
_ATTRIBUTE_READING_FILTERS = frozenset(
    {"attr", "map", "select", "reject", "selectattr", "rejectattr", "sort", "groupby", "sum", "unique", "min", "max"}
)

RULE_SEVERITY = {
    # A template reads an attribute that leads into Python's object model.
    "template:dunder_access": HIGH,
    # A template reads an attribute of a Jinja or Flask global callable.
    "template:global_escape": HIGH,
    # A template calls something that reaches the operating system or an evaluator.
    "template:dangerous_call": HIGH,
    # A template builds an attribute or item name from strings we cannot fold.
    "template:computed_attribute": MEDIUM,
    # A template that includes, imports or extends another: with a file loader that reads any
    # template file the server can reach, and no real chat template does it.
    "template:include": MEDIUM,
    # A template too large to parse within our bounds; real ones are a few kilobytes.
    "template:too_large": MEDIUM,
    # A template nested deeper than the parser can follow: no real template is.
    "template:too_deep": MEDIUM,
    # A template a loader would refuse: it does no harm, but it is not a working model file.
    "template:unparsable": LOW,
}

_UNKNOWN: Any = object()


def analyse_template(source: str, *, member: str = "", base_offset: int | None = None) -> list[Flag]:
    """Judges one chat template. Returns the flags found, in source order, each once.

    `member` is copied into every flag. When `base_offset` (the byte offset of the template's
    first character in its file) is given, a flag's offset is that of the start of the line it
    points at; otherwise offsets are None. The template is never rendered; a template that
    does not parse is a low flag, one over `MAX_TEMPLATE_CHARS` a medium flag without parsing.
    """
    if len(source) > MAX_TEMPLATE_CHARS:
        return [_flag("template:too_large", f"template of {len(source)} characters is over the {MAX_TEMPLATE_CHARS} bound; not parsed", member, base_offset)]
    tree, problem = _parse(source)
    if tree is None:
        rule, message = problem
        return [_flag(rule, message, member, base_offset)]
    judge = _TemplateJudge(tree)
    line_offsets = _line_byte_offsets(source) if base_offset is not None else None
    flags: list[Flag] = []
    seen: set[tuple[str, int, str]] = set()
    for rule, lineno, message in sorted(judge.findings, key=lambda f: (f[1], f[0], f[2])):
        if (rule, lineno, message) in seen:
            continue
        seen.add((rule, lineno, message))
        offset = None
        if line_offsets is not None and base_offset is not None:
            offset = base_offset + line_offsets[min(max(lineno, 1), len(line_offsets)) - 1]
        flags.append(Flag(rule, RULE_SEVERITY[rule], f"line {lineno}: {message}", member, offset))
    return flags


def _flag(rule: str, message: str, member: str, base_offset: int | None) -> Flag:
    return Flag(rule, RULE_SEVERITY[rule], message, member, base_offset)


def _parse(source: str) -> tuple[Any, tuple[str, str]]:
    """Returns (tree, _) or (None, (rule, message)). jinja2's parser recurses once or more per
    nesting level, so a template nested past the interpreter's limit raises RecursionError,
    which is reported rather than raised. The environment is the immutable sandbox: parsing
    does not depend on it, and nothing here ever renders."""
    from jinja2 import TemplateSyntaxError
    from jinja2.sandbox import ImmutableSandboxedEnvironment

    environment = ImmutableSandboxedEnvironment(extensions=["jinja2.ext.loopcontrols", _generation_tag()])
    try:
        return environment.parse(source), ("", "")
    except TemplateSyntaxError as error:
        return None, ("template:unparsable", f"does not parse: {error.message} (line {error.lineno})")
    except RecursionError:
        return None, ("template:too_deep", f"nested deeper than the parser follows (recursion limit {sys.getrecursionlimit()})")


def _generation_tag() -> Any:
    """The `{% generation %}...{% endgeneration %}` block that chat-template loaders accept to
    mark the assistant's part of a conversation (real templates use it for training masks).
    Its body is ordinary template code, kept in the tree so that it is judged like the rest."""
    from jinja2.ext import Extension

    class GenerationTag(Extension):
        tags = {"generation"}

        def parse(self, parser: Any) -> Any:
            next(parser.stream)
            return parser.parse_statements(("name:endgeneration",), drop_needle=True)

    return GenerationTag


def _line_byte_offsets(source: str) -> list[int]:
    offsets = [0]
    total = 0
    for line in source.splitlines(keepends=True):
        total += len(line.encode("utf-8", "surrogatepass"))
        offsets.append(total)
    return offsets


def _is_dangerous_name(name: str) -> bool:
    return name.startswith("_") or name in DANGEROUS_ATTRIBUTES


def _is_internal_name(name: str) -> bool:
    """A dunder or name-mangled attribute (`__class__`, `_TemplateReference__context`), or one of
    the interpreter's internals: what an escape from the sandbox goes through."""
    return "__" in name or name in DANGEROUS_ATTRIBUTES


def _dangerous_parts(value: Any) -> list[str]:
    """The dangerous names in a folded attribute name of an attribute filter; a dotted path
    (`sort(attribute='a.b')`) is read part by part, as Jinja's attribute filters do. These filters
    read the items of a list, mostly dicts the template built itself, by key: a key with one
    leading underscore (`sort(attribute='_order')`) is an ordinary key there."""
    if isinstance(value, str):
        return [part for part in value.split(".") if _is_internal_name(part)]
    return []


# `{0.__class__}` or `{x[__globals__]}` in a str.format pattern reads attributes too.
_FORMAT_FIELD_ACCESS = re.compile(r"\{[^{}]*?(?:\.|\[)\s*(_\w*|" + "|".join(sorted(DANGEROUS_ATTRIBUTES)) + r")\b")


class _TemplateJudge:
    """Walks a parsed template once, with an explicit stack, and records (rule, line, message)."""

    def __init__(self, tree: Any) -> None:
        from jinja2 import nodes

        self.nodes = nodes
        self.findings: list[tuple[str, int, str]] = []
        self.assignments: dict[str, list[Any]] = {}
        self.bound_names: set[str] = set()
        self.block_names: set[str] = set()
        all_nodes = self._collect(tree)
        self._record_bindings(all_nodes)
        for node in all_nodes:
            self._judge(node)

    # -- pass 1: every node, and what each variable may hold ---------------------------------

    def _collect(self, tree: Any) -> list[Any]:
        collected = []
        stack = [tree]
        while stack:
            node = stack.pop()
            collected.append(node)
            stack.extend(reversed(list(node.iter_child_nodes())))
        return collected

    def _record_bindings(self, all_nodes: list[Any]) -> None:
        n = self.nodes
        for node in all_nodes:
            if isinstance(node, n.Assign):
                self._bind_target(node.target, node.node)
            elif isinstance(node, n.AssignBlock):
                self._bind_target(node.target, node.body)
            elif isinstance(node, n.For):
                self._bind_target(node.target, None)
            elif isinstance(node, (n.Macro, n.CallBlock)):
                for argument in node.args:
                    self._bind_target(argument, None)
                if isinstance(node, n.Macro):
                    self.bound_names.add(node.name)
            elif isinstance(node, n.With):
                for target, value in zip(node.targets, node.values):
                    self._bind_target(target, value)
            elif isinstance(node, n.Block):
                self.block_names.add(node.name)
            elif isinstance(node, (n.Import, n.FromImport)):
                names = [node.target] if isinstance(node, n.Import) else [
                    name[1] if isinstance(name, tuple) else name for name in node.names
                ]
                for name in names:
                    self.bound_names.add(name)
                    self.assignments.setdefault(name, []).append(None)

    def _bind_target(self, target: Any, value: Any) -> None:
        n = self.nodes
        if isinstance(target, n.Name):
            self.bound_names.add(target.name)
            self.assignments.setdefault(target.name, []).append(value)
            # `namespace(a='x')` sets the attributes read later as `ns.a`.
            if isinstance(value, n.Call) and isinstance(value.node, n.Name) and value.node.name == "namespace":
                for keyword in value.kwargs:
                    self.assignments.setdefault(f"{target.name}.{keyword.key}", []).append(keyword.value)
        elif isinstance(target, n.Tuple):
            for item in target.items:
                self._bind_target(item, None)
        elif isinstance(target, n.NSRef):
            self.assignments.setdefault(f"{target.name}.{target.attr}", []).append(value)
            if _is_dangerous_name(target.attr):
                self._found("template:dunder_access", target, f"assigns to attribute {target.attr!r}")

    # -- pass 2: judge each access and call ---------------------------------------------------

    def _found(self, rule: str, node: Any, message: str) -> None:
        self.findings.append((rule, getattr(node, "lineno", 1) or 1, message))

    def _judge(self, node: Any) -> None:
        n = self.nodes
        if isinstance(node, n.Getattr):
            self._judge_name_access(node, node.attr, node.node, "attribute")
        elif isinstance(node, n.Getitem):
            if isinstance(node.arg, n.Slice):
                return
            self._judge_computed(node, node.arg, node.node, "item")
        elif isinstance(node, (n.Filter, n.Test)):
            self._judge_filter(node)
        elif isinstance(node, n.Call):
            self._judge_call(node)
        elif isinstance(node, (n.Include, n.Import, n.FromImport, n.Extends)):
            names = self._fold_alternatives(node.template)
            shown = ", ".join(repr(name) for name in names) if names else "a computed name"
            self._found("template:include", node, f"loads another template ({shown})")

    def _judge_name_access(self, node: Any, name: str, owner: Any, kind: str) -> None:
        n = self.nodes
        if _is_dangerous_name(name):
            self._found("template:dunder_access", node, f"reads {kind} {name!r}")
        if isinstance(owner, n.Name) and owner.name in ESCAPE_GLOBALS and owner.name not in self.bound_names:
            if not (owner.name == "self" and name in self.block_names):
                self._found("template:global_escape", node, f"reads {kind} {name!r} of the global {owner.name!r}")

    def _judge_computed(self, node: Any, name_node: Any, owner: Any, kind: str, any_unknown: bool = False) -> None:
        """`any_unknown`: a name that does not fold is suspicious even when it is not built from
        strings (`|attr(message.content)`: no real template uses `|attr` at all)."""
        values = self._fold_alternatives(name_node)
        if values is None:
            if any_unknown or self._builds_string(name_node):
                self._found("template:computed_attribute", node, f"reads an {kind} whose name is computed and does not fold to a constant")
            return
        for value in values:
            if isinstance(value, str):
                self._judge_name_access(node, value, owner, kind)

    def _judge_filter(self, node: Any) -> None:
        if node.name not in _ATTRIBUTE_READING_FILTERS:
            return
        arguments = list(node.args) + [keyword.value for keyword in node.kwargs]
        if node.name == "attr":
            if node.args:
                self._judge_computed(node, node.args[0], node.node, "attribute", any_unknown=True)
            return
        for argument in arguments:
            values = self._fold_alternatives(argument)
            for value in values or ():
                for part in _dangerous_parts(value):
                    self._found("template:dunder_access", node, f"filter {node.name!r} reads attribute {part!r}")

    def _judge_call(self, node: Any) -> None:
        n = self.nodes
        callee = node.node
        names: list[Any] = []
        if isinstance(callee, n.Name):
            names = [callee.name] if callee.name not in self.bound_names else []
        elif isinstance(callee, n.Getattr):
            names = [callee.attr]
        elif isinstance(callee, n.Getitem):
            names = list(self._fold_alternatives(callee.arg) or ())
        for name in names:
            if isinstance(name, str) and name in DANGEROUS_CALLS:
                self._found("template:dangerous_call", node, f"calls {name!r}")
        if isinstance(callee, n.Getattr) and callee.attr in ("format", "format_map"):
            for pattern in self._fold_alternatives(callee.node) or ():
                if isinstance(pattern, str) and (match := _FORMAT_FIELD_ACCESS.search(pattern)):
                    self._found("template:dunder_access", node, f"format pattern reads attribute {match.group(1)!r}")

    # -- constant folding ------------------------------------------------------------------------

    def _fold_alternatives(self, node: Any) -> list[Any] | None:
        """Every value `node` may hold, or None when one of them is unknown."""
        values = self._fold(node, 0, frozenset())
        if values is _UNKNOWN:
            return None
        return values

    def _fold(self, node: Any, depth: int, visiting: frozenset[str]) -> Any:
        """A list of possible values (str, int, or list of those) or _UNKNOWN."""
        n = self.nodes
        if depth > MAX_FOLD_DEPTH or node is None:
            return _UNKNOWN
        deeper = depth + 1
        if isinstance(node, n.Const):
            return [node.value] if isinstance(node.value, (str, int)) and not isinstance(node.value, bool) else _UNKNOWN
        if isinstance(node, n.TemplateData):
            return [node.data]
        if isinstance(node, n.Output):
            return self._combine([self._fold(child, deeper, visiting) for child in node.nodes], lambda *parts: _join_strings(parts))
        if isinstance(node, list):
            return self._combine([self._fold(child, deeper, visiting) for child in node], lambda *parts: _join_strings(parts))
        if isinstance(node, (n.List, n.Tuple)):
            return self._combine([self._fold(item, deeper, visiting) for item in node.items], lambda *items: list(items))
        if isinstance(node, n.Name):
            return self._fold_variable(node.name, deeper, visiting)
        if isinstance(node, n.NSRef):
            return self._fold_variable(f"{node.name}.{node.attr}", deeper, visiting)
        if isinstance(node, n.Getattr) and isinstance(node.node, n.Name):
            key = f"{node.node.name}.{node.attr}"
            if key in self.assignments:
                return self._fold_variable(key, deeper, visiting)
            return _UNKNOWN
        if isinstance(node, n.Concat):
            return self._combine([self._fold(child, deeper, visiting) for child in node.nodes], lambda *parts: _join_strings(parts))
        if isinstance(node, (n.Add, n.Mul, n.Mod)):
            left, right = self._fold(node.left, deeper, visiting), self._fold(node.right, deeper, visiting)
            return self._combine([left, right], _BINARY[type(node).__name__])
        if isinstance(node, n.Filter):
            return self._fold_filter(node, deeper, visiting)
        if isinstance(node, n.Call) and isinstance(node.node, n.Getattr) and node.node.attr in _FOLDED_METHODS:
            receiver = self._fold(node.node.node, deeper, visiting)
            arguments = [self._fold(argument, deeper, visiting) for argument in node.args]
            method = node.node.attr
            return self._combine([receiver, *arguments], lambda value, *args: _call_method(value, method, args))
        if isinstance(node, n.CondExpr):
            return self._union([self._fold(node.expr1, deeper, visiting), self._fold(node.expr2, deeper, visiting)])
        if isinstance(node, n.Getitem):
            return self._combine(
                [self._fold(node.node, deeper, visiting), self._fold(node.arg, deeper, visiting)], _index
            ) if not isinstance(node.arg, n.Slice) else self._fold_slice(node, deeper, visiting)
        return _UNKNOWN

    def _fold_variable(self, name: str, depth: int, visiting: frozenset[str]) -> Any:
        if name in visiting or name not in self.assignments:
            return _UNKNOWN
        inner = visiting | {name}
        return self._union([self._fold(value, depth, inner) for value in self.assignments[name]])

    def _fold_filter(self, node: Any, depth: int, visiting: frozenset[str]) -> Any:
        if node.name not in _FOLDED_FILTERS or node.dyn_args is not None or node.dyn_kwargs is not None:
            return _UNKNOWN
        value = self._fold(node.node, depth, visiting)
        arguments = [self._fold(argument, depth, visiting) for argument in node.args]
        keywords = {keyword.key: self._fold(keyword.value, depth, visiting) for keyword in node.kwargs}
        names = list(keywords)
        name = node.name
        return self._combine(
            [value, *arguments, *keywords.values()],
            lambda v, *rest: _apply_filter(name, v, rest[: len(arguments)], dict(zip(names, rest[len(arguments) :]))),
        )

    def _fold_slice(self, node: Any, depth: int, visiting: frozenset[str]) -> Any:
        n = self.nodes
        bounds = []
        for part in (node.arg.start, node.arg.stop, node.arg.step):
            bounds.append([None] if part is None else self._fold(part, depth, visiting))
        return self._combine(
            [self._fold(node.node, depth, visiting), *bounds],
            lambda value, start, stop, step: value[start:stop:step]
            if isinstance(value, (str, list)) and all(b is None or isinstance(b, int) for b in (start, stop, step)) and step != 0
            else _UNKNOWN,
        ) if isinstance(node.arg, n.Slice) else _UNKNOWN

    @staticmethod
    def _union(alternatives: Iterable[Any]) -> Any:
        result: list[Any] = []
        for values in alternatives:
            if values is _UNKNOWN:
                return _UNKNOWN
            for value in values:
                if value not in result:
                    result.append(value)
        return result if len(result) <= MAX_ALTERNATIVES else _UNKNOWN

    @staticmethod
    def _combine(operands: list[Any], operation: Any) -> Any:
        """Applies `operation` to every combination of the operands' values; unknown when an
        operand is, when an application fails, or when there are too many combinations."""
        combinations: list[list[Any]] = [[]]
        for values in operands:
            if values is _UNKNOWN:
                return _UNKNOWN
            combinations = [prefix + [value] for prefix in combinations for value in values]
            if len(combinations) > MAX_ALTERNATIVES:
                return _UNKNOWN
        results: list[Any] = []
        for combination in combinations:
            try:
                value = operation(*combination)
            except (TypeError, ValueError, IndexError, KeyError, OverflowError, AttributeError):
                return _UNKNOWN
            if value is _UNKNOWN or not _small(value):
                return _UNKNOWN
            if value not in results:
                results.append(value)
        return results

    def _builds_string(self, node: Any) -> bool:
        """Whether `node` builds a string from parts (concatenation, formatting, a string
        filter or method), looking through variables. Plain variables and arithmetic are how
        real templates index lists and dicts, and are not counted."""
        n = self.nodes
        stack = [(node, 0)]
        seen_names: set[str] = set()
        while stack:
            current, depth = stack.pop()
            if depth > MAX_FOLD_DEPTH or current is None:
                continue
            if isinstance(current, (n.Concat, n.Mod)):
                return True
            if isinstance(current, n.Add) and (isinstance(current.left, n.Const) and isinstance(current.left.value, str) or isinstance(current.right, n.Const) and isinstance(current.right.value, str)):
                return True
            if isinstance(current, n.Filter) and current.name in _FOLDED_FILTERS | {"attr"} and current.name not in ("default", "d", "int", "first", "last"):
                return True
            if isinstance(current, n.Call) and isinstance(current.node, n.Getattr) and current.node.attr in _FOLDED_METHODS:
                return True
            if isinstance(current, n.Name) and current.name not in seen_names:
                seen_names.add(current.name)
                for value in self.assignments.get(current.name, ()):
                    if value is not None:
                        stack.append((value, depth + 1))
                continue
            if isinstance(current, n.Node):
                stack.extend((child, depth + 1) for child in current.iter_child_nodes())
        return False


def _small(value: Any) -> bool:
    if isinstance(value, str):
        return len(value) <= MAX_FOLDED_CHARS
    if isinstance(value, list):
        return len(value) <= MAX_FOLDED_CHARS and all(_small(item) for item in value)
    if isinstance(value, int):
        return abs(value) <= 1 << 32
    return value is None


def _join_strings(parts: Iterable[Any]) -> Any:
    pieces = [part if isinstance(part, str) else str(part) if isinstance(part, int) else _UNKNOWN for part in parts]
    if any(piece is _UNKNOWN for piece in pieces):
        return _UNKNOWN
    return _bounded("".join(pieces))


def _bounded(value: Any) -> Any:
    return value if _small(value) else _UNKNOWN


def _add(left: Any, right: Any) -> Any:
    if isinstance(left, str) and isinstance(right, str) or isinstance(left, int) and isinstance(right, int):
        return _bounded(left + right)
    if isinstance(left, list) and isinstance(right, list):
        return _bounded(left + right)
    return _UNKNOWN


def _multiply(left: Any, right: Any) -> Any:
    if isinstance(left, int) and isinstance(right, (str, list)):
        left, right = right, left
    if isinstance(left, (str, list)) and isinstance(right, int):
        if len(left) * max(right, 0) > MAX_FOLDED_CHARS:
            return _UNKNOWN
        return left * right
    if isinstance(left, int) and isinstance(right, int):
        return _bounded(left * right)
    return _UNKNOWN


# `%` in a pattern with a width or precision over this is not folded: `'%999999999s' % ''`.
_FORMAT_WIDTH = re.compile(r"%[-+ #0]*(\d+|\*)?(?:\.(\d+|\*))?")


def _percent_format(pattern: Any, arguments: Any) -> Any:
    if isinstance(pattern, int) and isinstance(arguments, int):
        return pattern % arguments if arguments else _UNKNOWN
    if not isinstance(pattern, str):
        return _UNKNOWN
    for match in _FORMAT_WIDTH.finditer(pattern):
        for number in match.groups():
            if number == "*" or number is not None and int(number) > MAX_FOLDED_CHARS:
                return _UNKNOWN
    if isinstance(arguments, list):
        arguments = tuple(arguments)
    if isinstance(arguments, dict):
        return _UNKNOWN
    return _bounded(pattern % arguments)


_BINARY = {"Add": _add, "Mul": _multiply, "Mod": _percent_format}


def _index(value: Any, key: Any) -> Any:
    if isinstance(value, (str, list)) and isinstance(key, int):
        return value[key]
    return _UNKNOWN


def _apply_filter(name: str, value: Any, args: tuple[Any, ...], kwargs: Mapping[str, Any]) -> Any:
    if name == "join":
        separator = args[0] if args else kwargs.get("d", "")
        if not isinstance(value, (list, str)) or not isinstance(separator, str):
            return _UNKNOWN
        return _join_strings(_interleave(list(value), separator))
    if name == "format":
        if kwargs:
            return _UNKNOWN
        return _percent_format(value, list(args))
    if name == "reverse":
        return value[::-1] if isinstance(value, (str, list)) else _UNKNOWN
    if name == "replace":
        return _call_method(value, "replace", args)
    if name in ("lower", "upper", "title", "capitalize"):
        return getattr(value, name)() if isinstance(value, str) else _UNKNOWN
    if name == "trim":
        return value.strip() if isinstance(value, str) else _UNKNOWN
    if name in ("string", "safe", "e", "escape"):
        return value if isinstance(value, str) else str(value) if isinstance(value, int) else _UNKNOWN
    if name == "list":
        return list(value) if isinstance(value, (str, list)) else _UNKNOWN
    if name in ("first", "last"):
        return (value[0] if name == "first" else value[-1]) if isinstance(value, (str, list)) and value else _UNKNOWN
    if name in ("default", "d"):
        return value
    if name == "int":
        return int(value) if isinstance(value, int) or isinstance(value, str) and value.strip().lstrip("-").isdigit() and len(value) < 12 else _UNKNOWN
    return _UNKNOWN


def _interleave(items: list[Any], separator: str) -> list[Any]:
    result: list[Any] = []
    for index, item in enumerate(items):
        if index:
            result.append(separator)
        result.append(item)
    return result


def _call_method(value: Any, method: str, args: tuple[Any, ...]) -> Any:
    if not isinstance(value, str) or not all(isinstance(a, (str, int, list)) for a in args):
        return _UNKNOWN
    if method == "replace":
        if len(args) < 2 or not isinstance(args[0], str) or not isinstance(args[1], str):
            return _UNKNOWN
        # Every occurrence may grow by len(new); bound the result before computing it.
        if args[0] and value.count(args[0]) * len(args[1]) > MAX_FOLDED_CHARS or not args[0] and len(value) * len(args[1]) > MAX_FOLDED_CHARS:
            return _UNKNOWN
        return value.replace(args[0], args[1], *[a for a in args[2:3] if isinstance(a, int)])
    if method == "join":
        if len(args) != 1 or not isinstance(args[0], (list, str)):
            return _UNKNOWN
        return _join_strings(_interleave(list(args[0]), value))
    if method == "format":
        # str.format with constant arguments: the pattern itself is judged by the caller.
        if _FORMAT_FIELD_ACCESS.search(value) or re.search(r"\{[^{}]*:[^{}]*\d{5,}", value):
            return _UNKNOWN
        return _bounded(value.format(*args))
    if method in ("strip", "lstrip", "rstrip"):
        return getattr(value, method)(*[a for a in args[:1] if isinstance(a, str)])
    return getattr(value, method)()


def templates_in_tokenizer_config(obj: Any) -> list[tuple[str, str]]:
    """The chat templates of a parsed tokenizer_config.json: `chat_template` as one string
    (named "default") or as a list of {"name", "template"} entries (each under its name, or
    "#<index>" when the entry has none). Entries that are not strings are skipped: a loader
    rejects them before rendering anything."""
    if not isinstance(obj, Mapping):
        return []
    return _templates_from_value(obj.get("chat_template"))


def templates_in_chat_template_json(obj: Any) -> list[tuple[str, str]]:
    """The templates of a parsed chat_template.json (`{"chat_template": ...}`, either form)."""
    return templates_in_tokenizer_config(obj)


def templates_in_gguf_metadata(metadata: Mapping[str, Any]) -> list[tuple[str, str]]:
    """The templates among GGUF metadata values: `tokenizer.chat_template` (named "default")
    and each `tokenizer.chat_template.<name>` (named <name>). Values may be str or UTF-8 bytes."""
    found: list[tuple[str, str]] = []
    for key, value in metadata.items():
        if key == "tokenizer.chat_template":
            name = "default"
        elif key.startswith("tokenizer.chat_template."):
            name = key[len("tokenizer.chat_template.") :]
        else:
            continue
        if isinstance(value, (bytes, bytearray)):
            value = bytes(value).decode("utf-8", "replace")
        if isinstance(value, str):
            found.append((name, value))
    return found


def _templates_from_value(value: Any) -> list[tuple[str, str]]:
    if isinstance(value, str):
        return [("default", value)]
    found: list[tuple[str, str]] = []
    if isinstance(value, list):
        for index, entry in enumerate(value):
            if isinstance(entry, Mapping) and isinstance(entry.get("template"), str):
                name = entry.get("name")
                found.append((name if isinstance(name, str) else f"#{index}", entry["template"]))
    return found
