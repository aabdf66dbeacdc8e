"""Code hidden in files that look like configuration, end to end through `vesquor scan`: chat
templates wherever they live (a template file, a tokenizer configuration as one string or as a
list, GGUF metadata), Keras configs in both containers, ONNX external data and custom domains,
and TorchScript code members. Attacks exit 1 and name the reason; real files of each kind give
no finding; hostile sizes and depths end in a finding, not a hang."""

import glob
import json
import os
import shutil
import tempfile
import zipfile
from pathlib import Path

import h5py
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from vesquor.cli import main

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
TEMPLATES = sorted((FIXTURES / "chat_templates").glob("*.jinja"))
KERAS = FIXTURES / "keras"
ONNX_TEST_DATA = Path(onnx.__file__).parent / "backend" / "test" / "data"


def scan(*paths, extra=()):
    """(exit code, findings as (file name, member, validator, rule, message)) of one scan."""
    handle, name = tempfile.mkstemp(suffix=".json")
    os.close(handle)
    out = Path(name)
    try:
        code = main(["scan", "--no-hash", "-q", "-f", "json", "-o", str(out), *map(str, paths), *extra])
        report = json.loads(out.read_text())
    finally:
        out.unlink()
    assert all(not entry["error"] for entry in report["files"]), [entry["error"] for entry in report["files"] if entry["error"]]
    findings = [(Path(entry["path"]).name, entry.get("member", ""), f["validator"], f["rule"], f["message"]) for entry in report["files"] for f in entry["findings"]]
    return code, findings


# ------------------------------------------------------------------------------------------------
# Chat templates

def gguf_with_metadata(path, entries):
    import gguf

    writer = gguf.GGUFWriter(str(path), "llama")
    writer.add_tokenizer_model("gpt2")
    for key, value in entries.items():
        writer.add_string(key, value)
    writer.add_tensor("token_embd.weight", np.zeros((4, 8), dtype=np.float32))
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


def template_file(folder, template):
    path = folder / "chat_template.jinja"
    path.write_text(template)
    return path


def config_string(folder, template):
    path = folder / "tokenizer_config.json"
    path.write_text(json.dumps({"bos_token": "<s>", "eos_token": "</s>", "chat_template": template}, indent=2))
    return path


def config_list(folder, template):
    # The attack in the second named template, after a benign default.
    path = folder / "tokenizer_config.json"
    templates = [{"name": "default", "template": "{% for m in messages %}{{ m['content'] }}{% endfor %}"}, {"name": "tool_use", "template": template}]
    path.write_text(json.dumps({"bos_token": "<s>", "chat_template": templates}, indent=2))
    return path


def gguf_metadata(folder, template):
    path = folder / "model.gguf"
    gguf_with_metadata(path, {"tokenizer.chat_template": "{{ messages }}", "tokenizer.chat_template.rag": template})
    return path


PLACES = {"template_file": template_file, "tokenizer_config_string": config_string, "tokenizer_config_list": config_list, "gguf_metadata": gguf_metadata}

# name, template, the rule that must be among the findings, a word the messages must hold
TEMPLATE_ATTACKS = [
    ("direct_mro_chain", "{{ ''.__class__.__mro__[1].__subclasses__() }}", "template:dunder_access", "__subclasses__"),
    ("x5f_escapes", r"{{ ''['\x5f\x5fclass\x5f\x5f']['\x5f\x5fmro\x5f\x5f'] }}", "template:dunder_access", "__mro__"),
    ("tilde_concatenation", "{% set a = '__cla' ~ 'ss__' %}{{ ''[a] }}", "template:dunder_access", "__class__"),
    ("attr_filter", "{{ ''|attr('__class__')|attr('__base__') }}", "template:dunder_access", "__base__"),
    ("lipsum_globals", "{{ lipsum.__globals__['os'].popen('id').read() }}", "template:global_escape", "lipsum"),
    ("cycler_popen", "{{ cycler.__init__.__globals__.os.popen('id').read() }}", "template:dangerous_call", "popen"),
]


@pytest.mark.parametrize("place", sorted(PLACES))
@pytest.mark.parametrize("name, template, rule, word", TEMPLATE_ATTACKS, ids=[row[0] for row in TEMPLATE_ATTACKS])
def test_template_attacks_exit_1_with_the_reason(tmp_path, place, name, template, rule, word):
    path = PLACES[place](tmp_path, template)
    code, findings = scan(path)
    assert code == 1
    rules = {(validator, found) for _, _, validator, found, _ in findings}
    assert ("chat_template", rule) in rules, findings
    assert any(word in message for _, _, validator, _, message in findings if validator == "chat_template")


def test_template_findings_say_where_the_template_is(tmp_path):
    # In a template file: the line's offset; in a JSON config: where the template's string starts.
    template = "{{ bos_token }}\n{{ ''.__class__ }}"
    jinja = template_file(tmp_path, template)
    config = config_string(tmp_path, template)
    out = tmp_path / "report.json"
    assert main(["scan", "--no-hash", "-q", "-f", "json", "-o", str(out), str(jinja), str(config)]) == 1
    offsets = {Path(entry["path"]).name: {f["offset"] for f in entry["findings"]} for entry in json.loads(out.read_text())["files"]}
    assert offsets == {"chat_template.jinja": {len("{{ bos_token }}\n")}, "tokenizer_config.json": {config.read_bytes().index(json.dumps(template).encode())}}


def test_real_templates_give_no_finding_wherever_they_live(tmp_path):
    """Every real template of the fixtures as a template file, in a tokenizer configuration (as a
    string, and all of them as one list) and in GGUF metadata."""
    assert len(TEMPLATES) >= 20
    for index, path in enumerate(TEMPLATES):
        folder = tmp_path / f"{index:03}"
        folder.mkdir()
        text = path.read_text(encoding="utf-8")
        template_file(folder, text)
        config_string(folder, text)
        gguf_with_metadata(folder / "model.gguf", {"tokenizer.chat_template": text})
    listed = tmp_path / "listed"
    listed.mkdir()
    (listed / "tokenizer_config.json").write_text(json.dumps({"chat_template": [{"name": p.stem, "template": p.read_text(encoding="utf-8")} for p in TEMPLATES]}))
    (listed / "chat_template.json").write_text(json.dumps({"chat_template": TEMPLATES[0].read_text(encoding="utf-8")}))
    code, findings = scan(tmp_path)
    assert (code, findings) == (0, [])


def test_template_of_50_mb_is_a_finding_not_a_hang(tmp_path):
    template = "{% for m in messages %}{{ m['content'] }}{% endfor %}" * (50 * 1024 * 1024 // 52)
    for folder_name, place in (("file", template_file), ("config", config_string)):
        folder = tmp_path / folder_name
        folder.mkdir()
        place(folder, template)
    code, findings = scan(tmp_path)
    assert code == 1
    assert sorted((name, rule) for name, _, _, rule, _ in findings) == [("chat_template.jinja", "template:too_large"), ("tokenizer_config.json", "template:too_large")]


def test_template_over_the_gguf_bound_is_a_finding(tmp_path):
    gguf_with_metadata(tmp_path / "model.gguf", {"tokenizer.chat_template": "{{ x }}" * (2 << 20)})
    code, findings = scan(tmp_path / "model.gguf")
    assert code == 1
    assert [(validator, rule) for _, _, validator, rule, _ in findings] == [("gguf", "metadata:template_too_large")]


def test_template_in_another_config_is_read(tmp_path):
    # processor_config.json and the like carry the key too.
    path = tmp_path / "processor_config.json"
    path.write_text(json.dumps({"processor_class": "X", "chat_template": "{{ ''.__class__ }}"}))
    code, findings = scan(path)
    assert code == 1
    assert [(validator, rule) for _, _, validator, rule, _ in findings] == [("chat_template", "template:dunder_access")]


# ------------------------------------------------------------------------------------------------
# Keras

# fixture written by Keras itself, rule, words of the message
KERAS_ATTACKS = [
    ("lambda_top", "keras:lambda_layer", ["'shell'", "system"]),
    ("lambda_nested", "keras:lambda_layer", ["'reader'", "open"]),
    ("custom_object", "keras:custom_object", ["acme"]),
]


@pytest.mark.parametrize("container", ["keras", "h5"])
@pytest.mark.parametrize("name, rule, words", KERAS_ATTACKS, ids=[row[0] for row in KERAS_ATTACKS])
def test_keras_attacks_exit_1_with_the_reason(tmp_path, container, name, rule, words):
    path = tmp_path / f"model.{container}"
    shutil.copy(KERAS / f"{name}.{container}", path)
    code, findings = scan(path)
    assert code == 1
    keras_findings = [(member, message) for _, member, validator, found, message in findings if (validator, found) == ("keras", rule)]
    assert len(keras_findings) == 1, findings
    member, message = keras_findings[0]
    assert all(word in message for word in words)
    assert [f for f in findings if f[2] != "keras"] == []


def test_keras_archive_recognised_by_content(tmp_path):
    # A .keras archive under another name is still judged.
    path = tmp_path / "checkpoint.zip"
    shutil.copy(KERAS / "lambda_top.keras", path)
    code, findings = scan(path)
    assert code == 1 and [rule for *_, validator, rule, _ in findings if validator == "keras"] == ["keras:lambda_layer"]


def test_keras_models_without_lambda_give_no_finding(tmp_path):
    for name in ("benign_sequential", "benign_nested"):
        for container in ("keras", "h5"):
            shutil.copy(KERAS / f"{name}.{container}", tmp_path / f"{name}.{container}")
    assert scan(tmp_path) == (0, [])


def test_keras_config_nested_10000_deep_is_a_finding(tmp_path):
    deep = '{"class_name": "Sequential", "config": {"layers": [' * 10_000 + "]}}" * 10_000
    with zipfile.ZipFile(KERAS / "benign_sequential.keras") as source, zipfile.ZipFile(tmp_path / "deep.keras", "w") as target:
        for info in source.infolist():
            target.writestr(info, deep if info.filename == "config.json" else source.read(info))
    shutil.copy(KERAS / "benign_sequential.h5", tmp_path / "deep.h5")
    with h5py.File(tmp_path / "deep.h5", "r+") as handle:
        handle.attrs["model_config"] = deep
    code, findings = scan(tmp_path)
    assert code == 1
    assert sorted((name, rule) for name, _, validator, rule, _ in findings if validator == "keras") == [("deep.h5", "keras:unreadable_config"), ("deep.keras", "keras:unreadable_config")]


@pytest.mark.parametrize("child, reason", [
    # Under AddressSanitizer its own handler turns the crash into an abort: any signal will do.
    ("import os, signal; os.kill(os.getpid(), signal.SIGSEGV)", "was killed by signal"),
    ("import time; time.sleep(60)", "did not finish"),
])
def test_hdf5_library_crash_or_hang_is_an_error_not_clean(tmp_path, monkeypatch, child, reason):
    import vesquor.formats.keras as keras_format

    monkeypatch.setattr(keras_format, "_H5_CHILD", child)
    monkeypatch.setattr(keras_format, "H5_CHILD_TIMEOUT", 2)
    shutil.copy(KERAS / "benign_sequential.h5", tmp_path / "model.h5")
    out = tmp_path / "report.json"
    assert main(["scan", "--no-hash", "-q", "-f", "json", "-o", str(out), str(tmp_path / "model.h5")]) == 2
    (entry,) = json.loads(out.read_text())["files"]
    assert entry["status"] == "error" and reason in entry["error"]


def test_file_with_the_hdf5_signature_that_is_not_hdf5_is_an_error(tmp_path):
    path = tmp_path / "model.h5"
    path.write_bytes(b"\x89HDF\r\n\x1a\n" + b"\0" * 4 + b"not the rest of a superblock")
    out = tmp_path / "report.json"
    assert main(["scan", "--no-hash", "-q", "-f", "json", "-o", str(out), str(path)]) == 2
    (entry,) = json.loads(out.read_text())["files"]
    assert "HDF5 library could not read the file" in entry["error"]


# ------------------------------------------------------------------------------------------------
# ONNX


def onnx_model(location=None, domain=""):
    weight = helper.make_tensor("w", TensorProto.FLOAT, [2], [0.0, 0.0])
    if location is not None:
        weight.ClearField("float_data")
        weight.data_location = TensorProto.EXTERNAL
        for key, value in (("location", location), ("offset", "0"), ("length", "8")):
            entry = weight.external_data.add()
            entry.key, entry.value = key, value
    node = helper.make_node("Add", ["x", "w"], ["y"], domain=domain)
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])], [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])], initializer=[weight])
    opsets = [helper.make_opsetid("", 17)] + ([helper.make_opsetid(domain, 1)] if domain else [])
    return helper.make_model(graph, opset_imports=opsets).SerializeToString()


ONNX_ATTACKS = [
    ("climbs_out", "model.onnx", dict(location="../../etc/passwd"), "onnx:external_path", "climbs out"),
    ("absolute", "model.onnx", dict(location="/etc/passwd"), "onnx:external_path", "absolute"),
    ("custom_domain", "model.onnx", dict(domain="com.example.ops"), "onnx:custom_domain", "com.example.ops"),
    # Recognised by its content under a name that says nothing.
    ("absolute_unnamed", "weights.bin", dict(location="/etc/shadow"), "onnx:external_path", "absolute"),
]


@pytest.mark.parametrize("name, file_name, args, rule, word", ONNX_ATTACKS, ids=[row[0] for row in ONNX_ATTACKS])
def test_onnx_attacks_exit_1_with_the_reason(tmp_path, name, file_name, args, rule, word):
    (tmp_path / file_name).write_bytes(onnx_model(**args))
    code, findings = scan(tmp_path / file_name)
    assert code == 1
    assert any(validator == "onnx" and found == rule and word in message for _, _, validator, found, message in findings), findings


def test_onnx_link_out_of_the_folder_is_found(tmp_path):
    folder = tmp_path / "model"
    folder.mkdir()
    (tmp_path / "secret").write_bytes(b"\0" * 8)
    (folder / "weights.data").symlink_to(tmp_path / "secret")
    (folder / "model.onnx").write_bytes(onnx_model(location="weights.data"))
    code, findings = scan(folder / "model.onnx")
    assert code == 1
    assert [(validator, rule) for _, _, validator, rule, _ in findings] == [("onnx", "onnx:external_path")]


def test_onnx_models_of_the_onnx_package_give_no_finding(tmp_path):
    models = sorted(glob.glob(str(ONNX_TEST_DATA / "**" / "*.onnx"), recursive=True))
    assert len(models) >= 100
    code, findings = scan(*models)
    assert (code, findings) == (0, [])


def test_onnx_external_data_inside_the_folder_gives_no_finding(tmp_path):
    (tmp_path / "weights.data").write_bytes(b"\0" * 8)
    (tmp_path / "model.onnx").write_bytes(onnx_model(location="weights.data"))
    assert scan(tmp_path / "model.onnx") == (0, [])


def varint(value):
    out = bytearray()
    while True:
        byte, value = value & 0x7F, value >> 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


@pytest.mark.slow
def test_onnx_graph_of_a_million_nodes(tmp_path):
    # Written as protobuf bytes (GraphProto.node is field 1, ModelProto.graph field 7): a million
    # calls to onnx.helper would take longer than the scan.
    def field(number, payload):
        return varint(number << 3 | 2) + varint(len(payload)) + payload

    node = field(1, helper.make_node("Identity", ["x"], ["x"]).SerializeToString())
    custom = field(1, helper.make_node("Run", ["x"], ["y"], domain="com.example.ops").SerializeToString())
    data = onnx_model() + field(7, node * 1_000_000 + custom)
    (tmp_path / "big.onnx").write_bytes(data)
    code, findings = scan(tmp_path / "big.onnx")
    assert code == 1
    assert {rule for _, _, validator, rule, _ in findings if validator == "onnx"} == {"onnx:custom_domain"}


# ------------------------------------------------------------------------------------------------
# TorchScript

TORCHSCRIPT_HEAD = "class Model(Module):\n  __parameters__ = []\n  __buffers__ = []\n  training : bool\n"


def torchscript_archive(path, body):
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("model/data.pkl", b"\x80\x02c__torch__.model\nModel\nq\x00)\x81q\x01.")
        archive.writestr("model/constants.pkl", b"\x80\x02).")
        archive.writestr("model/code/__torch__/model.py", TORCHSCRIPT_HEAD + "  def forward(self: __torch__.model.Model,\n    x: Tensor) -> Tensor:\n" + body + "    return x\n")
        archive.writestr("model/version", "3\n")


TORCHSCRIPT_ATTACKS = [
    ("reads_a_file", "    _0 = builtins.open('/etc/passwd').read()\n", "torchscript:system_call", "open"),
    ("from_file", "    _0 = torch.from_file('/etc/passwd', False, 100)\n", "torchscript:file_operator", "from_file"),
    ("os_system", "    _0 = os.system('id')\n", "torchscript:system_call", "os.system"),
]


@pytest.mark.parametrize("name, body, rule, word", TORCHSCRIPT_ATTACKS, ids=[row[0] for row in TORCHSCRIPT_ATTACKS])
def test_torchscript_attacks_exit_1_with_the_reason(tmp_path, name, body, rule, word):
    torchscript_archive(tmp_path / "model.pt", body)
    code, findings = scan(tmp_path / "model.pt")
    assert code == 1
    assert [(member, validator, found) for _, member, validator, found, _ in findings] == [("model/code/__torch__/model.py", "torchscript", rule)]
    assert word in findings[0][4]


def test_real_torchscript_archive_gives_no_finding(tmp_path):
    # A real archive from a PyPI wheel: its pickles name the archive's own classes and
    # TorchScript's list builders, its code members are ordinary tensor code.
    code, findings = scan(FIXTURES / "torchscript" / "silero_vad.jit")
    assert (code, findings) == (0, [])


def test_torchscript_classes_are_allowed_only_inside_a_pytorch_zip(tmp_path):
    path = tmp_path / "state.pkl"
    path.write_bytes(b"\x80\x02c__torch__.model\nModel\nq\x00)\x81q\x01.")
    code, findings = scan(path)
    assert code == 1
    assert [(validator, rule) for _, _, validator, rule, _ in findings] == [("pickle", "pickle:unknown_import")]
