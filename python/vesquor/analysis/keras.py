"""Keras model configs: the JSON that `.keras` archives keep in config.json and legacy `.h5`
files keep in their `model_config` attribute. Loading a model rebuilds every object the config
names, so the config is code in three ways:

- a `Lambda` layer (or any `__lambda__` value, such as a loss) carries a Python function, either
  as base64 of marshalled bytecode, read here with `marshal_reader` to list the names it uses,
  or as a reference to a function in a module;
- an object whose `module` or `registered_name` lies outside Keras imports that module, like a
  pickle's GLOBAL: harmless for a package that ships custom layers, code execution for `os`;
- a `TFOpLambda` layer calls a TensorFlow function by name, and a few of those read or write
  files or run Python.

A Keras 3 serialised object looks like
    {"module": "keras.layers", "class_name": "Dense", "config": {...}, "registered_name": null}
and a legacy one like
    {"class_name": "Lambda", "config": {"function": ["<base64>", null, null], "function_type": "lambda", "module": "__main__"}}

The walk is iterative: a config nested 10,000 levels deep is read without recursion. A config
given as text is parsed with `json.loads`, which recurses; text too deep for it is a finding
(Keras's own loader fails the same way) rather than an error.
"""

from __future__ import annotations

import base64
import binascii
import json
from collections.abc import Callable, Iterable
from typing import Any

from vesquor.analysis import HIGH, LOW, MEDIUM, Flag
from vesquor.analysis.marshal_reader import MarshalError, read_code

# Real model configs are tens to hundreds of kilobytes (a large transformer: a few megabytes).
MAX_CONFIG_BYTES = 64 << 20

# Top-level packages whose objects a Keras config names in ordinary models: Keras itself (all
# its generations) and the official model libraries built on it. Anything else is an import of
# code that ships outside the model.
KERAS_PACKAGES = frozenset({"keras", "tf_keras", "keras_hub", "keras_nlp", "keras_cv", "keras_rs", "tensorflow"})

# Modules that reach the operating system, files, the network or Python's evaluator: a config
# that imports from them is high, like a pickle that does. Matched on the top-level package.
DANGEROUS_MODULES = frozenset(
    {
        "os",
        "posix",
        "nt",
        "subprocess",
        "sys",
        "shutil",
        "socket",
        "importlib",
        "runpy",
        "pickle",
        "marshal",
        "ctypes",
        "pty",
        "code",
        "codeop",
        "pdb",
        "webbrowser",
        "http",
        "urllib",
        "requests",
        "multiprocessing",
        "threading",
        "signal",
        "tempfile",
        "pathlib",
        "io",
    }
)

# Functions of the `builtins` module that evaluate code, import or touch files.
DANGEROUS_BUILTINS = frozenset(
    {"eval", "exec", "compile", "open", "__import__", "getattr", "setattr", "delattr", "input", "breakpoint", "globals", "locals", "vars"}
)

# Names that, used by a marshalled Lambda body, show it reaches beyond tensor arithmetic. The
# Lambda is high in any case; these are named in the message.
SUSPICIOUS_CODE_NAMES = DANGEROUS_MODULES | DANGEROUS_BUILTINS | frozenset(
    {"system", "popen", "spawn", "Popen", "check_output", "check_call", "run", "call", "remove", "unlink", "rmtree", "connect", "urlopen", "loads", "load"}
)

# TensorFlow functions, by the dotted name a TFOpLambda records (with or without "tf."), that
# read or write files, load native code, or run arbitrary Python. Other ops are tensor maths.
DANGEROUS_TF_OPS = (
    "io.read_file",
    "io.write_file",
    "io.gfile",
    "io.matching_files",
    "gfile",
    "read_file",
    "write_file",
    "py_function",
    "numpy_function",
    "py_func",
    "compat.v1.py_func",
    "load_op_library",
    "load_library",
    "raw_ops.ReadFile",
    "raw_ops.WriteFile",
    "raw_ops.MatchingFiles",
    "raw_ops.PyFunc",
    "raw_ops.EagerPyFunc",
    "raw_ops.ImmutableConst",
    "debugging.experimental",
    "summary.create_file_writer",
    "saved_model",
)

RULE_SEVERITY = {
    # A Lambda layer or a lambda value: Python code runs when the model is loaded or called.
    "keras:lambda_layer": HIGH,
    # An object imported from a module that reaches the system or an evaluator.
    "keras:dangerous_import": HIGH,
    # An object imported from a module outside Keras: custom code the model needs installed.
    "keras:custom_object": MEDIUM,
    # A TFOpLambda layer calling a TensorFlow function that reads or writes files or runs Python.
    "keras:dangerous_tf_op": HIGH,
    # A config Keras could not load either (not JSON, not an object, too deep, too large).
    "keras:unreadable_config": MEDIUM,
    # A .keras archive without config.json: not a model Keras loads.
    "keras:missing_config": LOW,
}


def _flag(rule: str, message: str, member: str) -> Flag:
    return Flag(rule, RULE_SEVERITY[rule], message, member)


def analyse_keras_config(config: dict[str, Any] | str | bytes, *, member: str = "") -> list[Flag]:
    """Judges a Keras model config, parsed or as JSON text. Returns the flags in walk order.
    Text that is not JSON, over `MAX_CONFIG_BYTES`, or too deep for `json.loads` gives one
    `keras:unreadable_config` flag."""
    if isinstance(config, (str, bytes, bytearray)):
        if len(config) > MAX_CONFIG_BYTES:
            return [_flag("keras:unreadable_config", f"config of {len(config)} bytes is over the {MAX_CONFIG_BYTES} bound", member)]
        try:
            config = json.loads(config)
        except RecursionError:
            return [_flag("keras:unreadable_config", "config nested too deep to parse", member)]
        except (ValueError, UnicodeDecodeError) as error:
            return [_flag("keras:unreadable_config", f"config is not JSON: {error}", member)]
    flags: list[Flag] = []
    seen: set[tuple[str, str]] = set()
    for rule, message in _walk(config):
        if (rule, message) not in seen:
            seen.add((rule, message))
            flags.append(_flag(rule, message, member))
    return flags


def _walk(root: Any) -> Iterable[tuple[str, str]]:
    """Yields (rule, message) for every object in the config, depth first, without recursion.
    Each stack entry carries the name of the nearest enclosing layer, for messages."""
    stack: list[tuple[Any, str, bool]] = [(root, "", False)]
    while stack:
        value, layer, in_lambda = stack.pop()
        if isinstance(value, list):
            stack.extend((item, layer, in_lambda) for item in reversed(value))
            continue
        if not isinstance(value, dict):
            continue
        class_name = value.get("class_name")
        if isinstance(class_name, str):
            inner = value.get("config")
            if isinstance(inner, dict) and isinstance(inner.get("name"), str):
                layer = inner["name"]
            # The function inside a Lambda layer is described with the layer, not again.
            if not (in_lambda and class_name == "__lambda__"):
                yield from _judge_object(value, layer)
            in_lambda = in_lambda or class_name == "Lambda"
        stack.extend((item, layer, in_lambda) for item in reversed(list(value.values())))


def _where(layer: str) -> str:
    return f"layer {layer!r}" if layer else "the model"


def _judge_object(obj: dict[str, Any], layer: str) -> Iterable[tuple[str, str]]:
    class_name = obj["class_name"]
    config = obj.get("config")
    if class_name == "Lambda" and isinstance(config, dict):
        yield "keras:lambda_layer", f"Lambda {_where(layer)} runs Python code: {_describe_function(config.get('function'), config)}"
        if config.get("output_shape_type") == "lambda" or _is_lambda_value(config.get("output_shape")):
            yield "keras:lambda_layer", f"Lambda {_where(layer)} computes its output shape with Python code: {_describe_function(config.get('output_shape'), {'module': config.get('output_shape_module')})}"
    elif class_name == "__lambda__":
        yield "keras:lambda_layer", f"a lambda in {_where(layer)} runs Python code: {_describe_function(obj, {})}"
    elif class_name == "TFOpLambda" and isinstance(config, dict):
        operation = config.get("function")
        if isinstance(operation, str) and _is_dangerous_tf_op(operation):
            yield "keras:dangerous_tf_op", f"TFOpLambda {_where(layer)} calls tf.{operation.removeprefix('tf.')}"
    yield from _judge_import(obj, layer)


def _judge_import(obj: dict[str, Any], layer: str) -> Iterable[tuple[str, str]]:
    """An object's `module` (Keras 3, and legacy Lambda function references) and the package
    of its `registered_name` ("package>Name") are imports."""
    class_name = obj["class_name"]
    config = obj.get("config")
    module = obj.get("module")
    registered = obj.get("registered_name")
    if isinstance(module, str) and module and module.split(".")[0] not in KERAS_PACKAGES:
        target = class_name
        # A function is serialised as {"module": m, "class_name": "function", "config": name}.
        if class_name == "function" and isinstance(config, str):
            target = config
        # The module is what gets imported; the registered package names the same code again.
        yield from _judge_module(module, target, layer)
    elif isinstance(registered, str) and ">" in registered:
        package = registered.split(">", 1)[0]
        if package.split(".")[0] not in KERAS_PACKAGES:
            yield from _judge_module(package, registered.split(">", 1)[1], layer)
    elif isinstance(class_name, str) and ">" in class_name:
        package, name = class_name.split(">", 1)
        if package.split(".")[0] not in KERAS_PACKAGES:
            yield from _judge_module(package, name, layer)
    # A legacy Lambda referring to a named function keeps the module in its config.
    if class_name == "Lambda" and isinstance(config, dict) and config.get("function_type") == "function":
        function_module = config.get("module")
        if isinstance(function_module, str) and isinstance(config.get("function"), str):
            yield from _judge_module(function_module, config["function"], layer)


def _judge_module(module: str, name: str, layer: str) -> Iterable[tuple[str, str]]:
    top = module.split(".")[0]
    if top in KERAS_PACKAGES:
        return
    reference = f"{module}.{name}"
    if top in DANGEROUS_MODULES or top == "builtins" and name in DANGEROUS_BUILTINS:
        yield "keras:dangerous_import", f"{_where(layer)} imports {reference}"
    elif top != "builtins":
        yield "keras:custom_object", f"{_where(layer)} imports {reference} from outside Keras"


def _is_dangerous_tf_op(operation: str) -> bool:
    name = operation.removeprefix("tf.")
    return any(name == op or name.startswith(op + ".") for op in DANGEROUS_TF_OPS)


def _is_lambda_value(value: Any) -> bool:
    return isinstance(value, dict) and value.get("class_name") == "__lambda__"


def _describe_function(function: Any, config: dict[str, Any]) -> str:
    """What the function of a Lambda is: the names its marshalled code uses, or the function it
    refers to. Keras 3 writes {"class_name": "__lambda__", "config": {"code": b64, ...}};
    legacy Keras writes [b64, defaults, closure] (or a bare b64 string) with function_type
    "lambda", or the function's name with function_type "function" and its module."""
    code = None
    if _is_lambda_value(function) and isinstance(function.get("config"), dict):
        code = function["config"].get("code")
    elif isinstance(function, list) and function and isinstance(function[0], str):
        code = function[0]
    elif isinstance(function, str) and config.get("function_type") != "function":
        code = function
    elif isinstance(function, dict) and isinstance(function.get("config"), str):
        return f"function {function.get('module', '?')}.{function['config']}"
    if isinstance(function, str) and config.get("function_type") == "function":
        return f"function {config.get('module') or '?'}.{function}"
    if not isinstance(code, str):
        return "function of an unknown form"
    return _describe_marshalled(code)


def _describe_marshalled(encoded: str) -> str:
    try:
        raw = base64.b64decode(encoded.encode("ascii"), validate=False)
    except (binascii.Error, UnicodeEncodeError, ValueError):
        return "marshalled code that is not base64"
    try:
        summary = read_code(raw)
    except MarshalError as error:
        return f"marshalled code this reader does not follow ({error})"
    names = summary.all_names()
    strings = [value for value in summary.all_string_constants() if value.isidentifier()]
    suspicious = [name for name in names + strings if name in SUSPICIOUS_CODE_NAMES]
    listed = ", ".join(names[:20]) or "none"
    message = f"marshalled code using names: {listed}"
    if suspicious:
        message += f" (reaches the system through: {', '.join(dict.fromkeys(suspicious))})"
    return message


def analyse_keras_archive(read_member: Callable[[str], bytes | None], names: Iterable[str] | None = None) -> list[Flag]:
    """Judges a `.keras` zip archive: its config.json through `analyse_keras_config`, and
    metadata.json for being JSON. `read_member(name)` returns a member's bytes, or None when
    there is no such member; `names` (the archive's member names, when known) lets the check
    of config.json's presence skip a read. The weights member is left to the weights scan."""
    flags: list[Flag] = []
    members = set(names) if names is not None else None
    config = read_member("config.json") if members is None or "config.json" in members else None
    if config is None:
        flags.append(_flag("keras:missing_config", "archive has no config.json", "config.json"))
    else:
        flags.extend(analyse_keras_config(config, member="config.json"))
    metadata = read_member("metadata.json") if members is None or "metadata.json" in members else None
    if metadata is not None:
        try:
            if len(metadata) > MAX_CONFIG_BYTES:
                raise ValueError("over the size bound")
            json.loads(metadata)
        except (ValueError, RecursionError, UnicodeDecodeError) as error:
            flags.append(_flag("keras:unreadable_config", f"metadata.json is not JSON: {error}", "metadata.json"))
    return flags


def analyse_h5(file: Any) -> list[Flag]:
    """Judges a legacy Keras `.h5` file, given as a path or a seekable binary file object: its
    `model_config` attribute (the model) and its `training_config` attribute (losses and
    metrics can be lambdas and custom objects too). A file without them (a weights-only file)
    gives no flag; an attribute over `MAX_CONFIG_BYTES` is a flag without being read. Errors of
    h5py on a file that is not HDF5 propagate: the caller's per-file guard reports them."""
    import h5py

    flags: list[Flag] = []
    with h5py.File(file, "r") as handle:
        for attribute in ("model_config", "training_config"):
            if attribute not in handle.attrs:
                continue
            stored = handle.attrs.get_id(attribute).get_storage_size()
            if stored > MAX_CONFIG_BYTES:
                flags.append(_flag("keras:unreadable_config", f"attribute {attribute} of {stored} bytes is over the {MAX_CONFIG_BYTES} bound", attribute))
                continue
            value = handle.attrs[attribute]
            if hasattr(value, "tobytes") and not isinstance(value, (bytes, str)):
                value = value.tobytes()
            if not isinstance(value, (bytes, str)):
                flags.append(_flag("keras:unreadable_config", f"attribute {attribute} is not text", attribute))
                continue
            flags.extend(analyse_keras_config(value, member=attribute))
    return flags
