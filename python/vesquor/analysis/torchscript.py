"""TorchScript code: the `code/` members of a TorchScript zip hold the model's methods as
Python-syntax source, compiled and run by the loader. Real members look like

    def forward(self: __torch__.vad.model.Model, x: Tensor) -> Tensor:
      _0 = torch.conv1d(x, self.weight, None, [1], [0], [1])
      ops.prim.RaiseException("bad input", "builtins.ValueError")
      return torch.relu(_0)

so every call goes to `torch.*` (ATen operators), `ops.prim` / `ops.aten` / `ops.quantized`,
methods of `self` and values, or `__torch__.*` code of the same archive. What is judged:

- calls into Python modules that reach the system (`os.system`, `subprocess.run`,
  `socket.socket`, `builtins.eval`), and the builtins `open`, `eval`, `exec`, `__import__`;
  `import` statements, which real members never hold;
- ATen operators that read files (`torch.from_file`);
- operators and classes from a namespace outside the ones PyTorch ships (`ops.my_ext.run`,
  `torch.classes.my_ext.Obj`): they exist only once a native library has been loaded.

The source is parsed with `ast`; a member that does not parse (the loader rejects it too) is
scanned token by token for the same dotted calls.
"""

from __future__ import annotations

import ast
import io
import re
import tokenize
from collections.abc import Generator, Iterable

from vesquor.analysis import HIGH, LOW, MEDIUM, Flag

# Members of real models are a few kilobytes each (the largest we have seen: tens). Python's
# tokenizer reads about a megabyte a second, so 4 Mi characters bound the work to seconds.
MAX_CODE_CHARS = 4 << 20

# Python modules whose functions reach the operating system, files, the network or the
# interpreter. A TorchScript member that calls into one is not compiled model code.
SYSTEM_MODULES = frozenset(
    {
        "os",
        "posix",
        "nt",
        "subprocess",
        "sys",
        "shutil",
        "socket",
        "builtins",
        "importlib",
        "runpy",
        "pty",
        "ctypes",
        "urllib",
        "requests",
        "http",
        "pickle",
        "marshal",
        "io",
        "pathlib",
        "tempfile",
        "webbrowser",
        "multiprocessing",
    }
)

# Bare builtins that open files or evaluate code. `getattr` is not one of them here: real
# members read numbered submodules with `getattr(self, "0")`.
SYSTEM_BUILTINS = frozenset({"open", "eval", "exec", "compile", "__import__", "input", "breakpoint"})

# ATen operators that read or write files by name.
FILE_OPERATORS = frozenset({"from_file", "_load_for_mobile", "save", "load"})

# Operator namespaces (`ops.<ns>.*`, `torch.ops.<ns>.*`) and class namespaces
# (`torch.classes.<ns>.*`) that PyTorch itself registers.
TORCH_NAMESPACES = frozenset(
    {"prim", "aten", "quantized", "_quantized", "quantized_decomposed", "_caffe2", "profiler", "_test", "image", "torchvision", "torchaudio", "fbgemm", "xnnpack", "_nnapi", "mkldnn", "_c10d_functional", "c10d", "rpc", "dist_c10d", "cuda", "mps", "onednn", "sparse", "prepacked", "inductor", "higher_order", "_xnnpack", "mkl"}
)

RULE_SEVERITY = {
    # A call into the operating system, files, the network or Python's evaluator.
    "torchscript:system_call": HIGH,
    # An ATen operator that reads or writes a file by name.
    "torchscript:file_operator": HIGH,
    # An import statement: real TorchScript members never hold one.
    "torchscript:import": HIGH,
    # An operator or class from a namespace that a native library outside PyTorch registers.
    "torchscript:custom_op": MEDIUM,
    # Code the loader would not compile.
    "torchscript:unparsable": LOW,
    # A member far larger than real ones; only its first MAX_CODE_CHARS are read, by tokens.
    "torchscript:too_large": MEDIUM,
}


def analyse_torchscript_code(source: str, member: str) -> list[Flag]:
    """Judges one `code/` member of a TorchScript archive. Returns flags in source order, each
    once, with the line in the message. Source over `MAX_CODE_CHARS` is a flag of its own, and
    its first `MAX_CODE_CHARS` characters are judged by tokens."""
    findings: list[tuple[str, int, str]] = []
    tree = None
    if len(source) > MAX_CODE_CHARS:
        findings.append(("torchscript:too_large", 1, f"{len(source)} characters, over the {MAX_CODE_CHARS} bound; the start is read by tokens"))
    else:
        try:
            tree = ast.parse(source)
        except (SyntaxError, ValueError, RecursionError, MemoryError) as error:
            line = getattr(error, "lineno", None) or 1
            findings.append(("torchscript:unparsable", line, f"does not parse as Python: {type(error).__name__}"))
    if tree is not None:
        findings.extend(_judge_tree(tree))
    else:
        findings.extend(_judge_tokens(source))
    flags: list[Flag] = []
    seen: set[tuple[str, int, str]] = set()
    for rule, line, message in sorted(findings, key=lambda f: f[1]):
        if (rule, line, message) not in seen:
            seen.add((rule, line, message))
            flags.append(Flag(rule, RULE_SEVERITY[rule], f"line {line}: {message}", member))
    return flags


def _dotted(node: ast.AST) -> str | None:
    """`a.b.c` for a chain of attributes on a name, else None."""
    parts = []
    while isinstance(node, ast.Attribute):
        parts.append(node.attr)
        node = node.value
    if not isinstance(node, ast.Name):
        return None
    parts.append(node.id)
    return ".".join(reversed(parts))


def _judge_tree(tree: ast.AST) -> Iterable[tuple[str, int, str]]:
    # ast.walk keeps its own queue: no recursion however deep the code nests.
    for node in ast.walk(tree):
        line = getattr(node, "lineno", 1)
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            names = ", ".join(alias.name for alias in node.names)
            module = f"from {node.module} " if isinstance(node, ast.ImportFrom) and node.module else ""
            yield "torchscript:import", line, f"{module}import {names}"
        elif isinstance(node, ast.Call):
            name = _dotted(node.func)
            if name is not None:
                yield from _judge_name(name, line, called=True)
        elif isinstance(node, ast.Attribute) and isinstance(node.ctx, ast.Load):
            # An operator taken as a value (`_0 = ops.my_ext.run`) is called later.
            name = _dotted(node)
            if name is not None and name.split(".")[0] in ("ops", "torch"):
                yield from _judge_name(name, line, called=False)


def _judge_name(name: str, line: int, called: bool) -> Iterable[tuple[str, int, str]]:
    parts = name.split(".")
    root = parts[0]
    if called and root in SYSTEM_MODULES and len(parts) > 1:
        yield "torchscript:system_call", line, f"calls {name}"
    elif called and len(parts) == 1 and root in SYSTEM_BUILTINS:
        yield "torchscript:system_call", line, f"calls {name}"
    if parts[:2] == ["torch", "ops"]:
        parts = parts[1:]
    if parts[0] == "ops" and len(parts) >= 3:
        namespace, operator = parts[1], parts[2]
        if namespace not in TORCH_NAMESPACES:
            yield "torchscript:custom_op", line, f"uses operator {namespace}::{operator} from a library outside PyTorch"
        elif namespace == "aten" and operator in FILE_OPERATORS:
            yield "torchscript:file_operator", line, f"calls aten::{operator}, which reads or writes a file"
    elif parts[0] == "torch" and len(parts) >= 2:
        if parts[1] == "classes" and len(parts) >= 4 and parts[2] not in TORCH_NAMESPACES:
            yield "torchscript:custom_op", line, f"uses class {parts[2]}.{parts[3]} from a library outside PyTorch"
        elif len(parts) == 2 and parts[1] in FILE_OPERATORS and called:
            yield "torchscript:file_operator", line, f"calls torch.{parts[1]}, which reads or writes a file"
        elif parts[1] in ("jit", "serialization", "hub", "package") and called and re.search(r"load|save|download", parts[-1]):
            # torch.jit.load, torch.serialization.load, torch.hub.load...: another model loaded
            # (and its code run) from a file or the network; not torch.jit.annotate and the like.
            yield "torchscript:file_operator", line, f"calls {name}, which loads or saves a file or downloads"


def _judge_tokens(source: str) -> Iterable[tuple[str, int, str]]:
    """Dotted names followed by `(` in the token stream, judged like calls; `import` when a
    logical line starts with `import` or `from`. Strings and comments are tokens of their own
    and never match. Where the tokenizer gives up (an unclosed bracket, nesting past its limit)
    it starts again on the next line, so each line is read about once."""
    lines = source[:MAX_CODE_CHARS].splitlines(keepends=True)
    first = 0
    while first < len(lines):
        stopped_at = yield from _judge_token_run(lines, first)
        if stopped_at is None:
            return
        first = max(stopped_at, first + 1)


def _judge_token_run(lines: list[str], first: int) -> Generator[tuple[str, int, str], None, int | None]:
    """Judges tokens from line index `first` on; returns None at the end of the source, or the
    index of the line after the one where tokenizing failed."""
    remaining = iter(lines[first:])
    dotted: list[str] = []
    line = 1
    expect_name = True
    first_of_line: str | None = None
    try:
        for token in tokenize.generate_tokens(lambda: next(remaining, "")):
            row = token.start[0] + first
            if token.type in (tokenize.NEWLINE, tokenize.NL):
                first_of_line = None
            elif first_of_line is None and token.type not in (tokenize.INDENT, tokenize.DEDENT, tokenize.COMMENT):
                first_of_line = token.string
            if token.type == tokenize.NAME and token.string == "import" and first_of_line in ("import", "from"):
                yield "torchscript:import", row, "import statement"
            if token.type == tokenize.NAME and expect_name:
                if not dotted:
                    line = row
                dotted.append(token.string)
                expect_name = False
            elif token.type == tokenize.OP and token.string == "." and dotted and not expect_name:
                expect_name = True
            else:
                if token.type == tokenize.OP and token.string == "(" and dotted and not expect_name:
                    yield from _judge_name(".".join(dotted), line, called=True)
                dotted = []
                expect_name = True
                if token.type == tokenize.NAME:
                    dotted.append(token.string)
                    line = row
                    expect_name = False
    except (tokenize.TokenError, SyntaxError) as error:
        position = getattr(error, "lineno", None)
        if position is None and len(error.args) > 1 and isinstance(error.args[1], tuple):
            position = error.args[1][0]
        return first + (position or 1)
    return None
