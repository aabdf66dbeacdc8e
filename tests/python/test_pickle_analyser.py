"""vesquor._formats.PickleAnalyser: the native pickle analyser from Python. Its trace is compared
with pickletools.genops on random values under every protocol, payloads hidden in random benign
data are always flagged, and the object behaves as the other streaming classes do."""

import pickle
import pickletools
import struct
import threading

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from pickle_fixtures import argument_text
from vesquor import _formats

SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])

leaves = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.integers(min_value=-(2**3000), max_value=2**3000),
    st.floats(),
    st.text(),
    st.binary(),
)
values = st.recursive(
    leaves,
    lambda inner: st.one_of(
        st.lists(inner, max_size=6),
        st.tuples(inner, inner),
        st.lists(inner, max_size=4).map(tuple),
        st.dictionaries(st.text(max_size=8), inner, max_size=5),
        st.frozensets(st.integers(), max_size=4),
        st.sets(st.integers(), max_size=4),
        st.binary(max_size=8).map(bytearray),
    ),
    max_leaves=25,
)


def analyse(data, chunks=(), **options):
    """The report of `data` fed in pieces cut at `chunks` (offsets)."""
    analyser = _formats.PickleAnalyser(**options)
    start = 0
    for cut in sorted(set(chunks)) + [len(data)]:
        analyser.feed(data[start:cut])
        start = cut
    return analyser.finish()


def genops_trace(data):
    return [(pos, op.name, argument_text(arg)) for op, arg, pos in pickletools.genops(data)]


@SETTINGS
@given(value=values, protocol=st.integers(0, 5), cuts=st.lists(st.integers(0, 4096), max_size=4))
def test_trace_matches_genops(value, protocol, cuts):
    data = pickle.dumps(value, protocol=protocol)
    report = analyse(data, [c % (len(data) + 1) for c in cuts], trace=True)
    assert [(e["offset"], e["opcode"], e["argument"]) for e in report["trace"]] == genops_trace(data)
    assert report["findings"] == []
    assert report["complete"] and report["pickles"] == 1
    assert report["end_offset"] == report["bytes"] == len(data)
    assert report["protocol"] == (protocol if protocol >= 2 else 0)


# ---- payloads in benign padding

DENIED = [("os", "system"), ("posix", "system"), ("builtins", "eval"), ("builtins", "exec"),
          ("subprocess", "Popen"), ("subprocess", "check_output"), ("pty", "spawn"), ("runpy", "run_path")]


def body(value):
    """Opcodes that push `value` (protocol 2, without PROTO and STOP), then POP it."""
    return pickle.dumps(value, protocol=2)[2:-1] + b"0"


def unicode(text):
    data = text.encode()
    return b"X" + struct.pack("<I", len(data)) + data


def reach(how, module, name):
    """Opcodes that import module.name and call it with one argument, the result left on the stack."""
    if how == "global_reduce":
        return b"c" + f"{module}\n{name}\n".encode() + b"(" + unicode("id") + b"tR"
    if how == "stack_global":
        return unicode(module) + unicode(name) + b"\x93(" + unicode("id") + b"tR"
    if how == "memo":
        return b"c" + f"{module}\n{name}\n".encode() + b"r\xff\x00\x00\x000j\xff\x00\x00\x00(" + unicode("id") + b"tR"
    if how == "inst":
        return b"(" + unicode("id") + b"i" + f"{module}\n{name}\n".encode()
    return b"(c" + f"{module}\n{name}\n".encode() + unicode("id") + b"o"  # obj


@SETTINGS
@given(target=st.sampled_from(DENIED), how=st.sampled_from(["global_reduce", "stack_global", "memo", "inst", "obj"]),
       before=values, after=values, cuts=st.lists(st.integers(0, 4096), max_size=3))
def test_payload_in_benign_padding_is_flagged(target, how, before, after, cuts):
    module, name = target
    data = b"\x80\x02" + body(before) + reach(how, module, name) + b"0" + body(after) + b"N."
    report = analyse(data, [c % (len(data) + 1) for c in cuts])
    denied = [(f["module"], f["name"]) for f in report["findings"] if f["rule"] == "pickle:denied_import"]
    assert (module, name) in denied
    finding = next(f for f in report["findings"] if f["rule"] == "pickle:denied_import")
    assert finding["severity"] == "high" and f"{module}.{name}" in finding["message"]
    assert any(i["module"] == module and i["name"] == name and i["verdict"] == "deny" for i in report["imports"])


# ---- the report and the object

def test_report_of_a_persistent_state_dict_and_its_limits():
    # ('storage', torch.FloatStorage, '0', 'cpu', 4) as PyTorch writes it, then raw bytes after STOP.
    pid = b"(" + unicode("storage") + b"ctorch\nFloatStorage\n" + unicode("0") + unicode("cpu") + b"K\x04tQ"
    data = b"\x80\x02" + pid + b"." + b"\x00" * 16
    analyser = _formats.PickleAnalyser(max_pickles=1)
    assert analyser.feed(data) == len(data) - 16
    assert analyser.done
    report = analyser.finish()
    assert report["findings"] == [] and report["end_offset"] == len(data) - 16
    (persistent,) = report["persistent_ids"]
    assert persistent["literal"]
    assert persistent["items"] == [
        {"kind": "string", "value": "storage"}, {"kind": "global", "value": "torch.FloatStorage"},
        {"kind": "string", "value": "0"}, {"kind": "string", "value": "cpu"}, {"kind": "integer", "value": 4},
    ]
    assert report["imports"] == [{"module": "torch", "name": "FloatStorage", "access": "global", "verdict": "allow",
                                  "count": 1, "first_offset": pid.index(b"c") + 2}]


def test_allow_imports_and_undecodable_names():
    data = b"\x80\x02cmypkg.tools\nhelper\n)R0c\xff\xfe\nx\n)R."
    unknown = {(f["module"], f["rule"]) for f in analyse(data)["findings"]}
    assert ("mypkg.tools", "pickle:unknown_import") in unknown
    assert ("\\xff\\xfe", "pickle:unknown_import") in unknown  # bytes that are not UTF-8 come out escaped
    allowed = analyse(data, allow_imports=["mypkg.tools.helper"])
    assert {f["module"] for f in allowed["findings"]} == {"\\xff\\xfe"}
    # An allowed import never overrides the denylist.
    assert analyse(b"\x80\x02cos\nsystem\n)R.", allow_imports=("os.*",))["findings"][0]["rule"] == \
        "pickle:denied_import"


def test_truncated_stream_is_a_finding_not_an_error():
    report = analyse(pickle.dumps([1, 2, 3], protocol=4)[:-3])
    assert not report["complete"]
    assert {f["rule"] for f in report["findings"]} == {"pickle:malformed"}


@pytest.mark.parametrize("call, error", [
    (lambda: _formats.PickleAnalyser(allow_imports="os.system"), TypeError),
    (lambda: _formats.PickleAnalyser(allow_imports=[1]), TypeError),
    (lambda: _formats.PickleAnalyser(max_pickles=-1), OverflowError),
    (lambda: _formats.PickleAnalyser().feed("text"), TypeError),
    (lambda: _formats.PickleAnalyser(1, 2, 3, 4, 5), TypeError),
])
def test_arguments_refused(call, error):
    with pytest.raises(error):
        call()


def test_spent_after_finish():
    analyser = _formats.PickleAnalyser()
    analyser.feed(b"N.")
    assert analyser.finish()["pickles"] == 1
    for again in (lambda: analyser.feed(b"N."), analyser.finish):
        with pytest.raises(ValueError, match="finished"):
            again()


def test_two_threads_on_one_analyser():
    # Each feed holds the object for its whole length, the time without the lock included: the
    # other thread is refused, never let in.
    analyser = _formats.PickleAnalyser()
    chunk = b"\x80\x02]q\x00(" + b"K\x01" * 2_000_000
    refused = []

    def feed():
        for _ in range(5):
            try:
                analyser.feed(chunk)
            except RuntimeError as error:
                refused.append(str(error))

    threads = [threading.Thread(target=feed) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert set(refused) <= {"Already borrowed"}
    analyser.finish()


def test_import_lists():
    allow, deny = _formats.pickle_import_lists()
    patterns = {row["pattern"] for row in deny}
    assert {"os.system", "builtins.eval", "subprocess"} <= patterns
    assert "collections.OrderedDict" in {row["pattern"] for row in allow}
    assert all(row["why"] and isinstance(row["classes_only"], bool) for row in allow + deny)


def test_readme_lists_are_the_analysers():
    # The README's allowlist and denylist tables: each row "| `a`, `b` | why |" groups the patterns
    # that share a reason, in the analyser's order.
    import pathlib
    import re

    text = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
    for header, rules in zip(("| allowed | why |", "| denied | why |"), _formats.pickle_import_lists()):
        table = text[text.index(header):].split("\n\n")[0].splitlines()[2:]
        listed = []
        for line in table:
            patterns, why = re.fullmatch(r"\| (.+) \| (.+) \|", line).groups()
            listed += [(pattern, why) for pattern in re.findall(r"`([^`]+)`", patterns)]
        assert listed == [(r["pattern"], r["why"] + (" (classes only)" if r["classes_only"] else "")) for r in rules]
