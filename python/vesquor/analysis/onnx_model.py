"""ONNX models: the protobuf is read with the onnx package's own message definitions, and never
with external data loaded. Three things in it make a loader do more than arithmetic:

- a tensor stored outside the file names its file in `external_data["location"]`, and loaders
  join that to the model's folder: an absolute path, a `..` component, or a link that resolves
  outside the folder reads (or, on save, writes) any file;
- a node whose domain is not one of the standard operator sets needs a custom operator library,
  which is native code the user is asked to load;
- a tensor whose data does not match its declared shape and type is malformed, and a native
  loader that trusts the shape reads past the data.

Graphs nest: `If`, `Loop` and `Scan` carry subgraphs in attributes, and model-local functions
have bodies of their own. All of them are walked with one explicit stack, so depth costs
nothing, and each node is visited once: a graph of a million nodes takes a few seconds.
"""

from __future__ import annotations

import math
import os
import posixpath
import re
from collections.abc import Iterable
from typing import Any

from vesquor.analysis import HIGH, LOW, MEDIUM, Flag

# Domains whose operators every ONNX runtime implements, plus the contrib operator sets that
# ship inside the main runtime (exported transformer models use them): none of them asks the
# user to load a library. Every other domain does, unless the model defines it as a function.
STANDARD_DOMAINS = frozenset(
    {
        "",
        "ai.onnx",
        "ai.onnx.ml",
        "ai.onnx.training",
        "ai.onnx.preview.training",
        "com.microsoft",
        "com.microsoft.nchwc",
        "com.microsoft.experimental",
        "com.ms.internal.nhwc",
    }
)

# Bytes per element by TensorProto.DataType; packed 4-bit types hold two elements per byte,
# written here as a fraction. Strings and undefined types are not sized.
_ELEMENT_BYTES: dict[int, float] = {
    1: 4,  # FLOAT
    2: 1,  # UINT8
    3: 1,  # INT8
    4: 2,  # UINT16
    5: 2,  # INT16
    6: 4,  # INT32
    7: 8,  # INT64
    9: 1,  # BOOL
    10: 2,  # FLOAT16
    11: 8,  # DOUBLE
    12: 4,  # UINT32
    13: 8,  # UINT64
    14: 8,  # COMPLEX64
    15: 16,  # COMPLEX128
    16: 2,  # BFLOAT16
    17: 1,  # FLOAT8E4M3FN
    18: 1,  # FLOAT8E4M3FNUZ
    19: 1,  # FLOAT8E5M2
    20: 1,  # FLOAT8E5M2FNUZ
    21: 0.5,  # UINT4
    22: 0.5,  # INT4
    23: 0.5,  # FLOAT4E2M1
    24: 1,  # FLOAT8E8M0
}

# Models far larger than this are split with external data; a single protobuf cannot pass 2 GiB.
MAX_MODEL_BYTES = 2 << 30

RULE_SEVERITY = {
    # External data whose location leaves the model's folder: a read (or write) of any file.
    "onnx:external_path": HIGH,
    # Operators from a domain that needs a custom operator library (native code).
    "onnx:custom_domain": MEDIUM,
    # A tensor whose data does not match its declared shape and type.
    "onnx:size_mismatch": MEDIUM,
    # Not an ONNX protobuf a loader could read.
    "onnx:unreadable": LOW,
}


def _flag(rule: str, message: str, member: str) -> Flag:
    return Flag(rule, RULE_SEVERITY[rule], message, member)


def analyse_onnx(data_or_path: bytes | str | os.PathLike[str], model_dir: str | os.PathLike[str] | None = None, *, member: str = "") -> list[Flag]:
    """Judges an ONNX model given as bytes or as a path. `model_dir` is the folder that external
    data locations are relative to (a path's own folder when not given); without it, only the
    location's own text is judged. Returns the flags in walk order, each once. Bytes that are
    not an ONNX protobuf give one `onnx:unreadable` flag."""
    from google.protobuf.message import DecodeError
    from onnx import ModelProto

    if isinstance(data_or_path, (bytes, bytearray, memoryview)):
        data = bytes(data_or_path)
    else:
        path = os.fspath(data_or_path)
        if model_dir is None:
            model_dir = os.path.dirname(os.path.abspath(path))
        with open(path, "rb") as handle:
            data = handle.read(MAX_MODEL_BYTES + 1)
    if len(data) > MAX_MODEL_BYTES:
        return [_flag("onnx:unreadable", "over 2 GiB: no ONNX loader reads a protobuf this large", member)]
    model = ModelProto()
    try:
        model.ParseFromString(data)
    except (DecodeError, RuntimeError, ValueError) as error:
        return [_flag("onnx:unreadable", f"not an ONNX protobuf: {error}", member)]
    if not model.HasField("graph") and not model.functions:
        return [_flag("onnx:unreadable", "no graph", member)]
    folder = os.fspath(model_dir) if model_dir is not None else None
    flags: list[Flag] = []
    seen: set[tuple[str, str]] = set()
    for rule, message in _walk(model, folder):
        if (rule, message) not in seen:
            seen.add((rule, message))
            flags.append(_flag(rule, message, member))
    return flags


def _walk(model: Any, folder: str | None) -> Iterable[tuple[str, str]]:
    """Yields (rule, message) for the model's imports, every graph and function body, and
    every tensor in them; iterative over nested graphs."""
    from onnx import AttributeProto

    local_domains = {function.domain for function in model.functions}
    for opset in model.opset_import:
        if opset.domain not in STANDARD_DOMAINS and opset.domain not in local_domains:
            yield "onnx:custom_domain", f"imports the operator set {opset.domain!r}, which needs a custom operator library"
    # Entries: (where, node list, initializers, sparse initializers)
    stack: list[tuple[str, Any, Any, Any]] = []
    if model.HasField("graph"):
        stack.append((f"graph {model.graph.name!r}", model.graph.node, model.graph.initializer, model.graph.sparse_initializer))
    for function in model.functions:
        stack.append((f"function {function.domain}.{function.name}", function.node, (), ()))
    reported_domains: set[str] = set()
    while stack:
        where, graph_nodes, initializers, sparse_initializers = stack.pop()
        for tensor in initializers:
            yield from _judge_tensor(tensor, where, folder)
        for sparse in sparse_initializers:
            yield from _judge_tensor(sparse.values, where, folder)
            yield from _judge_tensor(sparse.indices, where, folder)
        for node in graph_nodes:
            domain = node.domain
            if domain not in STANDARD_DOMAINS and domain not in local_domains and domain not in reported_domains:
                reported_domains.add(domain)
                yield "onnx:custom_domain", f"node {node.name or node.op_type!r} in {where} runs {domain}.{node.op_type}, an operator from a custom library"
            for attribute in node.attribute:
                kind = attribute.type
                if kind == AttributeProto.GRAPH:
                    graph = attribute.g
                    stack.append((f"subgraph {attribute.name!r} of node {node.name or node.op_type!r}", graph.node, graph.initializer, graph.sparse_initializer))
                elif kind == AttributeProto.GRAPHS:
                    for graph in attribute.graphs:
                        stack.append((f"subgraph {attribute.name!r} of node {node.name or node.op_type!r}", graph.node, graph.initializer, graph.sparse_initializer))
                elif kind == AttributeProto.TENSOR:
                    yield from _judge_tensor(attribute.t, f"node {node.name or node.op_type!r}", folder)
                elif kind == AttributeProto.TENSORS:
                    for tensor in attribute.tensors:
                        yield from _judge_tensor(tensor, f"node {node.name or node.op_type!r}", folder)
                elif kind == AttributeProto.SPARSE_TENSOR:
                    yield from _judge_tensor(attribute.sparse_tensor.values, f"node {node.name or node.op_type!r}", folder)


def _judge_tensor(tensor: Any, where: str, folder: str | None) -> Iterable[tuple[str, str]]:
    from onnx import TensorProto

    name = f"tensor {tensor.name!r} in {where}" if tensor.name else f"a tensor in {where}"
    if tensor.data_location == TensorProto.EXTERNAL:
        entries = {entry.key: entry.value for entry in tensor.external_data}
        location = entries.get("location", "")
        problem = _location_problem(location, folder)
        if problem:
            yield "onnx:external_path", f"{name} reads its data from {location!r}, {problem}"
        numbers = {}
        for key in ("offset", "length"):
            if key in entries and not re.fullmatch(r"\d{1,20}", entries[key]):
                yield "onnx:size_mismatch", f"{name} has external {key} {entries[key]!r}"
            elif key in entries:
                numbers[key] = int(entries[key])
        if not problem and folder is not None:
            yield from _judge_external_size(tensor, name, os.path.join(folder, location.replace("\\", "/")), numbers)
        return
    dims = list(tensor.dims)
    if any(dim < 0 for dim in dims):
        yield "onnx:size_mismatch", f"{name} declares a negative dimension {dims}"
        return
    count = math.prod(dims)
    if tensor.HasField("raw_data") or tensor.raw_data:
        size = _ELEMENT_BYTES.get(tensor.data_type)
        if size is not None:
            expected = math.ceil(count * size)
            if len(tensor.raw_data) != expected:
                yield "onnx:size_mismatch", f"{name} declares {dims} of type {tensor.data_type} ({expected} bytes) but holds {len(tensor.raw_data)}"
        return
    typed = _typed_count(tensor)
    if typed is not None and typed != _expected_typed_count(tensor.data_type, count):
        yield "onnx:size_mismatch", f"{name} declares {dims} of type {tensor.data_type} but holds {typed} values"


def _judge_external_size(tensor: Any, name: str, path: str, numbers: dict[str, int]) -> Iterable[tuple[str, str]]:
    """The external data against the file that holds it, when that file is there (a model is
    often scanned before, or without, its data file: a missing one is not a finding)."""
    try:
        held = os.stat(path).st_size
    except OSError:
        return
    element = _ELEMENT_BYTES.get(tensor.data_type)
    dims = list(tensor.dims)
    expected = math.ceil(math.prod(dims) * element) if element is not None and all(dim >= 0 for dim in dims) else None
    offset = numbers.get("offset", 0)
    length = numbers.get("length", expected if expected is not None else held - offset)
    if expected is not None and "length" in numbers and length != expected:
        yield "onnx:size_mismatch", f"{name} declares {dims} of type {tensor.data_type} ({expected} bytes) but its external length is {length}"
    elif offset + length > held:
        yield "onnx:size_mismatch", f"{name} reads bytes {offset} to {offset + length} of {os.path.basename(path)!r}, which holds {held}"


def _typed_count(tensor: Any) -> int | None:
    """How many values the tensor's typed field holds, or None when it uses none."""
    for field in ("float_data", "int32_data", "string_data", "int64_data", "double_data", "uint64_data"):
        values = getattr(tensor, field)
        if len(values):
            return len(values)
    return None


def _expected_typed_count(data_type: int, count: int) -> int:
    # Complex numbers take two values each; 4-bit types pack two values per int32_data entry.
    if data_type in (14, 15):
        return 2 * count
    if data_type in (21, 22, 23):
        return (count + 1) // 2
    return count


_WINDOWS_ABSOLUTE = re.compile(r"^([A-Za-z]:|[\\/]{2})")


def _location_problem(location: str, folder: str | None) -> str:
    """Why an external-data location is not a file inside the model's folder, or ""."""
    if not location:
        return "an empty location"
    if "\x00" in location:
        return "a path with a NUL byte"
    if location.startswith(("/", "\\")) or _WINDOWS_ABSOLUTE.match(location):
        return "an absolute path"
    parts = re.split(r"[\\/]", location)
    if ".." in parts:
        return "a path that climbs out of the model's folder"
    if folder is not None:
        root = os.path.realpath(folder)
        target = os.path.realpath(os.path.join(root, posixpath.normpath(location.replace("\\", "/"))))
        if os.path.commonpath([root, target]) != root:
            return "a path that resolves outside the model's folder"
    return ""
