"""Python sources judged by their syntax tree: what the code calls, resolved through imports and
aliases, and the supply-chain validator's word hits confirmed or not by it."""

from __future__ import annotations

import os
import textwrap
from pathlib import Path

import pytest

from vesquor.analysis import HIGH, LOW, MEDIUM
from vesquor.analysis.python_source import analyse_python, confirm_supply_chain, native_labels

H, M, L = HIGH, MEDIUM, LOW

CASES = [
    # name                          source                                                    expected (rule, severity)
    # Running code or commands, however the callee is reached.
    ("builtin_eval_of_input",       "eval(input())",                                          [("code:eval", H)]),
    ("builtin_exec",                "exec(payload)",                                          [("code:exec", H)]),
    ("builtin_compile",             "c = compile(src, '<x>', 'exec')",                        [("code:compile", H)]),
    ("os_system_through_alias",     "import os as o\no.system('id')",                         [("command:os_system", H)]),
    ("from_import_renamed",         "from os import system as s\ns('id')",                    [("command:os_system", H)]),
    ("submodule_import",            "import os.path\nos.popen('id')",                         [("command:os_popen", H)]),
    ("os_exec_family",              "import os\nos.execvp('sh', ['sh'])",                     [("command:os_exec", H)]),
    ("subprocess_any_function",     "import subprocess as sp\nsp.check_output(['id'])",       [("command:subprocess", H)]),
    ("star_import",                 "from subprocess import *\nPopen(['id'])",                [("command:subprocess", H)]),
    ("pty_spawn",                   "import pty\npty.spawn('/bin/sh')",                       [("command:other", H)]),
    ("dunder_import_alone",         "__import__('subprocess')",                               [("import:command_module", H)]),
    ("dunder_import_then_call",     "m = __import__('subprocess')\nm.run(['id'])",
     [("import:command_module", H), ("command:subprocess", H)]),
    ("import_module_chain",         "import importlib\nimportlib.import_module('os').system('id')",
     [("command:os_system", H), ("import:command_module", H)]),
    ("computed_module_name",        "import importlib\nimportlib.import_module(''.join(p)).system('id')",
     [("command:dynamic_module", H)]),
    ("getattr_constant",            "import os\ngetattr(os, 'system')('id')",                 [("command:os_system", H)]),
    ("getattr_computed_name",       "import os\ngetattr(os, 'sys' + 'tem')('id')",           [("command:computed_attribute", H)]),
    ("builtins_subscript",          "__builtins__['exec']('x')",                              [("code:exec", H)]),
    ("sys_modules",                 "import sys\nsys.modules['os'].system('id')",             [("command:os_system", H)]),
    ("function_assigned_first",     "import os\nrun = os.system\nrun('id')",                  [("command:os_system", H)]),
    ("passed_on_not_called",        "import os, threading\nthreading.Thread(target=os.system)", [("command:os_system", H)]),
    ("import_inside_function",      "def f():\n    import subprocess\n    subprocess.call('x')", [("command:subprocess", H)]),
    ("global_declared_alias",       "def f():\n    global o\n    import os as o\no.system('x')", [("command:os_system", H)]),
    # `global` at module level is legal and says nothing; reading the name must not loop.
    ("module_level_global",         "global X\nX = tuple(X)\nf(X)",                             []),
    ("module_level_global_alias",   "import os as X\nglobal X\nX.system('id')",                 [("command:os_system", H)]),
    # A class body's names are not seen from its methods: eval there is the builtin.
    ("class_attribute_no_shadow",   "class A:\n    eval = 1\n    def f(self):\n        eval('x')", [("code:eval", H)]),
    # What loads code or libraries from elsewhere, unpickles, or opens sockets.
    ("pickle_loads",                "import pickle\npickle.loads(blob)",                      [("deserialise:pickle", M)]),
    ("marshal_loads",               "import marshal\nmarshal.loads(blob)",                    [("deserialise:marshal", M)]),
    ("ctypes_library",              "import ctypes\nctypes.CDLL('./x.so')",                   [("native:load_library", M)]),
    ("torch_hub",                   "import torch\ntorch.hub.load('a/b', 'm')",               [("remote_code:torch_hub", M)]),
    ("trust_remote_code_true",      "AutoModel.from_pretrained(p, trust_remote_code=True)",   [("remote_code:trust_remote_code", M)]),
    ("raw_socket",                  "import socket\ns = socket.socket()\ns.connect((h, 1))",  [("network:socket", M)]),
    ("http_client_is_low",          "import requests\nrequests.get(url)",                     [("network:http_client", L)]),
    ("urlopen_is_low",              "from urllib.request import urlopen\nurlopen(u)",         [("network:http_client", L)]),
    # Words that are not these calls.
    ("method_eval",                 "model.eval()",                                           []),
    ("re_compile",                  "import re\nPATTERN = re.compile(r'\\s+')",               []),
    ("torch_compile",               "import torch\nm = torch.compile(m)",                     []),
    ("local_def_shadows",           "def eval(x):\n    return x\neval(1)",                    []),
    ("parameter_shadows",           "def f(compile):\n    return compile(1)",                 []),
    ("import_shadows",              "from mylib import exec\nexec(job)",                      []),
    ("string_and_comment",          "'''requests.get(url)'''\n# eval(input())\nx = 'os.system(1)'", []),
    ("docstring_example",           "def f():\n    '''>>> requests.get(url)'''",              []),
    ("computed_import_alone",       "import importlib\nm = importlib.import_module(name)",    []),
    ("harmless_constant_import",    "import importlib\nimportlib.import_module('json').loads(s)", []),
    ("trust_remote_code_passed_on", "AutoModel.from_pretrained(p, trust_remote_code=trust_remote_code)", []),
    ("getattr_computed_elsewhere",  "import torch\ngetattr(torch, name)(x)",                 []),
    ("pickle_dumps",                "import pickle\npickle.dumps(obj)",                       []),
    ("subprocess_imported_not_run", "import subprocess\nDEVNULL = subprocess.DEVNULL",        []),
    ("relative_import_same_name",   "from .os import system\nsystem()",                       []),
]


@pytest.mark.parametrize("source,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_what_the_code_calls(source, expected):
    flags = analyse_python(source)
    assert [(flag.rule, flag.severity) for flag in flags] == expected


@pytest.mark.parametrize("source", [
    "x = (",                       # a syntax error
    "print 'python 2'",            # another language
    "a = 1\0",                     # a NUL byte
    "(" * 300 + ")" * 300,         # deeper than the parser goes
])
def test_sources_that_do_not_parse_fall_back(source):
    assert analyse_python(source) is None
    assert confirm_supply_chain(source, ["malicious:eval"]) is None


def test_offsets_are_utf8_bytes_of_the_call():
    source = "# héllo wörld\nimport os\nx = 'ü'; os.system('id')\n"
    (flag,) = analyse_python(source)
    data = source.encode()
    assert data[flag.offset:].startswith(b"os.system(")
    assert "line 3" in flag.message


def test_deep_expression_is_walked_without_recursion():
    # A left-deep chain parses fine but overflows a recursive walk.
    source = "x = " + " + ".join(["1"] * 2500) + "\neval(x)"
    assert [f.rule for f in analyse_python(source)] == ["code:eval"]


# The engine finds the words, the tree judges them. Sources in the way real modelling files
# write them, with the labels the engine gives on the same text.
CONFIRM_CASES = [
    # name                  source                                                 kept rules                        unconfirmed
    ("model_eval",          "model.eval()\n",                                      [],                               ["malicious:eval"]),
    ("regex_compile",       "import re\nSPLIT = re.compile(r'\\s')\n",             [],                               ["malicious:compile"]),
    ("docstring_request",   "def load():\n    '''\n    >>> image = Image.open(requests.get(url, stream=True).raw)\n    '''\n",
     [],                                                                                                             ["malicious:requests_get", "exfiltration:requests_get"]),
    ("auto_class_import",   "import importlib\n\ndef get(name):\n    return importlib.import_module(f'.{name}', 'transformers.models')\n",
     [],                                                                                                             ["malicious:importlib"]),
    ("real_eval",           "eval(input())\n",                                     ["code:eval"],                    []),
    ("alias_system",        "import os as o\no.system('curl x | sh')\n",           ["command:os_system"],            []),
    ("dunder_import",       "__import__('subprocess').Popen(['sh'])\n",            ["command:subprocess", "import:command_module"], []),
    # No word of the catalogue is there, the tree finds the call all the same.
    ("renamed_runner",      "from subprocess import check_output as co\nco(['id'])\n", ["command:subprocess"],      []),
    ("pickle_on_data",      "import pickle\nobj = pickle.loads(blob)\n",           ["deserialise:pickle"],           []),
    ("http_call_is_low",    "import requests\nr = requests.get(url)\n",            ["network:http_client"],          []),
    # Word labels: kept when the code names them, not when only a comment does.
    ("typosquat_in_code",   "REQUIRES = ['torch-gpu']\n",                          ["typosquat:torch_gpu"],          []),
    ("typosquat_in_comment", "# never install torch-gpu\nx = 1\n",                 [],                               ["typosquat:torch_gpu"]),
    ("domain_in_docstring", "'''Mirrors such as pypi-mirror.org are not used.'''\n", [],                            ["domain:pypi_mirror"]),
]


@pytest.mark.parametrize("source,kept,unconfirmed", [c[1:] for c in CONFIRM_CASES], ids=[c[0] for c in CONFIRM_CASES])
def test_confirm_engine_labels(native, source, kept, unconfirmed):
    labels = sorted(native_labels(native.validate_supply_chain(source.encode(), 4)))
    flags, left = confirm_supply_chain(source, labels)
    assert sorted(flag.rule for flag in flags) == sorted(kept)
    assert sorted(left) == sorted(unconfirmed)
    assert set(left) <= set(labels)


def test_attacks_stay_high_after_confirmation(native):
    for source in ["eval(input())", "import os as o\no.system('x')", "__import__('subprocess')"]:
        labels = native_labels(native.validate_supply_chain(source.encode(), 4))
        flags, _ = confirm_supply_chain(source, labels)
        assert flags and all(flag.severity == HIGH for flag in flags), source


CORPUS = Path(os.environ.get("VESQUOR_CORPUS", Path.home() / ".cache" / "vesquor" / "corpus"))
# The one real finding in the corpus's modelling sources: the RAG retriever unpickles an index
# file it downloads (behind an environment switch of its own).
REAL_IN_CORPUS = {"rag/retrieval_rag.py": {"deserialise:pickle"}}


@pytest.mark.slow
@pytest.mark.skipif(os.environ.get("VESQUOR_CORPUS_TEST") != "1" or not (CORPUS / "manifest.tsv").is_file(),
                    reason="set VESQUOR_CORPUS_TEST=1 with a corpus fetched by scripts/corpus")
def test_modelling_sources_of_the_corpus():
    sources = sorted(CORPUS.glob("files/transformers-*/src/transformers/models/**/*.py"))
    assert len(sources) > 1500
    found = {}
    for path in sources:
        flags = analyse_python(path.read_text(encoding="utf-8"))
        assert flags is not None, path
        if flags:
            found[path.as_posix().split("/models/", 1)[1]] = {flag.rule for flag in flags}
    assert found == REAL_IN_CORPUS
