"""The engine's rules that the Python layer has to know: report thresholds, the padding rule, the
SafeTensors header limit, the texts of the engine's warnings and the rule ids drawn from them.

The streamed validators re-apply some of the engine's judgements (a file read in chunks is scored
here, not by the one-shot functions), so these values must be the engine's own. Each is pinned by
a test that asks `vesquor._native` and compares (tests/python/test_engine_rules.py): when the
engine changes, that test fails instead of the two judging differently.
"""

from __future__ import annotations

import re

# --- Malware catalogue scoring ------------------------------------------------------------------

#: The model-integrity check reports nothing below this score: one executable header (3) is enough,
#: one script shebang (2) is not.
MODEL_INTEGRITY_THRESHOLD = 3
#: The SafeTensors tensor-data check reports nothing below this score: an executable header needs
#: a second match or the padding finding beside it.
SAFETENSORS_DATA_THRESHOLD = 5


def label_score(description: str) -> int:
    """The weight of a malware-catalogue match by its label: 3 for an executable, 2 for a script,
    1 otherwise (case-sensitive tests, in this order)."""
    if any(word in description for word in ("executable", "Mach-O", "ELF")):
        return 3
    if any(word in description for word in ("script", "shebang", "import")):
        return 2
    return 1


# --- Zero-byte padding --------------------------------------------------------------------------

#: A region shorter than this is never judged as padding.
PADDING_MIN_LENGTH = 1024
#: More than this share of zero bytes (in percent; exactly 95.0 does not count) is padding.
PADDING_PERCENT = 95.0
#: What the padding finding adds to the score: alone it reaches neither threshold.
PADDING_WEIGHT = 2
PADDING_PREFIX = "Excessive null bytes ("


def padding_message(percent: float) -> str:
    return f"{PADDING_PREFIX}{percent:.1f}% of data) - possible padding attack"


# --- SafeTensors ----------------------------------------------------------------------------------

#: The largest header length the engine accepts; N = 100000000 is read, N = 100000001 is refused.
SAFETENSORS_MAX_HEADER = 100_000_000
#: What the engine puts before each finding of the tensor data in the validation's warnings.
DATA_PREFIX = "Suspicious pattern in tensor data: "
#: What the model-integrity validator puts before each finding in its warnings.
INTEGRITY_PREFIX = "Suspicious pattern detected: "


def header_past_end_warning(header_length: int, size: int) -> str:
    """The engine's warning for a header length past the end of a `size`-byte file (the second
    number counts the bytes after the 8-byte prefix)."""
    return f"Invalid header size: {header_length} > file size {size - 8}"


def offset_past_end_warning(name: str, end: int, size: int) -> str:
    """`end` is the absolute end of the tensor's data in the file."""
    return f"Tensor '{name}' data offset {end} exceeds file size {size}"


def offsets_reversed_warning(name: str, start: int, end: int) -> str:
    return f"Tensor '{name}' has invalid offsets: start {start} > end {end}"


# Rule ids of the engine's SafeTensors warnings, which carry no id of their own.
SAFETENSORS_RULES = (
    (re.compile(r"File too small to be valid safetensors"), "format:file_too_small"),
    (re.compile(r"Header size \d+ exceeds maximum allowed \d+ \(potential DoS\)"), "format:header_too_large"),
    (re.compile(r"Invalid header size: \d+ > file size \d+"), "format:header_length_past_end"),
    (re.compile(r"Failed to parse JSON header: .*", re.S), "format:invalid_json"),
    (re.compile(r"Header must be a JSON object"), "format:header_not_object"),
    (re.compile(r"Suspicious tensor name '.*' contains pattern '.*'", re.S), "name:suspicious_pattern"),
    (re.compile(r"Tensor name '.*' contains unusual special characters", re.S), "name:unusual_characters"),
    (re.compile(r"Tensor '.*' data offset \d+ exceeds file size \d+", re.S), "offsets:past_end"),
    (re.compile(r"Tensor '.*' has invalid offsets: start \d+ > end \d+", re.S), "offsets:start_after_end"),
)
OFFSET_RULES = frozenset({"offsets:past_end", "offsets:start_after_end"})

# Rule ids of the malware catalogue's labels; a label not listed gets one made from its words.
MALWARE_RULES = {
    "PE executable header (Windows .exe)": "executable:pe",
    "ELF executable header (Linux/Unix 32-bit)": "executable:elf32",
    "ELF executable header (Linux/Unix 64-bit)": "executable:elf64",
    "Mach-O executable (macOS 32-bit)": "executable:macho32",
    "Mach-O executable (macOS 64-bit)": "executable:macho64",
    "Mach-O universal binary (macOS)": "executable:macho_universal",
    "Shell script shebang": "script:sh_shebang",
    "Bash script shebang": "script:bash_shebang",
    "Python script shebang": "script:python_shebang",
    "Generic script shebang": "script:env_shebang",
}


def _slug(text: str) -> str:
    return re.sub(r"[^a-z0-9]+", "_", text.lower()).strip("_") or "other"


def malware_rule(description: str) -> str:
    if description.startswith(PADDING_PREFIX):
        return "padding:null_bytes"
    return MALWARE_RULES.get(description) or f"{'executable' if label_score(description) == 3 else 'script'}:{_slug(description)}"


def safetensors_rule(warning: str) -> str:
    if warning.startswith(DATA_PREFIX):
        rule = malware_rule(warning[len(DATA_PREFIX):])
        return "tensor_data:" + rule.partition(":")[2]
    for pattern, rule in SAFETENSORS_RULES:
        if pattern.fullmatch(warning):
            return rule
    return "format:other"


# --- GGUF -----------------------------------------------------------------------------------------

#: The first four bytes of every GGUF file. The engine reads no GGUF structure (vesquor's own
#: reader does), so this is pinned to the format's reference writer instead.
GGUF_MAGIC = b"GGUF"
