"""Keras configs: Lambda layers, imports from outside Keras and TFOpLambda calls, in real files
written by Keras (tests/fixtures/keras, both containers) and in hand-written configs of the
legacy format; plus the marshal reader that lists what a Lambda's bytecode uses."""

import base64
import json
import marshal
import pathlib
import struct
import time
import zipfile

import pytest

from vesquor.analysis import HIGH, LOW, MEDIUM
from vesquor.analysis.keras import analyse_h5, analyse_keras_archive, analyse_keras_config
from vesquor.analysis.marshal_reader import MAX_DEPTH, MarshalError, read_code

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "keras"


def analyse_archive_file(path):
    with zipfile.ZipFile(path) as archive:
        names = archive.namelist()
        return analyse_keras_archive(lambda name: archive.read(name) if name in names else None, names)


CONTAINERS = {"keras": analyse_archive_file, "h5": lambda path: analyse_h5(str(path))}

# fixture, the rules expected, words the messages must name
FILES = [
    ("benign_sequential", set(), []),
    ("benign_nested", set(), []),
    ("lambda_top", {("keras:lambda_layer", HIGH)}, ["'shell'", "system"]),
    ("lambda_nested", {("keras:lambda_layer", HIGH)}, ["'reader'", "open"]),
    ("custom_object", {("keras:custom_object", MEDIUM)}, ["acme", "Scale"]),
    ("function_reference", {("keras:lambda_layer", HIGH)}, ["builtins.double"]),
]


@pytest.mark.parametrize("container", sorted(CONTAINERS))
@pytest.mark.parametrize("name, expected, words", FILES, ids=[row[0] for row in FILES])
def test_files_written_by_keras(container, name, expected, words):
    flags = CONTAINERS[container](FIXTURES / f"{name}.{container}")
    assert {(flag.rule, flag.severity) for flag in flags} == expected
    text = " ".join(flag.message for flag in flags)
    for word in words:
        assert word in text
    member = "config.json" if container == "keras" else "model_config"
    assert all(flag.member == member for flag in flags)


def legacy_lambda(function, name="lambda", **config):
    return {
        "class_name": "Sequential",
        "config": {"name": "sequential", "layers": [{"class_name": "Lambda", "config": {"name": name, "function": function, **config}}]},
        "keras_version": "2.13.1",
        "backend": "tensorflow",
    }


def marshalled(function):
    return base64.b64encode(marshal.dumps(function.__code__)).decode()


def obj(module, class_name, config=None, registered_name=None):
    return {"module": module, "class_name": class_name, "config": config or {}, "registered_name": registered_name}


# name, config, the rules expected, a word the messages must name
CONFIGS = [
    (
        "legacy_lambda_bytecode",
        legacy_lambda([marshalled(lambda x: __import__("subprocess").check_output(["id"])), None, None], function_type="lambda", module="__main__"),
        {"keras:lambda_layer"},
        "check_output",
    ),
    ("legacy_lambda_bare_string", legacy_lambda(marshalled(lambda x: x * 2), function_type="lambda"), {"keras:lambda_layer"}, "marshalled code"),
    ("legacy_function_reference", legacy_lambda("system", function_type="function", module="os"), {"keras:lambda_layer", "keras:dangerous_import"}, "os.system"),
    ("lambda_not_marshal", legacy_lambda(["bm90IG1hcnNoYWw=", None, None], function_type="lambda"), {"keras:lambda_layer"}, "does not follow"),
    ("lambda_not_base64", legacy_lambda(["***", None, None], function_type="lambda"), {"keras:lambda_layer"}, "Lambda"),
    (
        "lambda_output_shape",
        legacy_lambda([marshalled(lambda x: x), None, None], function_type="lambda", output_shape=[marshalled(lambda s: s), None, None], output_shape_type="lambda"),
        {"keras:lambda_layer"},
        "output shape",
    ),
    ("lambda_as_loss", {"class_name": "Model", "config": {}, "compile_config": {"loss": {"class_name": "__lambda__", "config": {"code": marshalled(lambda a, b: a - b)}}}}, {"keras:lambda_layer"}, "lambda"),
    ("builtins_eval", {"class_name": "Model", "config": {"activation": obj("builtins", "function", "eval", "function")}}, {"keras:dangerous_import"}, "builtins.eval"),
    ("builtins_plain_function", {"class_name": "Model", "config": {"activation": obj("builtins", "function", "my_activation", "function")}}, set(), ""),
    ("subprocess_class", obj("subprocess", "Popen"), {"keras:dangerous_import"}, "subprocess.Popen"),
    ("os_submodule", obj("os.path", "join"), {"keras:dangerous_import"}, "os.path.join"),
    ("unknown_module", obj("evil_layers.core", "Backdoor"), {"keras:custom_object"}, "evil_layers.core.Backdoor"),
    ("registered_package_only", {"class_name": "Custom>Gate", "config": {"name": "gate"}}, {"keras:custom_object"}, "Custom.Gate"),
    ("registered_name", {"class_name": "Gate", "config": {}, "registered_name": "acme>Gate"}, {"keras:custom_object"}, "acme.Gate"),
    ("keras_family", obj("keras_hub.src.models.gemma.gemma_backbone", "GemmaBackbone", registered_name="keras_hub>GemmaBackbone"), set(), ""),
    ("tf_keras_module", obj("tf_keras.layers", "Dense"), set(), ""),
    ("tfoplambda_file_write", {"class_name": "TFOpLambda", "config": {"name": "tf.io.write_file", "function": "io.write_file"}}, {"keras:dangerous_tf_op"}, "tf.io.write_file"),
    ("tfoplambda_py_function", {"class_name": "TFOpLambda", "config": {"name": "x", "function": "tf.py_function"}}, {"keras:dangerous_tf_op"}, "py_function"),
    ("tfoplambda_math", {"class_name": "TFOpLambda", "config": {"name": "tf.math.add", "function": "math.add"}}, set(), ""),
    ("tfoplambda_io_lookalike", {"class_name": "TFOpLambda", "config": {"name": "x", "function": "io.decode_raw"}}, set(), ""),
    ("nested_model_lambda", {"class_name": "Functional", "config": {"layers": [{"class_name": "Sequential", "config": {"layers": [{"class_name": "TimeDistributed", "config": {"layer": {"class_name": "Lambda", "config": {"name": "deep", "function": [marshalled(lambda x: x), None, None], "function_type": "lambda"}}}}]}}]}}, {"keras:lambda_layer"}, "'deep'"),
]


@pytest.mark.parametrize("config, expected, word", [row[1:] for row in CONFIGS], ids=[row[0] for row in CONFIGS])
def test_configs(config, expected, word):
    for given in (config, json.dumps(config)):
        flags = analyse_keras_config(given)
        assert {flag.rule for flag in flags} == expected
        assert word in " ".join(flag.message for flag in flags)


@pytest.mark.parametrize(
    "text",
    ["not json", "[1, 2", b"\xff\xfe", "{" * 10],
    ids=["words", "truncated", "not_utf8", "unclosed"],
)
def test_unreadable_config_text(text):
    (flag,) = analyse_keras_config(text)
    assert (flag.rule, flag.severity) == ("keras:unreadable_config", MEDIUM)


def test_config_nested_ten_thousand_deep():
    lambda_layer = {"class_name": "Lambda", "config": {"name": "bottom", "function": [marshalled(lambda x: x), None, None], "function_type": "lambda"}}
    config = lambda_layer
    for _ in range(10_000):
        config = {"class_name": "Sequential", "config": {"name": "wrap", "layers": [config]}}
    start = time.perf_counter()
    flags = analyse_keras_config(config)
    print(f"10,000-deep config, parsed: {(time.perf_counter() - start) * 1000:.1f} ms")
    assert [(flag.rule, "'bottom'" in flag.message) for flag in flags] == [("keras:lambda_layer", True)]

    # As text it is too deep for json.loads (and so for Keras's own loader): a flag, not a crash.
    text = '{"a": ' * 10_000 + "1" + "}" * 10_000
    start = time.perf_counter()
    (flag,) = analyse_keras_config(text)
    print(f"10,000-deep config, text: {(time.perf_counter() - start) * 1000:.1f} ms")
    assert flag.rule == "keras:unreadable_config"


def test_archive_without_config():
    members = {"metadata.json": b"{}", "model.weights.h5": b""}
    (flag,) = analyse_keras_archive(members.get, list(members))
    assert (flag.rule, flag.severity, flag.member) == ("keras:missing_config", LOW, "config.json")
    assert analyse_keras_archive(members.get)[0].rule == "keras:missing_config"


def test_archive_metadata_not_json():
    members = {"config.json": json.dumps(obj("keras.layers", "Dense")).encode(), "metadata.json": b"\x00"}
    (flag,) = analyse_keras_archive(members.get, list(members))
    assert (flag.rule, flag.member) == ("keras:unreadable_config", "metadata.json")


def test_h5_without_model_config(tmp_path):
    import h5py

    path = tmp_path / "weights.h5"
    with h5py.File(path, "w") as handle:
        handle.create_dataset("dense/kernel", data=[[1.0]])
    assert analyse_h5(str(path)) == []
    with h5py.File(path, "a") as handle:
        handle.attrs["model_config"] = json.dumps(obj("os", "system")).encode()
    assert [flag.rule for flag in analyse_h5(str(path))] == ["keras:dangerous_import"]


# --- the marshal reader ---------------------------------------------------------------------

# Bytecode of `lambda x: __import__('os').system('id') or x * 2.5 + (lambda y: [z for z in y])(x)`
# as marshal.dumps wrote it under each interpreter: the layout of code objects changed in 3.8
# and 3.11, and a Lambda written by one is read under another.
CODE_BY_VERSION = {
    "3.7": "4wEAAAAAAAAAAQAAAAMAAABDAAAAcyIAAAB0AGQBgwGgAWQCoQFwIHwAZAMUAGQEZAWEAHwAgwEXAFMAKQZO2gJvc9oCaWTnAAAAAAAABEBjAQAAAAAAAAABAAAAAgAAAFMAAABzDgAAAGQBZAKEAHwARACDAVMAKQNOYwEAAAAAAAAAAgAAAAMAAABTAAAAcxAAAABnAHwAXQh9AXwBkQJxBFMAqQByBAAAACkC2gIuMNoBenIEAAAAcgQAAAD6Dy90bXAvY2NfZHVtcC5wefoKPGxpc3Rjb21wPgIAAABzAgAAAAYAei48bGFtYmRhPi48bG9jYWxzPi48bGFtYmRhPi48bG9jYWxzPi48bGlzdGNvbXA+cgQAAAApAdoBeXIEAAAAcgQAAAByBwAAANoIPGxhbWJkYT4CAAAA8wAAAAB6GjxsYW1iZGE+Ljxsb2NhbHM+LjxsYW1iZGE+KQLaCl9faW1wb3J0X1/aBnN5c3RlbSkB2gF4cgQAAAByBAAAAHIHAAAAcgoAAAACAAAAcgsAAAA=",
    "3.8": "4wEAAAAAAAAAAAAAAAEAAAADAAAAQwAAAHMiAAAAdABkAYMBoAFkAqEBcCB8AGQDFABkBGQFhAB8AIMBFwBTACkGTtoCb3PaAmlk5wAAAAAAAARAYwEAAAAAAAAAAAAAAAEAAAACAAAAUwAAAHMOAAAAZAFkAoQAfABEAIMBUwApA05jAQAAAAAAAAAAAAAAAgAAAAMAAABTAAAAcxAAAABnAHwAXQh9AXwBkQJxBFMAqQByBAAAACkC2gIuMNoBenIEAAAAcgQAAAD6Dy90bXAvY2NfZHVtcC5wedoKPGxpc3Rjb21wPgIAAABzBAAAAAYAAgB6LjxsYW1iZGE+Ljxsb2NhbHM+LjxsYW1iZGE+Ljxsb2NhbHM+LjxsaXN0Y29tcD5yBAAAACkB2gF5cgQAAAByBAAAAHIHAAAA2gg8bGFtYmRhPgIAAADzAAAAAHoaPGxhbWJkYT4uPGxvY2Fscz4uPGxhbWJkYT4pAtoKX19pbXBvcnRfX9oGc3lzdGVtKQHaAXhyBAAAAHIEAAAAcgcAAAByCgAAAAIAAAByCwAAAA==",
    "3.10": "4wEAAAAAAAAAAAAAAAEAAAADAAAAQwAAAHMiAAAAdABkAYMBoAFkAqEBcBB8AGQDFABkBGQFhAB8AIMBFwBTACkGTtoCb3PaAmlk5wAAAAAAAARAYwEAAAAAAAAAAAAAAAEAAAACAAAAUwAAAHMOAAAAZAFkAoQAfABEAIMBUwApA05jAQAAAAAAAAAAAAAAAgAAAAMAAABTAAAAcxAAAABnAHwAXQR9AXwBkQJxAlMAqQByBAAAACkC2gIuMNoBenIEAAAAcgQAAAD6Dy90bXAvY2NfZHVtcC5wedoKPGxpc3Rjb21wPgIAAABzAgAAABAAei48bGFtYmRhPi48bG9jYWxzPi48bGFtYmRhPi48bG9jYWxzPi48bGlzdGNvbXA+cgQAAAApAdoBeXIEAAAAcgQAAAByBwAAANoIPGxhbWJkYT4CAAAAcwIAAAAOAHoaPGxhbWJkYT4uPGxvY2Fscz4uPGxhbWJkYT4pAtoKX19pbXBvcnRfX9oGc3lzdGVtKQHaAXhyBAAAAHIEAAAAcgcAAAByCgAAAAIAAABzAgAAACIA",
    "3.11": "4wEAAAAAAAAAAAAAAAQAAAADAAAA82oAAACXAHQBAAAAAAAAAAAAAGQBpgEAAKsBAAAAAAAAAACgAQAAAAAAAAAAAAAAAAAAAAAAAAAAZAKmAQAAqwEAAAAAAAAAAHARfABkA3oFAAACAGQEhAB8AKYBAACrAQAAAAAAAAAAegAAAFMAKQVO2gJvc9oCaWTnAAAAAAAABEBjAQAAAAAAAAAAAAAAAgAAABMAAADzGgAAAJcAZAGEAHwARACmAAAAqwAAAAAAAAAAAFMAKQJOYwEAAAAAAAAAAAAAAAMAAAATAAAA8xIAAACXAGcAfABdBH0BfAGRAowFUwCpAHIHAAAAKQLaAi4w2gF6cwIAAAAgIPoPL3RtcC9jY19kdW1wLnB5+go8bGlzdGNvbXA+ei48bGFtYmRhPi48bG9jYWxzPi48bGFtYmRhPi48bG9jYWxzPi48bGlzdGNvbXA+AgAAAHMSAAAAgADATsBOwE7IMcBRwE7ATsBO8wAAAAByBwAAACkB2gF5cwEAAAAgcgoAAAD6CDxsYW1iZGE+eho8bGFtYmRhPi48bG9jYWxzPi48bGFtYmRhPgIAAABzEQAAAIAAwE7ATtBQUcBOwU7EToAAcgwAAAApAtoKX19pbXBvcnRfX9oGc3lzdGVtKQHaAXhzAQAAACByCgAAAHIOAAAAcg4AAAACAAAAczoAAACAAI1qmBTRDh7UDh7XDiXSDiWgZNEOK9QOK9AOVqhxsDOpd9A6UtA6UtA6UtBUVdE5VtQ5VtEvVoAAcgwAAAA=",
    "3.12": "4wEAAAAAAAAAAAAAAAQAAAADAAAA81gAAACXAHQBAAAAAAAAAABkAasBAAAAAAAAagMAAAAAAAAAAAAAAAAAAAAAAABkAqsBAAAAAAAAeAFzDwEAfABkA3oFAAACAGQEhAB8AKsBAAAAAAAAegAAAFMAKQVO2gJvc9oCaWTnAAAAAAAABEBjAQAAAAAAAAAAAAAABAAAABMAAADzLAAAAJcAfABEAI8BYwJnAGMCXQQAAH0BfAGRAowGBABjAn0BUwBjAgEAYwJ9AXcAKQFOqQApAtoBedoBenMCAAAAICD6Dy90bXAvY2NfZHVtcC5wefoIPGxhbWJkYT56GjxsYW1iZGE+Ljxsb2NhbHM+LjxsYW1iZGE+AgAAAHMSAAAAgADQUFHGTsgxwlHCToAA+cJOcwQAAACFCREEKQLaCl9faW1wb3J0X1/aBnN5c3RlbSkB2gF4cwEAAAAgcgkAAAByCgAAAHIKAAAAAgAAAHMrAAAAgACMapgU0w4e1w4l0Q4loGTTDivSDlaocbAzqXfSOlLQVFXTOVbRL1aAAPMAAAAA",
    "3.13": "4wEAAAAAAAAAAAAAAAQAAAADAAAA82IAAACVAFsBAAAAAAAAAABTATUBAAAAAAAAUgMAAAAAAAAAAAAAAAAAAAAAAABTAjUBAAAAAAAAPQEoAAAAAAAAAGQPAAAgAFUAUwMtBQAAUwQaACIAVQA1AQAAAAAAAC0AAAAkACkFTtoCb3PaAmlk5wAAAAAAAARAYwEAAAAAAAAAAAAAAAQAAAATAAAA8y4AAACVAFUAEwBWAXMCLwBzAkgEAABvEVACTQYAAAsAIABzAm4BJABzAiAAcwJuAWYAKQFOqQApAtoBedoBenMCAAAAICDaDy90bXAvY2NfZHVtcC5wedoIPGxhbWJkYT7aGjxsYW1iZGE+Ljxsb2NhbHM+LjxsYW1iZGE+AgAAAHMWAAAAgADRUFHDTtFQUcgxwlHRUFHCTvnCTnMEAAAAhQoSBCkC2gpfX2ltcG9ydF9f2gZzeXN0ZW0pAdoBeHMBAAAAIHIJAAAAcgoAAAByCgAAAAIAAABzLAAAAIAAjGqYFNMOHtcOJdEOJaBk0w4r1w5WqHGwM6l30jpS0FRV0zlW0S9W0A5W8wAAAAA=",
}


@pytest.mark.parametrize("version", sorted(CODE_BY_VERSION))
def test_marshal_reader_across_interpreters(version):
    summary = read_code(base64.b64decode(CODE_BY_VERSION[version]))
    assert summary.name == "<lambda>"
    assert summary.all_names() == ["__import__", "system"]
    assert {"os", "id"} <= set(summary.all_string_constants())
    assert len(summary.nested) == 1


def test_marshal_reader_on_this_interpreter():
    def function(a, *b, c=1, **d):
        import subprocess

        return subprocess.check_output(["ls", 1 << 100, -5, 3j, b"x", frozenset({1}), 2.5, None, ...], **d)

    summary = read_code(marshal.dumps(function.__code__))
    assert summary.all_names() == ["subprocess", "check_output", "frozenset"]
    assert "ls" in summary.all_string_constants()
    assert summary.variables[:4] == ("a", "c", "b", "d")


def int32(value):
    return struct.pack("<i", value)


# name, bytes that must be refused
HOSTILE_MARSHAL = [
    ("empty", b""),
    ("truncated_code", marshal.dumps((lambda: 0).__code__)[:-3]),
    ("trailing_bytes", marshal.dumps((lambda: 0).__code__) + b"N"),
    ("not_code", marshal.dumps(("a", 1))),
    ("unknown_type", b"\x01"),
    ("huge_string_length", b"s" + int32(0x7FFFFFFF)),
    ("negative_length", b"(" + int32(-1)),
    ("huge_long", b"l" + int32(-0x7FFFFFFF)),
    ("tuples_nested_too_deep", b")\x01" * (MAX_DEPTH + 10) + b"N"),
    ("reference_forward", b"r" + int32(5)),
    ("unterminated_dict", b"{" + b"N" * 3),
]


@pytest.mark.parametrize("data", [row[1] for row in HOSTILE_MARSHAL], ids=[row[0] for row in HOSTILE_MARSHAL])
def test_marshal_reader_refuses(data):
    with pytest.raises(MarshalError):
        read_code(data)


def test_marshal_reader_many_objects_is_bounded():
    # A million small objects in one tuple: read in bounded time or refused, never a hang.
    data = b"(" + int32(2_000_000) + b"N" * 2_000_000
    with pytest.raises(MarshalError):
        read_code(data)
