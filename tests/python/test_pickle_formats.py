"""Pickle-based model files through `vesquor scan`: every attack technique inside every container
that can carry it (a raw pickle, a PyTorch zip, a legacy PyTorch file, NumPy .npy and .npz, joblib
plain and compressed) makes the command exit 1 with the import named; realistic benign files of
each kind give no finding. One scan of a folder covers each table, so the table costs one process."""

import bz2
import gzip
import io
import json
import lzma
import pickle
import struct
import subprocess
import sys
import zipfile
import zlib
from pathlib import Path

import numpy as np
import pytest

from pickle_fixtures import FIXTURES, make_fixtures, stand_ins

VESQUOR = Path(sys.executable).with_name("vesquor")

# technique (fixture name)          the import the report must name
ATTACKS = {
    "attack_global_reduce_p0":          "os.system",
    "attack_eval":                      "builtins.eval",
    "attack_inst":                      "os.system",
    "attack_obj":                       "subprocess.Popen",
    "attack_newobj":                    "subprocess.Popen",
    "attack_memo_callable":             "os.system",
    "attack_stack_global_memo":         "os.system",
    "attack_nested_loads":              "pickle.loads",
    "attack_attrgetter_import":         "operator.attrgetter",
    "attack_importlib_getattr":         "importlib.import_module",
    "attack_pkgutil_resolve_name":      "pkgutil.resolve_name",
    "attack_marshal_function":          "marshal.loads",
    "attack_missing_memo_after_payload": "os.system",
    "attack_second_pickle":             "os.system",
    "attack_collect_env":               "torch.utils.collect_env.run",
}

LEGACY_MAGIC = pickle.dumps(0x1950A86A20F9469CFC6C, protocol=2)


def pytorch_zip(data_pkl, storages=(b"\x00" * 16,), storages_first=False):
    """A PyTorch zip; with `storages_first`, as older TorchScript archives are laid out: the
    storages before the pickle, which then lies far past the first bytes."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as archive:
        if not storages_first:
            archive.writestr("archive/data.pkl", data_pkl)
        archive.writestr("archive/byteorder", b"little")
        for key, data in enumerate(storages):
            archive.writestr(f"archive/data/{key}", data)
        if storages_first:
            archive.writestr("archive/data.pkl", data_pkl)
        archive.writestr("archive/version", b"3\n")
    return out.getvalue()


def legacy_torch(state_pkl, storages=(np.arange(4, dtype="<f4").tobytes(),)):
    """Magic number, protocol version, system information, state, storage keys, then each storage
    as its element count and its bytes."""
    info = {"protocol_version": 1001, "little_endian": True, "type_sizes": {"short": 2, "int": 4, "long": 4}}
    out = LEGACY_MAGIC + pickle.dumps(1001, 2) + pickle.dumps(info, 2) + state_pkl
    out += pickle.dumps([str(k) for k in range(len(storages))], 2)
    for data in storages:
        out += struct.pack("<q", len(data) // 4) + data
    return out


def object_npy(payload):
    header = "{'descr': '|O', 'fortran_order': False, 'shape': (2,), }"
    header += " " * (63 - (10 + len(header)) % 64) + "\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode() + payload


def npz(**arrays):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in arrays.items():
            archive.writestr(name + ".npy", data)
    return out.getvalue()


# container: (file name, wrap the pickle bytes)
CONTAINERS = {
    "raw": ("model.pkl", lambda p: p),
    "pytorch_zip": ("model.pt", pytorch_zip),
    "pytorch_zip_bin": ("pytorch_model.bin", pytorch_zip),
    "pytorch_zip_storages_first": ("model.bin", lambda p: pytorch_zip(p, (b"\x00" * 65536,), storages_first=True)),
    "legacy": ("model.pth", legacy_torch),
    "npy": ("array.npy", object_npy),
    "npz": ("arrays.npz", lambda p: npz(weights=npy_bytes(np.ones(3)), objects=object_npy(p))),
    "joblib": ("model.joblib", lambda p: p),
    "joblib_zlib": ("model.joblib", zlib.compress),
    "joblib_gzip": ("model.pkl.gz", gzip.compress),
    "joblib_bz2": ("model.joblib", bz2.compress),
    "joblib_xz": ("model.joblib", lzma.compress),
    # Compressed under a name that says nothing of it: found by the stream's own header.
    "gzip_renamed": ("model.pkl.gzip", gzip.compress),
    "bz2_as_bin": ("weights.bin", bz2.compress),
    "xz_as_pt": ("checkpoint.pt", lzma.compress),
    # joblib before 0.10: "ZF", the length in hexadecimal padded to 19 characters, a zlib stream.
    "joblib_zfile": ("model.joblib", lambda p: b"ZF" + hex(len(p)).encode().ljust(19) + zlib.compress(p)),
    "joblib_zfile_as_bin": ("cache.bin", lambda p: b"ZF" + hex(len(p)).encode().ljust(20) + zlib.compress(p)),
}


def npy_bytes(array):
    out = io.BytesIO()
    np.save(out, array, allow_pickle=True)
    return out.getvalue()


def scan(folder):
    result = subprocess.run([str(VESQUOR), "scan", "-q", "--no-hash", "-f", "json", str(folder)],
                            capture_output=True, text=True, timeout=600)
    return result.returncode, json.loads(result.stdout)


def findings_by_file(report):
    """{file name: [(validator, rule, message, member)]}: a member's findings under its container."""
    out = {}
    for entry in report["files"]:
        name = Path(entry["path"]).name
        assert entry["status"] != "error", (name, entry.get("error"))
        out.setdefault(name, []).extend((f["validator"], f["rule"], f["message"], f.get("member", ""))
                                        for f in entry.get("findings", []))
    return out


@pytest.fixture(scope="module")
def attack_scan(tmp_path_factory):
    folder = tmp_path_factory.mktemp("attacks")
    for technique in ATTACKS:
        payload = (FIXTURES / f"{technique}.pkl").read_bytes()
        for container, (name, wrap) in CONTAINERS.items():
            (folder / f"{technique}.{container}.{name}").write_bytes(wrap(payload))
    return scan(folder)


@pytest.mark.parametrize("container", CONTAINERS)
@pytest.mark.parametrize("technique", ATTACKS)
def test_attack_is_named(attack_scan, technique, container):
    code, report = attack_scan
    assert code == 1
    name = f"{technique}.{container}.{CONTAINERS[container][0]}"
    pickle_findings = [f for f in findings_by_file(report)[name] if f[0] == "pickle"]
    assert any(ATTACKS[technique] in message for _, _, message, _ in pickle_findings), pickle_findings


@pytest.fixture(scope="module")
def benign_scan(tmp_path_factory):
    folder = tmp_path_factory.mktemp("benign")
    with stand_ins() as fixtures:
        state = fixtures.torch_pickle(fixtures.state_dict())
        estimator = pickle.dumps(fixtures.estimator(), protocol=4)
        joblib_arrays = fixtures.joblib_bytes(fixtures.numpy_values())
        compressed = fixtures.joblib_bytes({"model": fixtures.estimator(), "classes": np.arange(3)}, compress=3)
    storages = [np.arange(12, dtype="<f4").tobytes(), np.ones(6, dtype="<f2").tobytes(), np.zeros(2, "<f4").tobytes()]
    files = {
        "state.pt": pytorch_zip(state, storages),
        "pytorch_model.bin": pytorch_zip(state, storages),
        "legacy.pth": legacy_torch(state, storages),
        "estimator.pkl": estimator,
        # np.matrix under its name of today and the one old joblib files hold.
        "matrix.pkl": pickle.dumps(np.matrix([[1.0, 2.0]]), protocol=2),
        "old_matrix.pkl": pickle.dumps(np.matrix([[1.0, 2.0]]), protocol=2).replace(
            b"cnumpy\nmatrix\n", b"cnumpy.matrixlib.defmatrix\nmatrix\n"),
        # Compressed text: "thi" decodes as three opcodes, but they would pop an empty stack.
        "sentences.txt.bz2": bz2.compress(b"this is another important text file; its importance cannot be understated\r\n" * 20),
        "arrays.joblib": joblib_arrays,
        "compressed.joblib": compressed,
        "arrays.npz": npz(**{k: npy_bytes(v) for k, v in {
            "f8": np.linspace(0, 1, 7), "i2": np.arange(5, dtype="<i2"), "u1": np.arange(4, dtype="u1"),
            "c8": np.ones(2, "c8"), "bool": np.array([True, False]), "record": np.zeros(2, "<i4,<f8"),
            "objects": np.array([1, "two", None], dtype=object)}.items()}),
    }
    for dtype in ("<f4", ">f8", "<i8", "u1", "?", "<U3", "M8[D]"):
        files[f"array_{np.dtype(dtype).str.strip('<>|').replace('[', '').replace(']', '')}.npy"] = \
            npy_bytes(np.zeros(3, dtype=dtype))
    for name, data in files.items():
        (folder / name).write_bytes(data)
    return scan(folder), sorted(files)


def test_benign_files_give_no_finding(benign_scan):
    (code, report), names = benign_scan
    found = findings_by_file(report)
    assert {name: f for name, f in found.items() if f} == {}
    assert code == 0
    assert set(names) <= set(found)
    kinds = {Path(e["path"]).name + (":" + e["member"] if e.get("member") else ""): e["kind"] for e in report["files"]}
    assert kinds["state.pt"] == kinds["pytorch_model.bin"] == "pytorch_zip"
    assert kinds["state.pt:archive/data.pkl"] == "pickle"
    assert kinds["legacy.pth"] == "torch_legacy"
    assert kinds["arrays.npz:objects.npy"] == "npy"
    assert kinds["compressed.joblib"] == "compressed"


def test_numpys_own_python2_files_give_no_finding(tmp_path):
    """The arrays NumPy's own tests read: a header of Python 2 longs (`(2L,)`), an object array
    pickled by Python 2 with a newline after its STOP, and one of NumPy before 1.0. NumPy reads
    one pickle after the header; what follows is never unpickled."""
    data = Path(np.__file__).parent / "lib" / "tests" / "data"
    names = ["win64python2.npy", "py2-np0-objarr.npy", "py2-objarr.npy", "py3-objarr.npy"]
    if not all((data / name).exists() for name in names):
        pytest.skip("this NumPy ships without its test data")
    for name in names:
        (tmp_path / name).write_bytes((data / name).read_bytes())
    code, report = scan(tmp_path)
    assert {name: f for name, f in findings_by_file(report).items() if f} == {}
    assert code == 0
    pickles = {Path(e["path"]).name: v["result"] for e in report["files"] for v in e["validators"] if v["name"] == "pickle"}
    assert pickles["win64python2.npy"]["analysed"] is False  # float64, read from its header
    assert pickles["py2-np0-objarr.npy"]["pickles"] == 1 and pickles["py2-np0-objarr.npy"]["complete"]


def test_allow_import_from_the_command_line(tmp_path):
    (tmp_path / "model.pkl").write_bytes(b"\x80\x02cmypkg.layers\nDense\n)R.")
    allowed = tmp_path / "allowed.txt"
    allowed.write_text("# our own layers\nmypkg.layers.*\n")
    code, report = scan(tmp_path / "model.pkl")
    assert code == 1 and "mypkg.layers.Dense" in report["files"][0]["findings"][0]["message"]
    for extra in (["--allow-import", "mypkg.layers.Dense"], ["--allow-imports-from", str(allowed)]):
        result = subprocess.run([str(VESQUOR), "scan", "-q", "-f", "json", *extra, str(tmp_path / "model.pkl")],
                                capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stdout + result.stderr
        (pickle_result,) = [v for v in json.loads(result.stdout)["files"][0]["validators"] if v["name"] == "pickle"]
        assert pickle_result["result"]["imports"] == [
            {"import": "mypkg.layers.Dense", "count": 1, "first_offset": 2, "verdict": "allow", "access": ["global", "reduce"]}]
    bad = subprocess.run([str(VESQUOR), "scan", "--allow-import", "not an import", str(tmp_path)],
                         capture_output=True, text=True, timeout=120)
    assert bad.returncode != 0 and bad.returncode != 1 and "not an import" in bad.stderr


def zip_of(entries, compression=zipfile.ZIP_DEFLATED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression) as archive:
        for name, data in entries:
            archive.writestr(name, data)
    return out.getvalue()


def encrypted_flag(data):
    """The zip with every member marked encrypted (the flag bit in local and central headers)."""
    out = bytearray(data)
    for magic, at in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
        position = out.find(magic)
        while position >= 0:
            out[position + at] |= 1
            position = out.find(magic, position + 4)
    return bytes(out)


def nested(depth):
    data = b"innermost"
    for level in range(depth):
        data = zip_of([(f"level{level}.zip" if level else "file.txt", data)], zipfile.ZIP_STORED)
    return data


# archive                                         the rule of the archive check
ARCHIVES = {
    "bomb.zip":       (zip_of([("zeros.bin", b"\x00" * (64 << 20))]),  "archive:compression_ratio"),
    "traversal.zip":  (zip_of([("../../etc/cron.d/job", b"x")]),       "archive:path_traversal"),
    "absolute.zip":   (zip_of([("/etc/passwd", b"x")]),                "archive:path_traversal"),
    "encrypted.zip":  (encrypted_flag(zip_of([("a.pkl", b"N.")])),    "archive:encrypted"),
    "nested.zip":     (nested(6),                                      "archive:nesting"),
    "truncated.zip":  (b"PK\x03\x04" + b"\x00" * 40,                   "archive:malformed"),
}


def test_hostile_archives_are_findings(tmp_path):
    for name, (data, _) in ARCHIVES.items():
        (tmp_path / name).write_bytes(data)
    code, report = scan(tmp_path)
    assert code == 1
    rules = {}
    for entry in report["files"]:
        if not entry.get("member"):
            rules[Path(entry["path"]).name] = {f["rule"] for f in entry["findings"] if f["validator"] == "archive"}
    for name, (_, rule) in ARCHIVES.items():
        assert rule in rules[name], (name, rules[name])
    # The bomb's member is listed as skipped, never decompressed.
    members = {(Path(e["path"]).name, e.get("member")) for e in report["files"]}
    assert ("bomb.zip", "zeros.bin") not in members


def test_decompressed_source_is_bounded(tmp_path):
    from vesquor.sources import BytesSource, DecompressedSource, ScanError

    payload = bytes(range(256)) * 5000
    for codec, compress in (("zlib", zlib.compress), ("gzip", gzip.compress), ("bz2", bz2.compress), ("xz", lzma.compress)):
        source = DecompressedSource(BytesSource(compress(payload)), codec, "m")
        assert source.size == len(payload)
        assert b"".join(source.chunks(7777)) == payload
        assert source.read_at(300_000, 10) == payload[300_000:300_010]
        with pytest.raises(ScanError, match="decompression bomb"):
            DecompressedSource(BytesSource(compress(payload)), codec, "m", max_size=len(payload) - 1)
        with pytest.raises(ScanError, match="not a valid"):
            DecompressedSource(BytesSource(compress(payload)[:2] + b"\xff" * 64), codec, "m")
