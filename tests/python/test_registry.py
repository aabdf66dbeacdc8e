"""The format registry: what is generated from it agrees with it (the README's kinds table, the
JSON schema's kind enum, the CLI's choices and `vesquor validators`), and a format of the tests'
own plugs in, end to end through the command, with no other file edited."""

from __future__ import annotations

import importlib.resources
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from vesquor import cli, kinds, policy, registry, scan_bytes, scan_path

README = Path(__file__).resolve().parents[2] / "README.md"
HERE = Path(__file__).resolve().parent


def readme_kinds_table():
    """kind -> (detected by, validators) from the README's table."""
    text = README.read_text()
    table = text[text.index("| kind | detected by | validators |"):].split("\n\n")[0]
    rows = {}
    for line in table.splitlines()[2:]:
        match = re.fullmatch(r"\| `(\w+)` \| (.+) \| (.+) \|", line)
        assert match, line
        rows[match.group(1)] = (match.group(2), match.group(3))
    return rows


def policy_cell(fmt):
    notes = [f"`{name}`" + (f" ({fmt.note(name)})" if fmt.note(name) else "") for name in fmt.validators]
    return ", ".join(notes)


def test_readme_kinds_table_is_the_registry():
    table = readme_kinds_table()
    assert list(table) == list(registry.formats())
    for name, fmt in registry.formats().items():
        assert table[name] == (fmt.detected_by, policy_cell(fmt)), name


def test_schema_kind_enum_is_the_registry():
    schema = json.loads((importlib.resources.files("vesquor") / "report.schema.json").read_text())
    assert schema["$defs"]["file"]["properties"]["kind"]["enum"] == [*registry.formats(), None]


def test_builtin_rows_are_consistent():
    validators = registry.validators()
    for fmt in registry.formats().values():
        assert fmt.validators and set(fmt.validators) <= set(validators), fmt.name
        assert set(fmt.modes) <= set(fmt.validators) and set(fmt.data_only) <= set(fmt.validators), fmt.name
        assert (fmt.data_region is None) == (not fmt.data_only), fmt.name
    for validator in validators.values():
        assert validator.format_of is None or validator.format_of in registry.formats()
        assert set(validator.severities.values()) <= set(registry.SEVERITIES), validator.name
    # The old public names are views of the same rows.
    assert kinds.KINDS == tuple(registry.formats())
    assert policy.DEFAULT_POLICY == {name: fmt.validators for name, fmt in registry.formats().items()}
    assert list(policy.VALIDATORS) == list(validators)
    assert policy.TOKENIZER_MODE == {"tokenizer_config": "strict"}


def test_cli_choices_and_validators_listing_follow_the_registry(capsys):
    parser = cli.build_parser()
    scan = parser._subparsers._group_actions[0].choices["scan"]
    kind_action = next(a for a in scan._actions if a.dest == "kind")
    assert tuple(kind_action.choices) == tuple(registry.formats())
    assert cli.main(["validators"]) == 0
    listing = capsys.readouterr().out
    for name, fmt in registry.formats().items():
        assert re.search(rf"^  {name} +\S", listing, re.M), name
    assert "tokenizer_config  tokenizer_hygiene (strict), behavior_analysis" in listing


# ------------------------------------------------------------------------------------------------
# A format of the tests' own


@pytest.fixture
def toy():
    import toy_formats

    # Registered on import; a second test registers the same rows again.
    registry.register_validator(toy_formats.VALIDATOR)
    registry.register_format(toy_formats.TOY)
    registry.register_format(toy_formats.TOYBOX)
    yield toy_formats
    toy_formats.unregister()


def test_a_new_format_is_detected_and_scanned_by_its_own_policy(toy):
    report = scan_bytes(b"TOY\x02 import os; os.system('x')\n", name="payload.bin")
    assert report.kind == "toy"
    assert [v.name for v in report.validators] == ["toy_header", "supply_chain"]
    rules = {(f.validator, f.rule, f.offset) for f in report.findings}
    assert ("toy_header", "format:bad_version", 3) in rules
    assert any(v == "supply_chain" for v, _, _ in rules)
    # Asked after ".safetensors" names (10) and before the GGUF magic (20).
    assert kinds.detect_kind("x.safetensors", b"TOY\x01") == "safetensors"
    assert kinds.detect_kind("x.gguf", b"TOY\x01") == "toy"


def test_a_new_format_end_to_end_through_the_command(tmp_path):
    # A fresh interpreter with the tests' module on the path: nothing else knows the format.
    (tmp_path / "a.toy").write_bytes(b"TOY\x07rest")
    (tmp_path / "b.toy").write_bytes(b"TOY\x01rest")
    env = {**os.environ, "PYTHONPATH": str(HERE)}
    code = "import sys, toy_formats; from vesquor.cli import main; sys.exit(main(sys.argv[1:]))"
    run = subprocess.run([sys.executable, "-c", code, "scan", "-f", "json", "--kind", "toy", str(tmp_path)], capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 1, run.stderr
    files = {Path(f["path"]).name: f for f in json.loads(run.stdout)["files"]}
    assert [(f["rule"], f["offset"]) for f in files["a.toy"]["findings"]] == [("format:bad_version", 3)]
    assert files["b.toy"]["findings"] == [] and files["b.toy"]["kind"] == "toy"
    listing = subprocess.run([sys.executable, "-c", code, "validators"], capture_output=True, text=True, env=env, timeout=120)
    assert re.search(r"^  toy +toy_header, supply_chain$", listing.stdout, re.M), listing.stdout


def test_container_members_are_scanned_one_by_one(toy, tmp_path):
    elf_and_shebang = b"\x7fELF\x02\x01\x01\x00" + bytes(8) + b"#!/bin/sh\n"
    box = tmp_path / "bundle.tbox"
    box.write_bytes(toy.toybox(("weights.bin", b"\x01" * 100), ("run.sh", elf_and_shebang), ("nested.toy", b"TOY\x09")))
    report = scan_path(tmp_path)
    assert [(Path(f.path).name, f.member, f.kind) for f in report.files] == [
        ("bundle.tbox", "", "toybox"),
        ("bundle.tbox", "weights.bin", "binary"),
        # Named like a script but holding an ELF (NUL bytes): judged as the binary it is.
        ("bundle.tbox", "run.sh", "binary"),
        ("bundle.tbox", "nested.toy", "toy"),
    ]
    container, weights, script, nested = report.files
    assert weights.clean and weights.size == 100
    assert {f.member for f in nested.findings} == {"nested.toy"}
    assert [(f.rule, f.offset) for f in nested.findings if f.validator == "toy_header"] == [("format:bad_version", 3)]
    # The container is scanned whole as well: the member's executable is inside its bytes.
    assert any(f.rule == "executable:elf64" for f in container.findings)
    sarif = json.loads(report.to_sarif())
    located = [r["locations"][0] for r in sarif["runs"][0]["results"] if r["ruleId"] == "toy_header/format:bad_version"]
    assert located[0]["physicalLocation"]["region"] == {"byteOffset": 3}
    assert located[0]["logicalLocations"] == [{"fullyQualifiedName": "nested.toy", "kind": "member"}]


def test_a_container_that_cannot_be_listed_is_an_error_report(toy, tmp_path):
    (tmp_path / "broken.tbox").write_bytes(b"TBOX\x05\x00ab")  # a name longer than the file
    files = scan_path(tmp_path).files
    assert [f.status for f in files][-1] == "error"
    assert "cannot list members" in files[-1].error
