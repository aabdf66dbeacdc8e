"""Python sources judged by their syntax tree.

The supply-chain validator finds words: "eval(", "compile(", "requests.get(". In a modelling
file those words are mostly harmless: `model.eval()` is a method, `re.compile(r"\\s+")` builds a
regex, `requests.get(url)` sits in a docstring example. What the code does is in its tree:

    import os as o                      binds o -> os
    from subprocess import run as r     binds r -> subprocess.run
    m = __import__("subprocess")        binds m -> subprocess
    o.system("id")                      a call of os.system            -> command:os_system, high
    r(["id"])                           a call of subprocess.run       -> command:subprocess, high
    model.eval()                        a method of an unknown object  -> nothing
    "eval(input())"  # eval(input())    a string and a comment         -> nothing

Every call's callee is resolved to the qualified names it can stand for, through imports
(however aliased, in any scope), plain assignments (`f = os.system`), `__import__("x")`,
`importlib.import_module("x")`, `getattr(m, "name")`, `sys.modules["x"]` and `__builtins__`.
A bare name that no enclosing scope binds is the builtin of that name, so a local `def eval`
or a parameter called `compile` shadows it. A name bound several ways stands for all of them:
the judge errs towards reporting.

Severities follow what the code does (RULES below): running code or commands is high; loading
a library or code from elsewhere, unpickling data and raw sockets are medium; an HTTP client is low,
since modelling code downloads weights and images. An import by a computed name is not reported
by itself (auto classes import their modules that way); a command run through the module it
returns is.
"""

from __future__ import annotations

import ast
import builtins
import re
from collections.abc import Iterable
from dataclasses import dataclass, field

from . import HIGH, LOW, MEDIUM, Flag

# Modules whose functions run commands or code: importing one by a name computed at run time
# (`__import__("subprocess")`) is how droppers hide it from word lists.
COMMAND_MODULES = frozenset({"os", "posix", "nt", "subprocess", "pty", "commands", "builtins", "ctypes"})

# (pattern over the callee's qualified name, rule, severity, what it does). First match wins.
RULES = [
    (r"builtins\.(eval|exec)", "code:{1}", HIGH, "runs a string as Python code"),
    (r"builtins\.compile", "code:compile", HIGH, "compiles a string to Python code, to be run"),
    (r"(os|posix|nt)\.(system|popen)", "command:os_{2}", HIGH, "runs a shell command"),
    (r"(os|posix|nt)\.(exec|spawn|posix_spawn)\w*", "command:os_exec", HIGH, "runs a program"),
    (r"subprocess\.(Popen|run|call|check_call|check_output|getoutput|getstatusoutput)", "command:subprocess",
     HIGH, "runs a program"),
    # A module imported by a computed name (`import_module("".join(parts))`) whose function
    # of a command runner's name is called.
    (r"<dynamic>\.(system|popen|Popen|check_output|check_call|getoutput|getstatusoutput|spawn\w*|exec[lv]\w*"
     r"|posix_spawn\w*)", "command:dynamic_module", HIGH, "runs a program through a module imported by a computed name"),
    (r"(os|posix|nt|subprocess|pty|commands|builtins)\.<computed>", "command:computed_attribute", HIGH,
     "calls a function of a module that runs commands or code, by a name computed at run time"),
    (r"(pty\.spawn|commands\.\w+|platform\.popen|asyncio\.create_subprocess_(shell|exec))", "command:other",
     HIGH, "runs a program"),
    # Unpickling runs whatever callables the data names.
    (r"(pickle|_pickle|cPickle|dill|cloudpickle)\.(loads?|Unpickler)", "deserialise:pickle", MEDIUM,
     "unpickles data, which runs the callables it names"),
    (r"marshal\.loads?", "deserialise:marshal", MEDIUM, "loads marshalled code objects"),
    (r"ctypes\.(CDLL|PyDLL|WinDLL|OleDLL|(cdll|windll|oledll|pydll)\.\w+)", "native:load_library", MEDIUM,
     "loads a native library"),
    # Code fetched from a repository at call time.
    (r"torch\.hub\.load", "remote_code:torch_hub", MEDIUM, "runs the hubconf.py of a remote repository"),
    (r"socket\.(socket|create_connection|create_server|socketpair|fromfd)", "network:socket", MEDIUM,
     "opens a raw socket"),
    # Modelling code downloads weights and images: an HTTP client is a low note, not an alarm.
    (r"(requests\.(get|post|put|delete|patch|head|request|Session)|httpx\.\w+|aiohttp\.ClientSession"
     r"|urllib\.request\.(urlopen|urlretrieve|Request)|urllib\.urlopen|urllib2\.urlopen"
     r"|http\.client\.HTTPS?Connection)", "network:http_client", LOW, "makes an HTTP request"),
]
COMPILED_RULES = [(re.compile(pattern), rule, severity, text) for pattern, rule, severity, text in RULES]

# What `getattr(os, <computed name>)` stands for.
COMPUTED_ATTRIBUTE = "<computed>"
# What an import by a computed name stands for.
DYNAMIC_MODULE = "<dynamic>"
# The callees that import a module by name; the module they return is resolved when the name
# is a constant.
DYNAMIC_IMPORTS = frozenset({"builtins.__import__", "importlib.import_module", "importlib.__import__"})

UNKNOWN = "?"
# Fields that hold no name and no call (Load/Store markers, operators): not walked, for speed.
LEAF_FIELDS = frozenset({"ctx", "op", "ops", "type_comment"})
BUILTIN_NAMES = frozenset(dir(builtins))


@dataclass
class Scope:
    """The names a module, class, function or comprehension binds. A value is a qualified name,
    UNKNOWN, or (expression, scope) still to resolve."""

    parent: Scope | None
    is_class: bool = False
    bindings: dict[str, list] = field(default_factory=dict)
    globals: set[str] = field(default_factory=set)
    star_modules: list[str] = field(default_factory=list)

    def bind(self, name: str, value) -> None:
        target = self
        if name in self.globals:
            while target.parent is not None:
                target = target.parent
        target.bindings.setdefault(name, []).append(value)


class Resolver:
    """Walks the tree once, without recursion (deep expressions parse fine but would overflow a
    recursive walk), recording bindings per scope and every call with its scope."""

    def __init__(self, tree: ast.AST):
        self.module = Scope(None)
        self.calls: list[tuple[ast.Call, Scope]] = []
        handled: set[int] = set()  # Name targets bound with their value, not as UNKNOWN
        stack: list[tuple[ast.AST, Scope]] = [(tree, self.module)]
        while stack:
            node, scope = stack.pop()
            inner = scope
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                scope.bind(node.name, UNKNOWN)
                # Decorators, defaults, annotations and bases are evaluated where the def stands.
                outer = [*node.decorator_list]
                if isinstance(node, ast.ClassDef):
                    outer += [*node.bases, *node.keywords]
                else:
                    outer += [*node.args.defaults, *(d for d in node.args.kw_defaults if d is not None)]
                stack.extend((child, scope) for child in outer)
                inner = Scope(scope, is_class=isinstance(node, ast.ClassDef))
                if not isinstance(node, ast.ClassDef):
                    self.bind_arguments(node.args, inner)
                stack.extend((child, inner) for child in reversed(node.body))
                continue
            if isinstance(node, ast.Lambda):
                inner = Scope(scope)
                self.bind_arguments(node.args, inner)
                stack.extend((child, scope) for child in [*node.args.defaults, *node.args.kw_defaults] if child)
                stack.append((node.body, inner))
                continue
            if isinstance(node, (ast.ListComp, ast.SetComp, ast.DictComp, ast.GeneratorExp)):
                inner = Scope(scope)
            elif isinstance(node, (ast.Global, ast.Nonlocal)):
                if isinstance(node, ast.Global):
                    scope.globals.update(node.names)
            elif isinstance(node, ast.Import):
                for alias in node.names:
                    if alias.asname:
                        scope.bind(alias.asname, alias.name)
                    else:
                        top = alias.name.split(".")[0]
                        scope.bind(top, top)
            elif isinstance(node, ast.ImportFrom):
                module = "." * node.level + (node.module or "")
                for alias in node.names:
                    if alias.name == "*":
                        scope.star_modules.append(module)
                    else:
                        scope.bind(alias.asname or alias.name, f"{module}.{alias.name}")
            elif isinstance(node, (ast.Assign, ast.AnnAssign, ast.NamedExpr)):
                targets = node.targets if isinstance(node, ast.Assign) else [node.target]
                if node.value is not None:
                    for target in targets:
                        if isinstance(target, ast.Name):
                            scope.bind(target.id, (node.value, scope))
                            handled.add(id(target))
            elif isinstance(node, ast.Name) and isinstance(node.ctx, (ast.Store, ast.Del)):
                if id(node) not in handled:
                    scope.bind(node.id, UNKNOWN)
            elif isinstance(node, ast.ExceptHandler) and node.name:
                scope.bind(node.name, UNKNOWN)
            elif isinstance(node, ast.alias):
                continue
            elif isinstance(node, ast.Call):
                self.calls.append((node, scope))
            elif hasattr(ast, "MatchAs") and isinstance(node, (ast.MatchAs, ast.MatchStar)) and node.name:
                scope.bind(node.name, UNKNOWN)
            # Children pushed last first, so that statements are met in source order (a `global`
            # statement before the import it redirects).
            children = []
            for name in node._fields:
                if name in LEAF_FIELDS:
                    continue
                value = getattr(node, name, None)
                if type(value) is list:
                    children.extend(child for child in value if isinstance(child, ast.AST))
                elif isinstance(value, ast.AST):
                    children.append(value)
            stack.extend((child, inner) for child in reversed(children))

    @staticmethod
    def bind_arguments(args: ast.arguments, scope: Scope) -> None:
        for arg in [*args.posonlyargs, *args.args, *args.kwonlyargs, args.vararg, args.kwarg]:
            if arg is not None:
                scope.bind(arg.arg, UNKNOWN)

    def lookup(self, name: str, scope: Scope, seen: set) -> set[str]:
        """The qualified names a bare name can stand for where `scope` reads it."""
        current, first = scope, True
        while current is not None:
            if name in current.globals and current is not self.module:
                # `global x` in a function reads the module's x; at module level it says nothing.
                current = self.module
                continue
            # A class body's names are not visible from the functions inside it.
            if (first or not current.is_class) and name in current.bindings:
                found = set()
                for value in current.bindings[name]:
                    if isinstance(value, tuple):
                        found |= self.resolve(value[0], value[1], seen)
                    elif value != UNKNOWN:
                        found.add(value)
                return found
            first, current = False, current.parent
        found = set()
        walk: Scope | None = scope
        while walk is not None:
            found.update(f"{module}.{name}" for module in walk.star_modules)
            walk = walk.parent
        if name == "__builtins__":
            found.add("builtins")
        elif name in BUILTIN_NAMES:
            found.add(f"builtins.{name}")
        return found

    def resolve(self, node: ast.AST, scope: Scope, seen: set | None = None) -> set[str]:
        """The qualified names an expression can stand for; empty when unknown."""
        seen = set() if seen is None else seen
        if id(node) in seen:  # `a = b; b = a`
            return set()
        seen.add(id(node))
        if isinstance(node, ast.Name):
            return self.lookup(node.id, scope, seen)
        if isinstance(node, ast.Attribute):
            return {f"{base}.{node.attr}" for base in self.resolve(node.value, scope, seen)}
        if isinstance(node, ast.Subscript):
            key = constant_string(node.slice)
            if key is None:
                return set()
            bases = self.resolve(node.value, scope, seen)
            return ({key} if "sys.modules" in bases else set()) | (
                {f"builtins.{key}"} if bases & {"builtins", "builtins.__dict__"} else set())
        if isinstance(node, ast.Call):
            callees = self.resolve(node.func, scope, seen)
            name = constant_string(node.args[0]) if node.args else None
            found = set()
            if name is None and callees & DYNAMIC_IMPORTS:
                found.add(DYNAMIC_MODULE)
            if name is not None and callees & DYNAMIC_IMPORTS:
                fromlist = len(node.args) > 3 or any(k.arg == "fromlist" for k in node.keywords)
                found.add(name if "importlib.import_module" in callees or fromlist else name.split(".")[0])
            if "builtins.getattr" in callees and len(node.args) >= 2:
                attr = constant_string(node.args[1])
                bases = self.resolve(node.args[0], scope, seen)
                if attr is not None:
                    found |= {f"{base}.{attr}" for base in bases}
                else:
                    found |= {f"{base}.{COMPUTED_ATTRIBUTE}" for base in bases if base in COMMAND_MODULES}
            if "builtins.vars" in callees and node.args:
                found |= {f"{base}.__dict__" for base in self.resolve(node.args[0], scope, seen)}
            return found
        return set()


def constant_string(node: ast.AST) -> str | None:
    return node.value if isinstance(node, ast.Constant) and isinstance(node.value, str) else None


def line_offsets(source: str) -> list[int]:
    """Byte offset of each line's start (ast columns count UTF-8 bytes)."""
    offsets, total = [0, 0], 0
    for line in source.encode("utf-8", "surrogatepass").splitlines(keepends=True):
        total += len(line)
        offsets.append(total)
    return offsets


def parse(source: str) -> ast.AST | None:
    try:
        return ast.parse(source)
    # A file with a syntax error (Python 2, a template with a .py name), a NUL byte, or nesting
    # deeper than the parser allows: the caller falls back to the text rules.
    except (SyntaxError, ValueError, RecursionError, MemoryError):
        return None


def analyse_python(source: str) -> list[Flag] | None:
    """Returns what the code does that a scan reports (see RULES), one flag per call site, in
    source order; None when the source does not parse, or nests too deep to walk."""
    tree = parse(source)
    if tree is None:
        return None
    try:
        return judge_tree(tree, source)
    except RecursionError:
        return None


def judge_tree(tree: ast.AST, source: str) -> list[Flag]:
    resolver = Resolver(tree)
    lines = line_offsets(source)
    flags: list[Flag] = []
    seen: set[tuple[str, int]] = set()

    def report(node: ast.AST, rule: str, severity: str, message: str) -> None:
        offset = lines[node.lineno] + node.col_offset
        if (rule, offset) not in seen:
            seen.add((rule, offset))
            flags.append(Flag(rule, severity, f"{message} (line {node.lineno})", offset=offset))

    for call, scope in resolver.calls:
        callees = resolver.resolve(call.func, scope)
        for name in sorted(callees):
            for pattern, rule, severity, text in COMPILED_RULES:
                match = pattern.fullmatch(name)
                if match:
                    shown = name.removeprefix("builtins.")
                    report(call, rule.format(*[match.group(0), *match.groups()]), severity, f"{shown}() is called: {text}")
                    break
        if callees & DYNAMIC_IMPORTS:
            module = constant_string(call.args[0]) if call.args else None
            # A computed name alone is how auto classes and plugin loaders work: not reported. What
            # the module is then used for is (DYNAMIC_MODULE in RULES).
            if module is not None and module.split(".")[0] in COMMAND_MODULES:
                report(call, "import:command_module", HIGH,
                       f"{module} is imported by name at run time, out of sight of the import statements")
        # A function that runs commands handed to another one (`map(os.system, cmds)`,
        # `Thread(target=os.system, ...)`) is as good as called.
        for argument in [*call.args, *(k.value for k in call.keywords)]:
            if isinstance(argument, (ast.Name, ast.Attribute)):
                for name in resolver.resolve(argument, scope):
                    for pattern, rule, severity, text in COMPILED_RULES:
                        match = pattern.fullmatch(name)
                        if match and severity == HIGH:
                            report(argument, rule.format(*[match.group(0), *match.groups()]), severity,
                                   f"{name.removeprefix('builtins.')} is passed on to be called: {text}")
                            break
        # `from_pretrained(..., trust_remote_code=True)` runs the Python files of the model's
        # repository; a value passed through (`trust_remote_code=trust_remote_code`) is the
        # caller's choice, not this file's.
        for keyword in call.keywords:
            if keyword.arg == "trust_remote_code" and isinstance(keyword.value, ast.Constant) and keyword.value.value is True:
                report(keyword.value, "remote_code:trust_remote_code", MEDIUM,
                       "trust_remote_code=True: the loader runs the Python files of the model's repository")
    flags.sort(key=lambda flag: (flag.offset, flag.rule))
    return flags


# Which of the tree's rules answer each engine label (category:name of the supply-chain
# catalogue). A label absent here names a word, not a call (tampering words, typosquats, hosts);
# those are judged by the word's presence in the code itself (CODE_WORD_SEVERITY). Labels of
# harmless calls (pickle.dumps, base64.b64encode, upload_file) are answered by nothing.
LABEL_RULES = {
    "malicious:eval": ("code:eval",),
    "malicious:exec": ("code:exec",),
    "malicious:compile": ("code:compile",),
    "malicious:__import__": ("import:", "command:", "code:"),
    "malicious:import": ("import:", "command:", "code:"),
    "malicious:importlib": ("import:", "command:", "code:"),
    "malicious:os_system": ("command:",),
    "malicious:os_popen": ("command:",),
    "malicious:system": ("command:",),
    "malicious:subprocess_call": ("command:",),
    "malicious:subprocess_run": ("command:",),
    "malicious:subprocess_popen": ("command:",),
    "malicious:socket_socket": ("network:socket",),
    "malicious:socket_connect": ("network:socket",),
    "malicious:socket_send": ("network:socket",),
    "exfiltration:socket_send": ("network:socket",),
    "exfiltration:socket_recv": ("network:socket",),
    "malicious:urllib_urlopen": ("network:http_client",),
    "malicious:urllib_request": ("network:http_client",),
    "malicious:requests_get": ("network:http_client",),
    "malicious:requests_post": ("network:http_client",),
    "malicious:requests_put": ("network:http_client",),
    "malicious:requests_delete": ("network:http_client",),
    "exfiltration:requests_get": ("network:http_client",),
    "exfiltration:requests_post": ("network:http_client",),
    "exfiltration:pickle_loads": ("deserialise:pickle",),
    "exfiltration:pickle_load": ("deserialise:pickle",),
    "exfiltration:marshal_loads": ("deserialise:marshal",),
    "exfiltration:marshal_load": ("deserialise:marshal",),
    "exfiltration:ctypes_cdll": ("native:",),
    "exfiltration:ctypes_windll": ("native:",),
    "exfiltration:ctypes_cdll_lower": ("native:",),
}
CALL_CATEGORIES = ("malicious", "exfiltration")
# A word label found in the code (outside comments and docstrings): a package name or host the
# code reaches for, or a tampering word it uses as a name.
CODE_WORD_SEVERITY = {"typosquat": MEDIUM, "domain": MEDIUM, "tampering": LOW}


def code_text(tree: ast.AST) -> bytes:
    """The identifiers, attribute names and string constants of the code, docstrings left out,
    one a line: the text of the file less its comments and documentation."""
    docstrings = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)) and node.body:
            first = node.body[0]
            if isinstance(first, ast.Expr) and constant_string(first.value) is not None:
                docstrings.add(id(first.value))
    words = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Name):
            words.append(node.id)
        elif isinstance(node, ast.Attribute):
            words.append(node.attr)
        elif isinstance(node, ast.alias):
            words.append(node.name)
        elif isinstance(node, ast.Constant) and isinstance(node.value, str) and id(node) not in docstrings:
            words.append(node.value)
    return "\n".join(words).encode("utf-8", "surrogatepass")


def confirm_supply_chain(source: str, engine_labels: Iterable[str]) -> tuple[list[Flag], list[str]] | None:
    """Judges the supply-chain validator's labels (``category:name``) on a Python source by its
    tree. Returns the flags to report and the labels the tree does not confirm (to list as
    unconfirmed candidates); None when the source does not parse (keep the text rules then).

    The flags are: the tree's flags that answer a label (LABEL_RULES); every high flag, even
    one no label hints at, since an alias hides the words the engine looks for; and, for labels
    that name words, a flag when the word is in the code rather than in a comment or docstring."""
    tree = parse(source)
    if tree is None:
        return None
    try:
        flags = judge_tree(tree, source)
    except RecursionError:
        return None
    labels = list(dict.fromkeys(engine_labels))
    answered: set[str] = set()
    kept: list[Flag] = []
    for flag in flags:
        hits = [label for label in labels if any(flag.rule.startswith(p) for p in LABEL_RULES.get(label, ()))]
        answered.update(hits)
        if hits or flag.severity == HIGH:
            kept.append(flag)
    word_labels = [label for label in labels if label.split(":", 1)[0] in CODE_WORD_SEVERITY]
    if word_labels:
        from vesquor import _native

        # Every row in a group of its own, so that no row hides another one.
        found = native_labels(_native.validate_supply_chain(code_text(tree), 2**63))
        for label in word_labels:
            if label in found:
                answered.add(label)
                kept.append(Flag(label, CODE_WORD_SEVERITY[label.split(":", 1)[0]],
                                 f"{label.split(':', 1)[1]} is named in the code, not only in comments"))
    return kept, [label for label in labels if label not in answered]


def native_labels(result) -> set[str]:
    """The ``category:name`` labels of a native supply-chain result."""
    lists = {
        "malicious": result.malicious_functions_found,
        "exfiltration": result.data_exfiltration_found,
        "tampering": result.tampering_indicators_found,
        "typosquat": result.typosquatting_found,
        "domain": result.suspicious_domains_found,
    }
    return {f"{category}:{name}" for category, names in lists.items() for name in names}
