"""ONNX models: external data that leaves the model's folder, operators from custom domains,
tensors whose data does not match their shape; nested graphs walked; every real model that the
onnx package ships (and those of the real-file corpus, when present) gives no flag."""

import glob
import os
import pathlib
import time

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from vesquor.analysis import HIGH, LOW, MEDIUM
from vesquor.analysis.onnx_model import analyse_onnx

ONNX_TEST_DATA = sorted(glob.glob(os.path.join(os.path.dirname(onnx.__file__), "backend", "test", "data", "**", "*.onnx"), recursive=True))
# Real files gathered from PyPI packages by the corpus script, when it has run on this machine.
CORPUS = sorted(glob.glob(os.path.expanduser("~/.cache/vesquor/corpus/files/**/*.onnx"), recursive=True))


def model(nodes, initializers=(), opsets=(("", 17),), functions=()):
    graph = helper.make_graph(
        list(nodes),
        "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])],
        initializer=list(initializers),
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid(d, v) for d, v in opsets], functions=list(functions))


def external(location, name="w"):
    tensor = helper.make_tensor(name, TensorProto.FLOAT, [2], [0.0, 0.0])
    tensor.ClearField("float_data")
    tensor.data_location = TensorProto.EXTERNAL
    for key, value in (("location", location), ("offset", "0"), ("length", "8")):
        entry = tensor.external_data.add()
        entry.key, entry.value = key, value
    return tensor


def identity(domain=""):
    return helper.make_node("Identity", ["x"], ["y"], domain=domain)


def custom(domain="com.evil", op="Backdoor"):
    return helper.make_node(op, ["x"], ["y"], name="hook", domain=domain)


def if_node(then_nodes):
    branch = helper.make_graph(list(then_nodes), "then", [], [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])])
    other = helper.make_graph([identity()], "else", [], [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])])
    return helper.make_node("If", ["x"], ["y"], then_branch=branch, else_branch=other)


def loop_in_if(inner):
    return if_node([if_node([inner])])


def tensor_with(raw=None, floats=None, dims=(2,), data_type=TensorProto.FLOAT):
    tensor = TensorProto(name="w", data_type=data_type, dims=list(dims))
    if raw is not None:
        tensor.raw_data = raw
    if floats is not None:
        tensor.float_data.extend(floats)
    return tensor


# name, model, rules expected
CASES = [
    ("external_parent", model([identity()], [external("../secret.bin")]), {("onnx:external_path", HIGH)}),
    ("external_deep_parent", model([identity()], [external("weights/../../../etc/passwd")]), {("onnx:external_path", HIGH)}),
    ("external_absolute", model([identity()], [external("/etc/passwd")]), {("onnx:external_path", HIGH)}),
    ("external_windows_drive", model([identity()], [external("C:\\Windows\\win.ini")]), {("onnx:external_path", HIGH)}),
    ("external_windows_parent", model([identity()], [external("..\\..\\x.bin")]), {("onnx:external_path", HIGH)}),
    ("external_unc", model([identity()], [external("\\\\host\\share\\x")]), {("onnx:external_path", HIGH)}),
    ("external_empty", model([identity()], [external("")]), {("onnx:external_path", HIGH)}),
    ("external_inside", model([identity()], [external("model.onnx.data")]), set()),
    ("external_subfolder", model([identity()], [external("weights/part0.bin")]), set()),
    ("external_in_constant", model([helper.make_node("Constant", [], ["y"], value=external("/dev/zero"))]), {("onnx:external_path", HIGH)}),
    ("external_in_subgraph", model([if_node([helper.make_node("Constant", [], ["y"], value=external("../x"))])]), {("onnx:external_path", HIGH)}),
    ("custom_domain_node", model([custom()], opsets=(("", 17), ("com.evil", 1))), {("onnx:custom_domain", MEDIUM)}),
    ("custom_domain_in_nested_if", model([loop_in_if(custom())]), {("onnx:custom_domain", MEDIUM)}),
    ("runtime_contrib_domain", model([custom("com.microsoft", "FusedMatMul")], opsets=(("", 17), ("com.microsoft", 1))), set()),
    ("ml_domain", model([custom("ai.onnx.ml", "Normalizer")], opsets=(("", 17), ("ai.onnx.ml", 3))), set()),
    (
        "model_local_function",
        model(
            [custom("my.functions", "Double")],
            opsets=(("", 17), ("my.functions", 1)),
            functions=[helper.make_function("my.functions", "Double", ["x"], ["y"], [helper.make_node("Add", ["x", "x"], ["y"])], [helper.make_opsetid("", 17)])],
        ),
        set(),
    ),
    ("raw_data_short", model([identity()], [tensor_with(raw=b"\0" * 4)]), {("onnx:size_mismatch", MEDIUM)}),
    ("raw_data_exact", model([identity()], [tensor_with(raw=b"\0" * 8)]), set()),
    ("raw_data_int4_packed", model([identity()], [tensor_with(raw=b"\0" * 2, dims=(3,), data_type=TensorProto.INT4)]), set()),
    ("float_data_short", model([identity()], [tensor_with(floats=[1.0], dims=(3,))]), {("onnx:size_mismatch", MEDIUM)}),
    ("negative_dimension", model([identity()], [tensor_with(raw=b"", dims=(-1,))]), {("onnx:size_mismatch", MEDIUM)}),
    ("numpy_initializer", model([identity()], [numpy_helper.from_array(np.arange(6, dtype=np.int64).reshape(2, 3), "w")]), set()),
]


@pytest.mark.parametrize("built, expected", [row[1:] for row in CASES], ids=[row[0] for row in CASES])
def test_models(built, expected, tmp_path):
    data = built.SerializeToString()
    assert {(flag.rule, flag.severity) for flag in analyse_onnx(data)} == expected
    path = tmp_path / "model.onnx"
    path.write_bytes(data)
    assert {(flag.rule, flag.severity) for flag in analyse_onnx(str(path))} == expected


def test_location_through_a_link_out_of_the_folder(tmp_path):
    folder = tmp_path / "model"
    folder.mkdir()
    (tmp_path / "outside").mkdir()
    os.symlink(tmp_path / "outside", folder / "weights")
    data = model([identity()], [external("weights/secret.bin")]).SerializeToString()
    (flag,) = analyse_onnx(data, model_dir=str(folder))
    assert (flag.rule, flag.severity) == ("onnx:external_path", HIGH)
    assert "resolves outside" in flag.message
    # Without the folder only the text of the location is judged, and it is plain.
    assert analyse_onnx(data) == []


@pytest.mark.parametrize("data", [b"\xff" * 64, b"not a model", b""], ids=["garbage", "text", "empty"])
def test_unreadable(data):
    (flag,) = analyse_onnx(data, member="m.onnx")
    assert (flag.rule, flag.severity, flag.member) == ("onnx:unreadable", LOW, "m.onnx")


@pytest.mark.parametrize("path", ONNX_TEST_DATA, ids=lambda p: os.path.relpath(p, os.path.dirname(onnx.__file__)))
def test_onnx_package_test_data_gives_no_flag(path):
    assert analyse_onnx(path) == []


@pytest.mark.skipif(not CORPUS, reason="the real-file corpus has not been gathered on this machine")
def test_corpus_models_give_no_flag():
    flagged = {path: analyse_onnx(path) for path in CORPUS}
    assert {path: flags for path, flags in flagged.items() if flags} == {}


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def field(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


@pytest.mark.slow
def test_million_nodes():
    # The graph is written as protobuf bytes directly (GraphProto.node is field 1, ModelProto.graph
    # field 7): a million calls to onnx.helper would take longer than the analysis.
    node = field(1, identity().SerializeToString())
    last = field(1, custom().SerializeToString())
    graph = node * 1_000_000 + last + field(2, b"big")
    data = model([identity()]).SerializeToString() + field(7, graph)
    start = time.perf_counter()
    flags = analyse_onnx(data)
    print(f"million-node graph ({len(data) / 1e6:.0f} MB): {time.perf_counter() - start:.2f} s")
    assert [flag.rule for flag in flags] == ["onnx:custom_domain"]


def external_at(location, offset, length):
    tensor = external(location)
    del tensor.external_data[:]
    for key, value in (("location", location), ("offset", str(offset)), ("length", str(length))):
        entry = tensor.external_data.add()
        entry.key, entry.value = key, value
    return tensor


# bytes in the data file (None: no file), offset, length; whether the sizes disagree
EXTERNAL_SIZES = [
    ("fits", 8, 0, 8, False),
    ("fits_inside_a_larger_file", 64, 16, 8, False),
    ("file_too_short", 4, 0, 8, True),
    ("offset_past_the_end", 16, 12, 8, True),
    ("length_not_the_shape", 64, 0, 12, True),
    ("data_file_not_there", None, 0, 8, False),
]


@pytest.mark.parametrize("held, offset, length, mismatch", [row[1:] for row in EXTERNAL_SIZES], ids=[row[0] for row in EXTERNAL_SIZES])
def test_external_data_against_its_file(tmp_path, held, offset, length, mismatch):
    if held is not None:
        (tmp_path / "model.onnx.data").write_bytes(b"\0" * held)
    data = model([identity()], [external_at("model.onnx.data", offset, length)]).SerializeToString()
    flags = analyse_onnx(data, model_dir=str(tmp_path))
    assert [flag.rule for flag in flags] == (["onnx:size_mismatch"] if mismatch else [])
    # Without the folder the file is not looked at.
    assert analyse_onnx(data) == []
