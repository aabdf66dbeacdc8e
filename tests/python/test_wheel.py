"""The wheel is self-contained: Hyperscan, oneTBB and utf8proc come from inside it.

A user's environment has none of the Debian -dev packages the build links against, so the
extension modules must load the copies that `auditwheel repair` put into the installed wheel's
vesquor.libs folder and never the system's. Two checks:

- this test environment runs the suite against the repaired test wheel (scripts/setup), so the
  libraries mapped into this very process come from its vesquor.libs;
- the wheel users get (scripts/wheel, in dist/) installs into a fresh venv from wheels alone, with
  no index, no compiler and LD_LIBRARY_PATH empty, loads its own copies there, and `vesquor scan`
  gives the demo folder its verdict.

Both are marked `wheel`: select them with `-m wheel`, leave them out with `-m "not wheel"`.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import venv
from pathlib import Path

import pytest

pytestmark = pytest.mark.wheel

ROOT = Path(__file__).resolve().parents[2]
# The runtime dependencies as wheels, for every interpreter the suite runs under (scripts/setup).
WHEELHOUSE = ROOT / "build" / "wheelhouse"

# Shared-object names of the vendored libraries, as the loader maps them: the system's
# libhs.so.5.4.0, or the wheel's copy libhs-8e430488.so.5.4.0. Only DT_NEEDED libraries are
# copied; libtbb opens nothing else here (tbbmalloc is looked up beside libtbb, is not there, and
# plain malloc is used).
VENDORED = ("libhs", "libtbb", "libutf8proc")

# Imports the extension, makes the worker pool run (so a library opened on first use is mapped
# too), and prints every mapped file and where packages are installed; run in the environment
# under test.
REPORT_MAPS = """
import json, sysconfig
from vesquor import _native
scanner = _native.PyParallelStreamingScanner(2)
scanner.scan_chunk(b"\\x7fELF" + bytes(1 << 16))
scanner.finalize()
with open("/proc/self/maps") as maps:
    mapped = sorted({line.split(maxsplit=5)[5].strip() for line in maps if len(line.split(maxsplit=5)) == 6})
print(json.dumps({"purelib": sysconfig.get_paths()["purelib"], "mapped": mapped}))
"""


def vendored_origins(purelib: str, mapped: list[str]) -> dict[str, list[str]]:
    """Maps each vendored library's name to the paths it was mapped from."""
    origins: dict[str, list[str]] = {name: [] for name in VENDORED}
    for path in mapped:
        base = os.path.basename(path)
        for name in VENDORED:
            # "libtbb" must not also claim "libtbbmalloc...": the name ends at "-" or ".".
            if base.startswith(name) and base[len(name) : len(name) + 1] in ("-", "."):
                origins[name].append(path)
    return origins


def assert_loaded_from_wheel(purelib: str, mapped: list[str]) -> None:
    libs = os.path.realpath(os.path.join(purelib, "vesquor.libs"))
    origins = vendored_origins(purelib, mapped)
    for name, paths in origins.items():
        assert paths, f"{name} is not mapped at all"
        outside = [p for p in paths if os.path.dirname(os.path.realpath(p)) != libs]
        assert not outside, f"{name} mapped from outside {libs}: {outside}"


def clean_env() -> dict[str, str]:
    """The environment of a user's shell: no library path, no Python path, no venv of ours."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV", "PYTHONHOME")}
    env["LD_LIBRARY_PATH"] = ""
    return env


@pytest.mark.parametrize(
    ("mapped", "fault"),
    [
        (["/s/vesquor.libs/libhs-1.so.5", "/s/vesquor.libs/libtbb-2.so.12", "/s/vesquor.libs/libutf8proc-3.so.2"], None),
        (
            ["/s/vesquor.libs/libhs-1.so.5", "/usr/lib/libtbb.so.12.8", "/s/vesquor.libs/libutf8proc-3.so.2"],
            "libtbb mapped from outside",
        ),
        # A second copy from the system beside the wheel's is still a fault.
        (
            ["/s/vesquor.libs/libhs-1.so.5", "/usr/lib/libhs.so.5.4.0", "/s/vesquor.libs/libtbb-2.so.12", "/s/vesquor.libs/libutf8proc-3.so.2"],
            "libhs mapped from outside",
        ),
        (["/s/vesquor.libs/libhs-1.so.5", "/s/vesquor.libs/libtbbmalloc-4.so.2", "/s/vesquor.libs/libutf8proc-3.so.2"], "libtbb is not mapped"),
    ],
    ids=["all_inside", "system_tbb", "system_hs_beside_copy", "tbbmalloc_is_not_tbb"],
)
def test_origin_check_table(mapped, fault):
    # The check itself: a wrong prefix match or a missing library must not pass unnoticed.
    if fault is None:
        assert_loaded_from_wheel("/s", mapped)
    else:
        with pytest.raises(AssertionError, match=fault):
            assert_loaded_from_wheel("/s", mapped)


def test_suite_runs_against_the_repaired_wheel():
    result = subprocess.run(
        [sys.executable, "-P", "-c", REPORT_MAPS], env=clean_env(), capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert_loaded_from_wheel(report["purelib"], report["mapped"])


def production_wheel() -> Path:
    wheels = sorted((ROOT / "dist").glob("vesquor-*-cp311-abi3-manylinux_*.whl"))
    if len(wheels) != 1:
        message = f"expected one repaired wheel in dist/, found {[w.name for w in wheels]}: run scripts/wheel"
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    return wheels[0]


@pytest.mark.slow
def test_fresh_venv_installs_and_scans_the_demo_folder(tmp_path):
    wheel = production_wheel()
    env = clean_env()

    # A venv of the interpreter running the suite, so each of 3.11, 3.12 and 3.13 installs the one
    # abi3 wheel; the wheelhouse holds the dependencies and --no-index keeps anything else out.
    fresh = tmp_path / "fresh"
    venv.EnvBuilder(with_pip=True, symlinks=True).create(fresh)
    python = fresh / "bin" / "python"
    install = subprocess.run(
        [python, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-index", "--only-binary=:all:",
         "--find-links", WHEELHOUSE, wheel],
        env=env, capture_output=True, text=True, timeout=300,
    )  # fmt: skip
    assert install.returncode == 0, install.stdout + install.stderr

    loaded = subprocess.run(
        [python, "-P", "-c", REPORT_MAPS], env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert loaded.returncode == 0, loaded.stderr
    report = json.loads(loaded.stdout)
    assert Path(report["purelib"]).is_relative_to(fresh)
    assert_loaded_from_wheel(report["purelib"], report["mapped"])
    # The user's wheel has no test module.
    assert subprocess.run([python, "-P", "-c", "import _vesquor_testing"], env=env, capture_output=True).returncode != 0
    # Each copied library's notice is installed with the package (scripts/vendored_licenses.py).
    dist_info = next(Path(report["purelib"]).glob("vesquor-*.dist-info"))
    notices = sorted(p.parent.name for p in (dist_info / "licenses" / "vendored").glob("*/copyright"))
    assert len(notices) == len(list((Path(report["purelib"]) / "vesquor.libs").iterdir())), notices

    # The demo folder is written by this environment's libraries (numpy, safetensors, gguf,
    # tokenizers); the fresh venv has only the wheel and its dependencies.
    written = subprocess.run(
        [sys.executable, "-P", ROOT / "scripts" / "write_demo_model.py", tmp_path / "tiny-llama"],
        capture_output=True, text=True, timeout=120,
    )  # fmt: skip
    assert written.returncode == 0, written.stderr
    scan = subprocess.run(
        [fresh / "bin" / "vesquor", "scan", "--format", "json", "tiny-llama"],
        env=env, cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )  # fmt: skip
    assert scan.returncode == 1, scan.stderr  # findings
    verdict = json.loads(scan.stdout)
    assert verdict["summary"]["errors"] == 0
    flagged = {Path(f["path"]).name for f in verdict["files"] if f["findings"]}
    assert flagged == {"model-00002-of-00002.safetensors", "added_tokens.json", "modeling_tiny.py"}
