"""The engine's rules the Python layer re-applies (vesquor.engine_rules), each asked of the engine
and compared: a change in the engine fails here instead of the streamed and one-shot verdicts
quietly parting."""

from __future__ import annotations

import struct

import pytest
from safetensors_fixtures import st_file

from vesquor import _native, drivers, engine_rules
from vesquor.engine_rules import (
    MALWARE_RULES,
    MODEL_INTEGRITY_THRESHOLD,
    SAFETENSORS_DATA_THRESHOLD,
    SAFETENSORS_MAX_HEADER,
    label_score,
    malware_rule,
    safetensors_rule,
)

ELF64 = b"\x7fELF\x02"
SH = b"#!/bin/sh"
# One of every catalogue signature, apart, so that each is reported once.
SIGNATURES = [b"MZ\x90\x00", b"\x7fELF\x01", ELF64, b"\xfe\xed\xfa\xce", b"\xfe\xed\xfa\xcf", b"\xca\xfe\xba\xbe",
              SH, b"#!/bin/bash", b"#!/usr/bin/python", b"#!/usr/bin/env"]


def integrity(data):
    return list(_native.validate_model_integrity(data).suspicious_patterns)


def test_label_weights_and_rule_names_are_the_catalogues():
    scanner = _native.PyParallelStreamingScanner(1)
    matches = scanner.scan_chunk(b" . ".join(SIGNATURES)) + scanner.finalize()
    labels = {m.description: m.score for m in matches}
    assert set(labels) == set(MALWARE_RULES), "a catalogue label has no named rule, or a named rule no label"
    for description, weight in labels.items():
        assert label_score(description) == weight, description
        assert malware_rule(description).startswith("executable:" if weight == 3 else "script:")


@pytest.mark.parametrize(
    "data",
    [SH, ELF64, SH + b" " + SH, ELF64 + b" " + SH, b"\x01" * 50],
    ids=["shebang_2", "elf_3", "two_shebangs_4", "elf_and_shebang_5", "nothing_0"],
)
def test_report_thresholds(data):
    scanner = _native.PyParallelStreamingScanner(1)
    score = sum(m.score for m in scanner.scan_chunk(data) + scanner.finalize()) // 2  # the flush repeats every match
    assert bool(integrity(data)) == (score >= MODEL_INTEGRITY_THRESHOLD), score
    header = {"w": {"dtype": "U8", "shape": [len(data)], "data_offsets": [0, len(data)]}}
    warnings = _native.validate_safetensors(st_file(header, data)).warnings
    reported = [w for w in warnings if w.startswith(engine_rules.DATA_PREFIX)]
    assert bool(reported) == (score >= SAFETENSORS_DATA_THRESHOLD), score


@pytest.mark.parametrize(
    "zeros, length",
    [(1000, 1023), (1000, 1024), (1900, 2000), (1901, 2000), (4096, 4096 + 14)],
    ids=["too_short", "shortest", "exactly_95_percent", "just_above", "only_the_matches_nonzero"],
)
def test_padding_rule(zeros, length):
    # `length` bytes in all: an executable header and a shebang (enough to be reported) around
    # `zeros` zero bytes and filler.
    data = ELF64 + bytes(zeros) + b"\x01" * (length - zeros - len(ELF64) - len(SH)) + SH
    assert len(data) == length
    expected = [p for p in integrity(data) if p.startswith(engine_rules.PADDING_PREFIX)]
    ours = drivers.padding_finding(lambda o, n: data[o:o + n], 0, len(data))
    assert ([ours] if ours else []) == expected
    assert bool(expected) == (length >= 1024 and zeros * 100 > 95 * length)


def test_safetensors_header_limit_and_messages():
    at_limit = struct.pack("<Q", SAFETENSORS_MAX_HEADER) + b"{}"
    above = struct.pack("<Q", SAFETENSORS_MAX_HEADER + 1) + b"{}"
    assert "format:header_too_large" not in [safetensors_rule(w) for w in _native.validate_safetensors(at_limit).warnings]
    assert [safetensors_rule(w) for w in _native.validate_safetensors(above).warnings] == ["format:header_too_large"]
    past_end = struct.pack("<Q", 5000) + b"{" + bytes(99)
    assert _native.validate_safetensors(past_end).warnings == [engine_rules.header_past_end_warning(5000, len(past_end))]
    integrity_warning = _native.validate_model_integrity(ELF64).warnings[0]
    assert integrity_warning.startswith(engine_rules.INTEGRITY_PREFIX)


# One engine warning per rule the mapping names; each must map to its rule, not to "format:other".
WARNING_CASES = [
    ("format:file_too_small", b"1234567"),
    ("format:header_too_large", struct.pack("<Q", 10**9)),
    ("format:header_length_past_end", struct.pack("<Q", 50) + b"{}"),
    ("format:invalid_json", st_file(b"{nope")),
    ("format:header_not_object", st_file(b"[1, 2]")),
    ("name:suspicious_pattern", st_file({"backdoor_w": {"data_offsets": [0, 0]}})),
    ("name:unusual_characters", st_file({"w|x": {"data_offsets": [0, 0]}})),
    ("offsets:past_end", st_file({"w": {"data_offsets": [0, 64]}})),
    ("offsets:start_after_end", st_file({"w": {"data_offsets": [4, 2]}}, b"\x01" * 4)),
    ("tensor_data:elf64", st_file({"w": {"data_offsets": [0, 20]}}, ELF64 + b" " + SH + b"\x01" * 5)),
]


@pytest.mark.parametrize("rule, data", WARNING_CASES, ids=[rule for rule, _ in WARNING_CASES])
def test_rule_ids_of_engine_warnings(rule, data):
    rules = [safetensors_rule(w) for w in _native.validate_safetensors(data).warnings]
    assert rule in rules and "format:other" not in rules, rules


def test_gguf_magic_is_the_reference_writers():
    gguf = pytest.importorskip("gguf")
    assert struct.pack("<I", gguf.GGUF_MAGIC) == engine_rules.GGUF_MAGIC
