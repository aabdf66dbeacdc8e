"""TorchScript code members: real ones (tests/fixtures/torchscript, and any TorchScript archive of
the real-file corpus when present) give no flag; calls that reach the system, file operators,
imports and custom operator libraries do, parsed or not."""

import glob
import os
import pathlib
import zipfile

import pytest

from vesquor.analysis import HIGH, LOW, MEDIUM
from vesquor.analysis.torchscript import analyse_torchscript_code

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "torchscript"
REAL_ARCHIVE = FIXTURES / "silero_vad.jit"
with zipfile.ZipFile(REAL_ARCHIVE) as _archive:
    REAL_MEMBERS = sorted(name for name in _archive.namelist() if "/code/" in name and name.endswith(".py"))
CORPUS_ARCHIVES = [
    path
    for path in sorted(glob.glob(os.path.expanduser("~/.cache/vesquor/corpus/files/**/*"), recursive=True))
    if os.path.isfile(path) and zipfile.is_zipfile(path)
]


def test_real_archive_has_many_members():
    assert len(REAL_MEMBERS) >= 40


@pytest.mark.parametrize("member", REAL_MEMBERS, ids=[name.partition("/code/")[2] for name in REAL_MEMBERS])
def test_real_members_give_no_flag(member):
    with zipfile.ZipFile(REAL_ARCHIVE) as archive:
        source = archive.read(member).decode("utf-8")
    assert analyse_torchscript_code(source, member) == []


@pytest.mark.skipif(not CORPUS_ARCHIVES, reason="the real-file corpus has not been gathered on this machine")
def test_corpus_torchscript_members_give_no_flag():
    flagged = {}
    for path in CORPUS_ARCHIVES:
        with zipfile.ZipFile(path) as archive:
            for name in archive.namelist():
                if "/code/" in name and name.endswith(".py"):
                    flags = analyse_torchscript_code(archive.read(name).decode("utf-8", "replace"), name)
                    if flags:
                        flagged[f"{path}:{name}"] = flags
    assert flagged == {}


def method(body):
    """A member shaped like the ones torch.jit.save writes, with `body` as forward's code."""
    lines = "\n".join("    " + line for line in body.splitlines())
    return (
        "class Model(Module):\n"
        "  __parameters__ = []\n"
        "  training : bool\n"
        "  def forward(self: __torch__.Model,\n"
        "    x: Tensor) -> Tensor:\n"
        f"{lines}\n"
        "    return x\n"
    )


# name, member source, (rule, severity) expected
CASES = [
    ("reads_a_file", method('_0 = open("/etc/passwd").read()'), {("torchscript:system_call", HIGH)}),
    ("os_system", method('_0 = os.system("id")'), {("torchscript:system_call", HIGH)}),
    ("subprocess_run", method('_0 = subprocess.run(["id"])'), {("torchscript:system_call", HIGH)}),
    ("builtins_eval", method('_0 = builtins.eval("1")'), {("torchscript:system_call", HIGH)}),
    ("socket", method('_0 = socket.socket().connect(("h", 1))'), {("torchscript:system_call", HIGH)}),
    ("import", "import os\n" + method("_0 = x"), {("torchscript:import", HIGH)}),
    ("from_file", method('_0 = torch.from_file("/etc/shadow", False, 64)'), {("torchscript:file_operator", HIGH)}),
    ("aten_from_file", method('_0 = ops.aten.from_file("/etc/shadow")'), {("torchscript:file_operator", HIGH)}),
    ("jit_load", method('_0 = torch.jit.load("/tmp/other.pt")'), {("torchscript:file_operator", HIGH)}),
    ("hub_load", method('_0 = torch.hub.load("someone/repo", "model")'), {("torchscript:file_operator", HIGH)}),
    ("jit_annotate_is_ordinary", method('_0 = torch.jit.annotate(List[int], [])'), set()),
    ("custom_op_called", method("_0 = ops.my_ext.backdoor(x)"), {("torchscript:custom_op", MEDIUM)}),
    ("custom_op_as_value", method("_0 = torch.ops.my_ext.backdoor\n_1 = _0(x)"), {("torchscript:custom_op", MEDIUM)}),
    ("custom_class", method("_0 = torch.classes.my_ext.Runner()"), {("torchscript:custom_op", MEDIUM)}),
    # Look-alikes that real members write:
    ("prim_and_aten", method('ops.prim.RaiseException("bad", "builtins.ValueError")\n_0 = ops.aten.relu(x)'), set()),
    ("getattr_of_submodule", method('_0 = getattr(self, "0")\n_1 = (_0).forward(x, )'), set()),
    ("string_mentions", method('_0 = torch.format("os.system({})", 1)'), set()),
    ("quantized_class", method("_0 = torch.classes.quantized.LinearPackedParamsBase"), set()),
]


@pytest.mark.parametrize("source, expected", [row[1:] for row in CASES], ids=[row[0] for row in CASES])
def test_members(source, expected):
    flags = analyse_torchscript_code(source, "archive/code/__torch__/model.py")
    assert {(flag.rule, flag.severity) for flag in flags} == expected
    assert all(flag.member == "archive/code/__torch__/model.py" for flag in flags)


def test_unparsable_member_is_scanned_by_tokens():
    source = 'def forward(self, x:\n  os.system("id")\nfrom a import b\n_0 = "subprocess.run(1)"  # os.popen(2)\n'
    flags = analyse_torchscript_code(source, "code/m.py")
    assert [(flag.rule, flag.severity) for flag in flags] == [
        ("torchscript:unparsable", LOW),
        ("torchscript:system_call", HIGH),
        ("torchscript:import", HIGH),
    ]
    assert "line 2: calls os.system" in flags[1].message


def test_deeply_nested_member_does_not_crash():
    source = method("_0 = " + "(" * 5000 + "x" + ")" * 5000 + "\n_1 = os.system('id')")
    rules = {flag.rule for flag in analyse_torchscript_code(source, "code/m.py")}
    assert rules == {"torchscript:unparsable", "torchscript:system_call"}
