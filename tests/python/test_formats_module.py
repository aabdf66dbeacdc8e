"""vesquor._formats: the second extension module. It shares vesquor._native's PanicException, and
caps the worker pool of its process."""

import struct
import subprocess
import sys
import textwrap

import pytest


def run_python(code, env=None):
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=300, env=env
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.fixture(scope="module")
def formats():
    from vesquor import _formats

    return _formats


def test_imports_beside_native(formats, native):
    assert formats.__name__ == "vesquor._formats"
    assert formats.__file__.endswith(".abi3.so")
    assert formats.__version__ == native.__version__
    public = sorted(name for name in vars(formats) if not name.startswith("_"))
    assert public == ["DataScan", "ExecutableScan", "GgufReader", "MappedGuard", "PanicException", "PickleAnalyser", "check_safetensors_layout", "data_scan_rows", "ggml_block_sizes", "pickle_import_lists", "pool_threads", "set_pool_threads", "verify_executable"]


def test_stub_names_the_module_and_is_installed(formats):
    import ast
    import importlib.resources
    import inspect

    package = importlib.resources.files("vesquor")
    assert (package / "py.typed").is_file()
    tree = ast.parse((package / "_formats.pyi").read_text())
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    classes = [node.name for node in tree.body if isinstance(node, ast.ClassDef)]
    public = {name for name in vars(formats) if not name.startswith("_")}
    assert set(functions) | set(classes) == public
    for name, node in functions.items():
        stub = "(" + ", ".join(a.arg for a in node.args.args) + ")"
        assert str(inspect.signature(getattr(formats, name))) == stub, name


def test_one_panic_exception_for_every_module(formats, engine):
    owned = engine.native_panic_exception()
    assert owned is not None
    assert f"{owned.__module__}.{owned.__qualname__}" == "pyo3_runtime.PanicException"
    assert formats.PanicException is owned
    # Raised through the common guard in each module that is not its owner.
    for raise_in in (formats._throw_native, engine.throw_native):
        for kind, message in [("bad_alloc", "memory allocation failed"), ("broken invariant", "broken invariant")]:
            with pytest.raises(owned) as caught:
                raise_in(kind)
            assert type(caught.value) is owned
            assert str(caught.value) == message


def test_formats_imported_first_still_takes_natives_class():
    # _formats imports vesquor._native when it initialises: the order of imports makes no difference.
    out = run_python(
        """
        import sys
        from vesquor import _formats
        import _vesquor_testing
        assert "vesquor._native" in sys.modules
        try:
            _formats._throw_native("x")
        except BaseException as error:
            assert type(error) is _vesquor_testing.native_panic_exception() is _formats.PanicException
            print("same")
        """
    )
    assert out.strip() == "same"


@pytest.mark.parametrize(
    "argument, error, message",
    [
        (0, ValueError, "threads must be a positive integer"),
        (-3, ValueError, "threads must be a positive integer"),
        (2**70, ValueError, "threads must be a positive integer"),
        ("2", TypeError, "argument 'threads': 'str' object is not an integer"),
        (2.0, TypeError, "argument 'threads': 'float' object is not an integer"),
        (True, TypeError, "argument 'threads': 'bool' object is not an integer"),
        (None, TypeError, "argument 'threads': 'NoneType' object is not an integer"),
    ],
)
def test_set_pool_threads_refuses_what_is_not_a_positive_int(formats, argument, error, message):
    before = formats.pool_threads()
    with pytest.raises(error) as caught:
        formats.set_pool_threads(argument)
    assert str(caught.value) == message
    assert formats.pool_threads() == before


def test_call_errors(formats):
    with pytest.raises(TypeError):
        formats.set_pool_threads()
    with pytest.raises(TypeError):
        formats.pool_threads(1)


# In a fresh process each: the cap holds for the process. The pool's threads are counted while
# short tasks run on it, and a parallel scan of dense data (split across the pool) must report the
# same matches whatever the cap.
POOL_PROBE = """
    import os, json
    import _vesquor_testing as engine
    from vesquor import _formats, _native

    def used():
        return engine.pool_threads_used(64)

    def scan():
        data = (b"%n" * 4096 + b"strcpy" + bytes(range(256))) * 64
        result = _native.validate_buffer_overflow(data, 4)
        return [result.total_matches, result.format_string_vulns_found, result.dangerous_functions_found]

    report = {"processors": len(os.sched_getaffinity(0)), "default": _formats.pool_threads()}
    report["scan_default"] = scan()
    {steps}
    print(json.dumps(report))
"""


def probe(steps, env=None):
    import json

    return json.loads(run_python(POOL_PROBE.replace("{steps}", textwrap.dedent(steps).strip().replace("\n", "\n    ")), env))


def test_cap_set_after_the_pool_is_running_holds_for_later_scans():
    report = probe(
        """
        report["used_default"] = used()
        _formats.set_pool_threads(1)
        report["one"] = [_formats.pool_threads(), used(), engine.pool_concurrency()]
        report["scan_one"] = scan()
        _formats.set_pool_threads(2)
        report["two"] = [_formats.pool_threads(), used()]
        report["scan_two"] = scan()
        _formats.set_pool_threads(10**6)
        report["large"] = _formats.pool_threads()
        """
    )
    assert 1 <= report["default"] <= report["processors"]
    assert report["one"] == [1, [1, 1], 1]
    threads, at_once = report["two"][1]
    assert report["two"][0] == 2 and threads <= 2 and at_once <= 2
    assert report["large"] == report["default"]  # one thread per processor at most
    assert report["scan_one"] == report["scan_two"] == report["scan_default"]


def test_cap_set_before_the_first_scan_and_under_the_environment():
    import os

    env = dict(os.environ, RAYON_NUM_THREADS="2")
    report = probe(
        """
        _formats.set_pool_threads(1)
        report["one"] = [_formats.pool_threads(), used()]
        _formats.set_pool_threads(8)
        report["eight"] = _formats.pool_threads()
        """,
        env,
    )
    # The environment sizes the pool (a cap set before the first scan holds all the same); a cap
    # above that size leaves the pool at it.
    assert report["default"] == min(2, report["processors"])
    assert report["one"] == [1, [1, 1]]
    assert report["eight"] == report["default"]


def test_forked_child_runs_without_the_pool():
    # The parent scans (its pool's threads start), then forks: the child has none of them.
    out = run_python(
        """
        import os
        import _vesquor_testing as engine
        from vesquor import _formats, _native
        _native.validate_buffer_overflow(b"%n" * 100000, 4)
        engine.pool_threads_used(8)
        pid = os.fork()
        if pid == 0:
            _formats.set_pool_threads(2)
            ok = _formats.pool_threads() == 1 and engine.pool_threads_used(8) == (1, 1)
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
        """
    )
    assert out.strip() == "0"


def gguf_one_tensor():
    """Version 3, one f32 tensor "w" of 4 elements at offset 0, no metadata; data aligned to 32."""
    table = b"GGUF" + struct.pack("<IQQ", 3, 1, 0) + struct.pack("<Q", 1) + b"w" + struct.pack("<IQIQ", 1, 4, 0, 0)
    return table + bytes(-len(table) % 32) + bytes(16)


@pytest.mark.parametrize("piece", [1, 3, 64, 1 << 20])
def test_gguf_reader_reads_the_table_in_pieces_and_stops_after_it(formats, piece):
    data = gguf_one_tensor()
    reader = formats.GgufReader(len(data))
    taken = 0
    while not reader.done:
        taken += reader.feed(data[taken:taken + piece])
    assert taken <= len(data) - 16  # the tensor data is not consumed
    assert reader.feed(data[taken:]) == 0
    layout = reader.finish()
    assert layout == {"findings": [], "omitted": [], "version": 3, "tensor_count": 1, "metadata_count": 0, "alignment": 32,
                      "data_start": len(data) - 16, "chat_templates": [], "architecture": None, "name": None}
    assert reader.finish() == layout  # a second finish returns the same layout
    with pytest.raises(ValueError, match="finished"):
        reader.feed(b"x")


def test_gguf_reader_reports_a_stream_cut_short(formats):
    data = gguf_one_tensor()
    reader = formats.GgufReader(len(data))
    reader.feed(data[:30])
    assert not reader.done
    assert [rule for rule, _ in reader.finish()["findings"]] == ["format:truncated"]


def test_layout_entry_points_refuse_wrong_arguments(formats):
    with pytest.raises(TypeError):
        formats.GgufReader("10")
    with pytest.raises(OverflowError):
        formats.GgufReader(-1)
    reader = formats.GgufReader(10)
    with pytest.raises(TypeError):
        reader.feed(bytearray(b"GGUF"))
    with pytest.raises(TypeError):
        formats.check_safetensors_layout("{}", 10)
    for header in (b"[1, 2]", b"{nope"):
        with pytest.raises(ValueError):
            formats.check_safetensors_layout(header, 100)
    assert formats.check_safetensors_layout(b"{}", 10) == {"findings": [], "omitted": [], "tensor_count": 0}
