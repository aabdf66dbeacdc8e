"""Scan reports: plain dataclasses that the CLI prints and the API returns.

Every class here holds only str, int, float, bool, None, lists and dicts, so reports pickle
cleanly and can be sent between processes (``multiprocessing``, ``concurrent.futures``, a
distributed engine). ``to_dict()`` gives the JSON document that ``vesquor scan --format json``
writes, field for field; ``from_dict()`` reads it back.

    >>> report = ScanReport.merge([file_a, file_b])     # FileReports from worker processes
    >>> report.exit_code, report.to_json()
"""

from __future__ import annotations

import base64
import json
import os
import re
import time
import urllib.parse
from collections import Counter
from dataclasses import asdict, dataclass, field
from typing import Any, Iterable, Iterator

from vesquor.policy import HIGH, LOW, MEDIUM, SEVERITIES, SEVERITY_RANK

REPORT_FORMAT = "vesquor-report"
#: Bumped when a field changes meaning or disappears; new fields do not bump it.
REPORT_VERSION = 1

#: A --fail-on threshold under which no finding counts.
NEVER = "never"

SCANNED = "scanned"
ERROR = "error"
SKIPPED = "skipped"

# Exit codes of `vesquor scan`, most important first: a usage error stops everything, an
# unreadable file outweighs findings (a CI gate must not pass a file it could not read), and
# "nothing scannable" is reported only when there was neither a finding nor an error.
EXIT_CLEAN = 0
EXIT_FINDINGS = 1
EXIT_ERROR = 2
EXIT_NOTHING = 3
EXIT_USAGE = 4


# ------------------------------------------------------------------------------------------------
# Names that are not text. A file name is bytes; Python carries the bytes of a name that are not
# UTF-8 as lone surrogates (U+DC80..U+DCFF, "surrogate escapes"), which no UTF-8 document can hold.
# Every report format writes them in a documented way: the JSON shows each such byte as the four
# characters \xNN and keeps the exact bytes in `path_bytes` (base64); SARIF percent-encodes the
# URI; the text report escapes them like control characters, so that a name cannot move the
# cursor or recolour a terminal.

_SURROGATE = re.compile("[\ud800-\udfff]")
# C0 and C1 controls and DEL: a name holding ESC [ 2 J would clear the screen of whoever reads
# the report on a terminal.
_UNPRINTABLE = re.compile("[\x00-\x1f\x7f-\x9f\ud800-\udfff\u2028\u2029]")


def _escape(ch: str) -> str:
    code = ord(ch)
    if 0xDC80 <= code <= 0xDCFF:  # one raw byte of a name that is not UTF-8
        return f"\\x{code - 0xDC00:02x}"
    if code <= 0xFF:
        return f"\\x{code:02x}"
    return f"\\u{code:04x}"


def utf8_text(text: str) -> str:
    """`text` with every lone surrogate written out as an escape, so that it encodes as UTF-8."""
    return _SURROGATE.sub(lambda m: _escape(m.group()), text) if _SURROGATE.search(text) else text


def printable(text: str) -> str:
    """`text` safe to print: control characters and undecodable bytes escaped (\\x1b, \\xff)."""
    return _UNPRINTABLE.sub(lambda m: _escape(m.group()), text)


def raw_bytes(text: str) -> bytes:
    """The bytes a name stood for: surrogate escapes back to their bytes, anything else UTF-8."""
    try:
        return text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:  # a surrogate that no byte produced (e.g. read from JSON)
        return text.encode("utf-8", "surrogatepass")


def path_bytes(path: str) -> str | None:
    """base64 of the raw bytes of `path` when it is not valid UTF-8, else None."""
    if not _SURROGATE.search(path):
        return None
    return base64.b64encode(raw_bytes(path)).decode("ascii")


def _utf8_values(value: Any) -> Any:
    if isinstance(value, str):
        return utf8_text(value)
    if isinstance(value, list):
        return [_utf8_values(v) for v in value]
    if isinstance(value, dict):
        return {utf8_text(k) if isinstance(k, str) else k: _utf8_values(v) for k, v in value.items()}
    return value


# ------------------------------------------------------------------------------------------------
# Bounds. A file can yield any number of findings (a SafeTensors header of 500,000 suspicious
# tensor names yields one per name); a report keeps the first MAX_FINDINGS of each validator and folds the
# rest into one finding per rule that says how many more there were, so that every format stays
# small and every rule that fired still counts for the verdict. Lists in an engine result are cut
# the same way, with the number left out beside them.

MAX_FINDINGS = 1000
MAX_LISTED = 1000


def limit_findings(findings: list[Finding], limit: int = MAX_FINDINGS) -> list[Finding]:
    """`findings` when there are at most `limit`; otherwise the first `limit` of them and, per
    (validator, rule) among the rest, one finding "and N more ..." with the most serious severity
    of those it stands for and the sum of their counts."""
    if len(findings) <= limit:
        return findings
    kept = list(findings[:limit])
    rest: dict[tuple[str, str], list[Finding]] = {}
    for f in findings[limit:]:
        rest.setdefault((f.validator, f.rule), []).append(f)
    for (validator, rule), group in rest.items():
        worst = min((f.severity for f in group), key=lambda s: SEVERITY_RANK.get(s, len(SEVERITIES)))
        kept.append(Finding(validator, rule, worst, f"and {len(group):,} more findings of {rule} in this file", sum(f.count for f in group)))
    return kept


def limit_lists(result: dict[str, Any], limit: int = MAX_LISTED) -> dict[str, Any]:
    """An engine result with every list longer than `limit` cut to its first `limit` entries and
    the number cut recorded as `<name>_omitted`."""
    if not any(isinstance(v, list) and len(v) > limit for v in result.values()):
        return result
    out: dict[str, Any] = {}
    for key, value in result.items():
        if isinstance(value, list) and len(value) > limit:
            out[key] = value[:limit]
            out[f"{key}_omitted"] = len(value) - limit
        else:
            out[key] = value
    return out


@dataclass(frozen=True)
class Finding:
    """One kind of problem found in a file. `rule` is stable (``hidden_token:backdoor_tag``);
    `message` is for people; `count` is how often it occurred, where the validator counts;
    `member` is the path inside a container ("" for a plain file) and `offset` the byte offset
    the finding concerns, where it is known (None otherwise)."""

    validator: str
    rule: str
    severity: str
    message: str
    count: int = 1
    member: str = ""
    offset: int | None = None
    #: Why the finding no longer counts for the verdict, when a baseline or a configured
    #: suppression accepted it: {"kind": "baseline" | "config", "justification": ..., ...}.
    suppression: dict[str, Any] | None = None

    @property
    def rule_id(self) -> str:
        """The rule across validators, as SARIF names it: ``tokenizer_hygiene/hidden_token:backdoor_tag``."""
        return f"{self.validator}/{self.rule}"


@dataclass
class ValidatorResult:
    """What one validator made of one file: the engine entries that did the work, the byte range
    of the file they read, every attribute of the engine's result as plain values, and the
    findings drawn from it."""

    name: str
    engine: str
    offset: int
    length: int
    result: dict[str, Any]
    findings: list[Finding] = field(default_factory=list)


@dataclass
class FileReport:
    """The outcome for one path: `status` is "scanned", "error" (`error` says why; never
    clean) or "skipped" (`error` says why, e.g. a symbolic link that was not followed)."""

    path: str
    status: str
    kind: str | None = None
    size: int | None = None
    sha256: str | None = None
    scan_seconds: float = 0.0
    error: str | None = None
    validators: list[ValidatorResult] = field(default_factory=list)
    findings: list[Finding] = field(default_factory=list)
    #: Validators of the policy that this build of the engine does not provide.
    unavailable: list[str] = field(default_factory=list)
    #: The path inside a container for a member ("" for a plain file); `path` is the container's.
    member: str = ""

    @property
    def clean(self) -> bool:
        return self.status == SCANNED and not self.findings

    def severities(self) -> Counter:
        return Counter(f.severity for f in self.findings)

    def to_dict(self) -> dict[str, Any]:
        data = asdict(self)
        data["path_bytes"] = path_bytes(self.path)
        return data

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> FileReport:
        data = dict(data)
        encoded = data.pop("path_bytes", None)
        if encoded:
            data["path"] = base64.b64decode(encoded).decode("utf-8", "surrogateescape")
        data["findings"] = [Finding(**f) for f in data.get("findings", [])]
        data["validators"] = [
            ValidatorResult(**{**v, "findings": [Finding(**f) for f in v.get("findings", [])]})
            for v in data.get("validators", [])
        ]
        return cls(**data)


def _utc_now() -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


@dataclass
class ScanReport:
    """The outcome of one scan: one FileReport per path, in scan order."""

    files: list[FileReport] = field(default_factory=list)
    version: str = ""
    started_at: str = field(default_factory=_utc_now)
    duration_seconds: float = 0.0
    #: The settings the scan ran with (validators, chunk size, ...), for the record.
    options: dict[str, Any] = field(default_factory=dict)
    #: Findings at or above this severity make the exit code 1.
    fail_on: str = LOW
    #: The same per validator ("model_integrity") or rule class ("supply_chain/malicious"), which
    #: outranks `fail_on`; the value "never" makes such findings never count.
    fail_on_rules: dict[str, str] = field(default_factory=dict)
    #: The configured suppressions with how each fared ("used", "unmatched", "expired").
    suppressions: list[dict[str, Any]] = field(default_factory=list)

    @classmethod
    def merge(cls, parts: Iterable[FileReport | ScanReport], **kwargs: Any) -> ScanReport:
        """One report from FileReports and ScanReports made elsewhere, in the order given."""
        files: list[FileReport] = []
        duration = 0.0
        for part in parts:
            if isinstance(part, ScanReport):
                files.extend(part.files)
                duration += part.duration_seconds
            else:
                files.append(part)
                duration += part.scan_seconds
        if not kwargs.get("version"):
            from vesquor import __version__

            kwargs["version"] = __version__
        kwargs.setdefault("duration_seconds", duration)
        return cls(files=files, **kwargs)

    @property
    def findings(self) -> list[Finding]:
        return [f for report in self.files for f in report.findings]

    def threshold(self, finding: Finding) -> str:
        """The least severity that counts for `finding`: its rule class's, its validator's, or the
        report's `fail_on`, the most specific that is set."""
        category = finding.rule.partition(":")[0]
        for selector in (f"{finding.validator}/{category}", finding.validator):
            if selector in self.fail_on_rules:
                return self.fail_on_rules[selector]
        return self.fail_on

    def counts_as_failure(self, finding: Finding) -> bool:
        if finding.suppression is not None:
            return False
        threshold = self.threshold(finding)
        if threshold == NEVER:
            return False
        return SEVERITY_RANK.get(finding.severity, 0) <= SEVERITY_RANK[threshold]

    @property
    def summary(self) -> dict[str, Any]:
        statuses = Counter(f.status for f in self.files)
        severities = Counter(f.severity for f in self.findings if f.suppression is None)
        scanned = [f for f in self.files if f.status == SCANNED]
        return {
            "files": len(self.files),
            "scanned": statuses[SCANNED],
            "clean": sum(1 for f in scanned if all(x.suppression is not None for x in f.findings)),
            "with_findings": sum(1 for f in self.files if any(x.suppression is None for x in f.findings)),
            "errors": statuses[ERROR],
            "skipped": statuses[SKIPPED],
            "bytes_scanned": sum(f.size or 0 for f in scanned),
            "findings": {severity: severities[severity] for severity in SEVERITIES},
            "suppressed": sum(1 for f in self.findings if f.suppression is not None),
            "exit_code": self.exit_code,
        }

    @property
    def exit_code(self) -> int:
        if any(f.status == ERROR for f in self.files):
            return EXIT_ERROR
        if any(self.counts_as_failure(finding) for finding in self.findings):
            return EXIT_FINDINGS
        if not any(f.status == SCANNED for f in self.files) and not self.findings:
            return EXIT_NOTHING
        return EXIT_CLEAN

    def to_dict(self) -> dict[str, Any]:
        return {**self.to_dict_head(), "files": [f.to_dict() for f in self.files]}

    def to_dict_head(self) -> dict[str, Any]:
        """Every field of the document but `files`, which comes last."""
        return {
            "format": REPORT_FORMAT,
            "format_version": REPORT_VERSION,
            "tool": {"name": "vesquor", "version": self.version},
            "started_at": self.started_at,
            "duration_seconds": self.duration_seconds,
            "options": self.options,
            "fail_on": self.fail_on,
            "fail_on_rules": self.fail_on_rules,
            "suppressions": self.suppressions,
            "summary": self.summary,
        }

    def to_json(self, indent: int | None = 2) -> str:
        """The JSON document, always encodable as UTF-8: a name that is not UTF-8 appears with its
        undecodable bytes as \\xNN, its exact bytes in the file's `path_bytes`."""
        return "".join(self.json_pieces(indent))

    def json_pieces(self, indent: int | None = 2) -> Iterator[str]:
        """The JSON document in pieces, one per file after the head, so that a report of many
        files is written out without ever holding its whole text (or its whole dict) at once.
        The pieces joined are exactly `json.dumps(to_dict(), indent=indent)` plus a newline."""
        head = {k: v for k, v in self.to_dict_head().items()}
        if not self.files:
            yield json.dumps(_utf8_values({**head, "files": []}), indent=indent, ensure_ascii=False) + "\n"
            return
        text = json.dumps(_utf8_values(head), indent=indent, ensure_ascii=False)
        if indent is None:
            yield text[:-1] + ', "files": ['
            for index, f in enumerate(self.files):
                yield (", " if index else "") + json.dumps(_utf8_values(f.to_dict()), ensure_ascii=False)
            yield "]}\n"
            return
        step = " " * indent
        yield text[:-2] + f",\n{step}\"files\": [\n"
        for index, f in enumerate(self.files):
            piece = json.dumps(_utf8_values(f.to_dict()), indent=indent, ensure_ascii=False)
            yield (",\n" if index else "") + "\n".join(step * 2 + line for line in piece.split("\n"))
        yield f"\n{step}]\n}}\n"

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> ScanReport:
        return cls(
            files=[FileReport.from_dict(f) for f in data["files"]],
            version=data["tool"]["version"],
            started_at=data["started_at"],
            duration_seconds=data["duration_seconds"],
            options=data.get("options", {}),
            fail_on=data.get("fail_on", LOW),
            fail_on_rules=data.get("fail_on_rules", {}),
            suppressions=data.get("suppressions", []),
        )

    def to_text(self, color: bool = False, only_problems: bool = False) -> str:
        return format_text(self, color, only_problems)

    def to_sarif(self) -> str:
        return format_sarif(self)


# ------------------------------------------------------------------------------------------------
# The human report: one line per file, its findings below it grouped by severity, a summary.

_COLORS = {HIGH: "\033[1;31m", MEDIUM: "\033[33m", LOW: "\033[36m", "ok": "\033[32m", "error": "\033[1;31m", "dim": "\033[2m"}
_RESET = "\033[0m"


def human_size(n: int | None) -> str:
    if n is None:
        return "-"
    value = float(n)
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if value < 1024 or unit == "TiB":
            return f"{n} B" if unit == "B" else f"{value:.1f} {unit}"
        value /= 1024
    raise AssertionError("unreachable")


def format_text(report: ScanReport, color: bool = False, only_problems: bool = False) -> str:
    """The report for people. `only_problems` leaves out the lines of clean and skipped files
    (the summary still counts them)."""
    def paint(text: str, style: str) -> str:
        return f"{_COLORS[style]}{text}{_RESET}" if color else text

    def shown_path(f: FileReport) -> str:
        # A member of a container is shown as container!member.
        return printable(f.path) + (f"!{printable(f.member)}" if f.member else "")

    lines: list[str] = []
    width = min(max((len(shown_path(f)) for f in report.files), default=0), 60)
    for f in report.files:
        if only_problems and not f.findings and f.status != ERROR:
            continue
        path = shown_path(f)
        if f.status == ERROR:
            lines.append(f"{path:<{width}}  {paint('ERROR', 'error')}  {printable(f.error or '')}")
        elif f.status == SKIPPED and not f.findings:
            lines.append(f"{path:<{width}}  {paint('skipped', 'dim')}  {printable(f.error or '')}")
        else:
            counts = Counter(x.severity for x in f.findings if x.suppression is None)
            suppressed = sum(1 for x in f.findings if x.suppression is not None)
            if only_problems and not counts and f.status != ERROR:
                continue
            if counts:
                detail = ", ".join(f"{counts[s]} {s}" for s in SEVERITIES if counts[s])
                worst = min(counts, key=lambda severity: SEVERITY_RANK.get(severity, 0))
                shown = sum(counts.values())
                verdict = paint(f"{shown} finding{'s' if shown != 1 else ''} ({detail})", worst)
            else:
                verdict = paint("clean", "ok")
            if suppressed:
                verdict += paint(f" ({suppressed} suppressed)", "dim")
            kind = f.kind or ""
            lines.append(f"{path:<{width}}  {kind:<16} {human_size(f.size):>10}  {verdict}")
            if f.unavailable:
                lines.append(paint(f"    not checked: {', '.join(f.unavailable)} (not in this build of the engine)", "dim"))
            for finding in sorted((x for x in f.findings if x.suppression is None), key=lambda x: SEVERITY_RANK.get(x.severity, 0)):
                times = f" (x{finding.count})" if finding.count > 1 else ""
                lines.append(f"    {paint(f'{finding.severity:<6}', finding.severity)}  {finding.validator:<18} {printable(finding.message)}{times}")
    s = report.summary
    found = s["findings"]
    total = sum(found.values())
    rate = s["bytes_scanned"] / report.duration_seconds if report.duration_seconds > 0 else 0.0
    parts = [f"{s['scanned']} file{'s' if s['scanned'] != 1 else ''} scanned ({human_size(s['bytes_scanned'])} in {report.duration_seconds:.2f} s, {human_size(int(rate))}/s)"]
    parts.append(f"{s['clean']} clean")
    if s["with_findings"]:
        parts.append(f"{s['with_findings']} with findings ({total} finding{'s' if total != 1 else ''}: {', '.join(f'{found[k]} {k}' for k in SEVERITIES)})")
    if s["errors"]:
        parts.append(paint(f"{s['errors']} error{'s' if s['errors'] != 1 else ''}", "error"))
    if s["skipped"]:
        parts.append(f"{s['skipped']} skipped")
    if s["suppressed"]:
        parts.append(f"{s['suppressed']} suppressed")
    for entry in report.suppressions:
        if entry["status"] != "used":
            lines.append(paint(f"suppression {entry['status']}: {json.dumps(entry['match'], default=str)} ({entry['reason']}; {entry['source']})", "dim"))
    if not report.files:
        parts = ["nothing to scan"]
    if lines:
        lines.append("")
    lines.append("vesquor " + report.version + ": " + "; ".join(parts))
    return "\n".join(lines) + "\n"


# ------------------------------------------------------------------------------------------------
# SARIF 2.1.0, through the SARIF object model: one rule per kind of finding, one result per
# finding, and files that could not be read as tool execution notifications.

SARIF_SCHEMA = "https://json.schemastore.org/sarif-2.1.0.json"
_SARIF_LEVEL = {HIGH: "error", MEDIUM: "warning", LOW: "note"}
# GitHub code scanning sorts security alerts by this property (a CVSS-like 0.0 to 10.0).
_SECURITY_SEVERITY = {HIGH: "8.0", MEDIUM: "5.0", LOW: "2.0"}


def _uri(path: str) -> str:
    """A relative (or absolute-path) URI reference for `path`: its raw bytes percent-encoded,
    so that spaces, '#', '%', '?' and bytes that are not UTF-8 survive a round trip."""
    raw = raw_bytes(path.replace("\\", "/").removeprefix("./"))
    return urllib.parse.quote(raw, safe="/")


#: The base of relative artifact URIs: the folder the scan ran in, which a CI job sets to the
#: repository root, so that code scanning resolves each location to a file of the repository.
SRCROOT = "%SRCROOT%"


def _artifact(sarif: Any, path: str) -> Any:
    uri = _uri(path)
    if uri.startswith("/"):
        return sarif.ArtifactLocation(uri="file://" + uri)
    return sarif.ArtifactLocation(uri=uri, uri_base_id=SRCROOT)


def _rule_description(finding: Finding) -> str:
    from vesquor import policy

    category = finding.rule.partition(":")[0]
    text = policy.CATEGORY_TEXT.get((finding.validator, category))
    summary = policy.VALIDATORS[finding.validator].summary if finding.validator in policy.VALIDATORS else finding.validator
    return f"{text[0].upper() + text[1:]} ({finding.rule}), found by the {finding.validator} check: {summary}." if text else f"{finding.rule}, found by the {finding.validator} check: {summary}."


def _rule_help(finding: Finding) -> str:
    return (
        f"{_rule_description(finding)} Do not load the file until the finding is understood. If it is reviewed and "
        "accepted, record it in .vesquor.toml as a [[suppress]] entry with a reason, or scan against a baseline "
        "report with --baseline."
    )


def _fingerprint(file: FileReport, finding: Finding) -> str:
    """Stable across runs and machines: the file's content (or path), where in it, and the rule;
    not the message, which may carry counts."""
    member = getattr(finding, "member", "") or ""
    offset = getattr(finding, "offset", None)
    return f"{file.sha256 or utf8_text(file.path)}:{utf8_text(member)}:{finding.rule_id}:{'' if offset is None else offset}"


def _sarif_suppressions(sarif: Any, finding: Finding) -> Any:
    if finding.suppression is None:
        return None
    entry = sarif.Suppression(kind="external", justification=utf8_text(str(finding.suppression.get("justification", ""))))
    # SARIF 2.1.0 names it "status"; the object model predates that and knows only "state".
    entry.status = "accepted"
    return [entry]


def format_sarif(report: ScanReport) -> str:
    import sarif_om as sarif
    from jschema_to_python.to_json import to_json

    def properties(tags: list[str] | None = None, **extra: Any) -> Any:
        bag = sarif.PropertyBag(tags=tags)
        for key, value in extra.items():
            setattr(bag, key, value)
        return bag

    rules: dict[str, Any] = {}
    rule_index: dict[str, int] = {}
    results = []
    for f in report.files:
        for finding in f.findings:
            # A byte region where the offset is known; a member is named in the location's
            # logical location, its container being the artifact.
            region = sarif.Region(byte_offset=finding.offset) if finding.offset is not None else None
            physical = sarif.PhysicalLocation(artifact_location=_artifact(sarif, f.path), region=region)
            member = finding.member or f.member
            logical = [sarif.LogicalLocation(fully_qualified_name=utf8_text(member), kind="member")] if member else None
            location = sarif.Location(physical_location=physical, logical_locations=logical)
            rule_id = finding.rule_id
            if rule_id not in rules:
                rule_index[rule_id] = len(rules)
                rules[rule_id] = sarif.ReportingDescriptor(
                    id=rule_id,
                    name=finding.rule,
                    short_description=sarif.MultiformatMessageString(text=f"{finding.validator}: {finding.rule}"),
                    full_description=sarif.MultiformatMessageString(text=_rule_description(finding)),
                    help=sarif.MultiformatMessageString(text=_rule_help(finding), markdown=_rule_help(finding)),
                    default_configuration=sarif.ReportingConfiguration(level=_SARIF_LEVEL.get(finding.severity, "warning")),
                    properties=properties(["security", finding.validator], **{"security-severity": _SECURITY_SEVERITY.get(finding.severity, "5.0")}),
                )
            text = utf8_text(finding.message) + (f" ({finding.count} occurrences)" if finding.count > 1 else "")
            results.append(
                sarif.Result(
                    rule_id=rule_id,
                    rule_index=rule_index[rule_id],
                    level=_SARIF_LEVEL.get(finding.severity, "warning"),
                    message=sarif.Message(text=text),
                    locations=[location],
                    partial_fingerprints={"vesquorFinding/v1": _fingerprint(f, finding)},
                    properties=properties(kind=f.kind, severity=finding.severity, count=finding.count),
                    suppressions=_sarif_suppressions(sarif, finding),
                )
            )
    notifications = [
        sarif.Notification(
            level="error",
            message=sarif.Message(text=utf8_text(f"{f.path}: {f.error}")),
            locations=[sarif.Location(physical_location=sarif.PhysicalLocation(artifact_location=_artifact(sarif, f.path)))],
        )
        for f in report.files
        if f.status == ERROR
    ]
    invocation = sarif.Invocation(
        execution_successful=not notifications,
        exit_code=report.exit_code,
        tool_execution_notifications=notifications or None,
    )
    driver = sarif.ToolComponent(
        name="vesquor",
        version=report.version,
        semantic_version=report.version,
        rules=list(rules.values()),
    )
    log = sarif.SarifLog(
        version="2.1.0",
        schema_uri=SARIF_SCHEMA,
        runs=[
            sarif.Run(
                tool=sarif.Tool(driver=driver),
                invocations=[invocation],
                results=results,
                original_uri_base_ids={SRCROOT: sarif.ArtifactLocation(uri="file://" + _uri(os.getcwd()).rstrip("/") + "/")},
            )
        ],
    )
    return to_json(log) + "\n"
