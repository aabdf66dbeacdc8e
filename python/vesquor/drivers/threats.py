"""The threat validators: one streaming class of the engine each, fed every piece and finalized
once; their results carry labels, which become findings. Their registry rows are here too."""

from __future__ import annotations

from typing import Any, Callable

from vesquor import registry
from vesquor.drivers.results import result_fields
from vesquor.registry import HIGH, LOW, MEDIUM, Validator, register_validator
from vesquor.report import Finding, ValidatorResult

from vesquor import drivers as _package


def native(name: str) -> Any:
    # Looked up in the package at each call, so that a test can stand in for a build without a class.
    return _package.native(name)


# Per validator: the streaming class, and for the validators whose lists hold only the name part
# of a label ("admin_tool" rather than "dangerous:admin_tool"), the category of each list.
THREATS: dict[str, tuple[str, dict[str, str]]] = {
    "gguf_safety": ("GGUFSafetyStreamingValidator", {}),
    "tokenizer_hygiene": ("TokenizerHygieneStreamingValidator", {}),
    "behavior_analysis": ("BehaviorAnalysisStreamingValidator", {}),
    "tool_calling": ("ToolCallingStreamingValidator", {"dangerous_tools_found": "dangerous", "suspicious_parameters_found": "suspicious"}),
    "supply_chain": (
        "SupplyChainStreamingValidator",
        {
            "malicious_functions_found": "malicious",
            "data_exfiltration_found": "exfiltration",
            "tampering_indicators_found": "tampering",
            "typosquatting_found": "typosquat",
            "suspicious_domains_found": "domain",
        },
    ),
    "buffer_overflow": ("BufferOverflowStreamingValidator", {}),
}


def threat_findings(validator: str, fields: dict[str, Any], categories: dict[str, str]) -> list[Finding]:
    findings = []
    for attribute, value in fields.items():
        if not attribute.endswith("_found") or not isinstance(value, list):
            continue
        for entry in value:
            if ":" in entry:
                category, _, name = entry.partition(":")
            else:
                category, name = categories.get(attribute, attribute.removesuffix("_found")), entry
            rule = f"{category}:{name}"
            text = registry.validators()[validator].category_text.get(category, category.replace("_", " "))
            findings.append(Finding(validator, rule, registry.severity(validator, rule), f"{text}: {name}"))
    return findings


# Rules that are no finding in a kind of file, by (validator, kind), each with why. Such a hit
# stays in the result under "ordinary_in_kind" and does not count.
ORDINARY_IN_KIND: dict[tuple[str, str], frozenset[str]] = {
    # A vocabulary trained on web text has the schemes as pieces of their own ("http://" is one
    # SentencePiece piece of released models); a scheme with no host after it names nothing.
    ("tokenizer_hygiene", "tokenizer_vocab"): frozenset({"network_file:http_scheme", "network_file:https_scheme"}),
}


class ThreatDriver:
    def __init__(self, name: str, pattern_groups: int, offset: int, length: int, mode: str | None = None, kind: str = ""):
        class_name, self.categories = THREATS[name]
        cls = native(class_name)
        self.name, self.engine, self.offset, self.length = name, class_name, offset, length
        self.validator = cls(pattern_groups) if mode is None else cls(pattern_groups, mode)
        self.ordinary = ORDINARY_IN_KIND.get((name, kind), frozenset())

    def feed(self, piece: bytes) -> None:
        self.validator.process_chunk(piece)

    def finish(self) -> ValidatorResult:
        fields = result_fields(self.validator.finalize())
        findings = threat_findings(self.name, fields, self.categories)
        if self.ordinary:
            fields["ordinary_in_kind"] = sorted(f.rule for f in findings if f.rule in self.ordinary)
            findings = [f for f in findings if f.rule not in self.ordinary]
        return ValidatorResult(self.name, self.engine, self.offset, self.length, fields, findings)


def _make_driver(name: str, ctx: registry.DriverContext) -> Any:
    # Validators whose input depends on the file's structure pick their driver by its kind and
    # name (vesquor.drivers.structure); the others read every byte of their region.
    from vesquor.drivers.structure import STRUCTURED

    if name in STRUCTURED:
        return STRUCTURED[name](ctx)
    return ThreatDriver(name, ctx.pattern_groups, ctx.offset, ctx.length, ctx.mode, ctx.kind)


def _threat_available(name: str) -> Callable[[], bool]:
    return lambda: native(THREATS[name][0]) is not None


def _threat(name: str, summary: str, severities: dict[str, str], text: dict[str, str], rank: int, default_mode: str | None = None) -> Validator:
    return Validator(
        name,
        summary,
        lambda ctx: _make_driver(name, ctx),
        _threat_available(name),
        severities=severities,
        category_text=text,
        default_mode=default_mode,
        rank=rank,
    )


for _row in (
    _threat(
        "gguf_safety",
        "executables, malware words and exfiltration commands in GGUF tensor data",
        {"executable": HIGH, "malicious": HIGH, "suspicious": MEDIUM},
        {
            "executable": "executable or script header in tensor data",
            "malicious": "malware keyword in tensor data",
            "suspicious": "code execution, download or credential path in tensor data",
        },
        20,
    ),
    # A vocabulary is full of subword fragments such as "curl" or "bash", so by default only the
    # compound patterns are searched; the tokenizer configuration asks for "strict".
    _threat(
        "tokenizer_hygiene",
        "markup, prompt injection, shell commands and hidden tokens in tokenizer files",
        {
            "code_injection": HIGH,
            "prompt_injection": HIGH,
            "hidden_token": HIGH,
            "shell_command": HIGH,
            "network_file": MEDIUM,
            "shell_single": LOW,
        },
        {
            "code_injection": "code or markup that runs when rendered",
            "prompt_injection": "prompt-injection phrase",
            "network_file": "URL scheme or sensitive file path",
            "shell_command": "shell command",
            "shell_single": "shell or attack word",
            "hidden_token": "hidden or trigger token",
        },
        21,
        default_mode="vocab_heavy",
    ),
    _threat(
        "behavior_analysis",
        "backdoor triggers, tool hijacking, exfiltration and instruction overrides",
        {"trigger": MEDIUM, "tool_hijack": HIGH, "exfiltration": HIGH, "system_override": HIGH, "privilege": MEDIUM},
        {
            "trigger": "backdoor trigger word",
            "tool_hijack": "tool-hijacking instruction",
            "exfiltration": "data-exfiltration instruction",
            "system_override": "instruction or safety override",
            "privilege": "privilege-escalation claim",
        },
        22,
    ),
    _threat(
        "tool_calling",
        "destructive tool names and injected shell or SQL in tool schemas",
        {"dangerous": MEDIUM, "suspicious": HIGH},
        {"dangerous": "dangerous tool or function name", "suspicious": "injected command in a parameter"},
        23,
    ),
    _threat(
        "supply_chain",
        "code execution, exfiltration, tampering words, typosquats and mirror hosts",
        # The first five are the engine's word labels; the others are what the syntax tree of a
        # Python source confirms (vesquor.analysis.python_source), which sets each finding's own
        # severity (an HTTP client is low, a raw socket medium).
        {"malicious": HIGH, "exfiltration": MEDIUM, "tampering": MEDIUM, "typosquat": MEDIUM, "domain": HIGH,
         "code": HIGH, "command": HIGH, "import": HIGH, "deserialise": MEDIUM, "native": MEDIUM,
         "remote_code": MEDIUM, "network": MEDIUM},
        {
            "malicious": "code-execution or network call",
            "exfiltration": "serialisation or data-transfer call",
            "tampering": "tampering indicator",
            "typosquat": "typosquatted package name",
            "domain": "unofficial package host",
        },
        24,
    ),
    # Its catalogue holds two-byte x86 gadgets that random tensor bytes contain every few KiB, so
    # no format's policy runs it: only --validators buffer_overflow or --all.
    _threat(
        "buffer_overflow",
        "unsafe C calls, ROP gadget bytes and format-string tokens (noisy on binary data)",
        {"dangerous": MEDIUM, "rop": LOW, "format_string": MEDIUM, "integer_overflow": LOW},
        {
            "dangerous": "unsafe C library function",
            "rop": "ROP gadget bytes",
            "format_string": "format-string attack token",
            "integer_overflow": "integer-overflow-prone size expression",
        },
        25,
    ),
):
    register_validator(_row)
