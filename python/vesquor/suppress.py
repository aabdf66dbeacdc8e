"""Findings that were reviewed and accepted: a baseline report, and suppressions with reasons.

A CI gate that cannot say "this finding was looked at and accepted, for this reason" is switched
off the first time it blocks a release on a known finding. Two ways to say it:

- ``--baseline FILE``: an earlier JSON report. A finding that the baseline already holds (same file
  by path or by SHA-256, same member, validator, rule, and offset where there is one) is known;
  only new findings count.
- A ``.vesquor.toml`` (or a ``[tool.vesquor]`` table in ``pyproject.toml``) lists accepted
  findings, each with a required ``reason`` and an optional ``expires`` date::

      [[suppress]]
      path = "models/llama/*.gguf"        # glob over the reported path; optional
      validator = "gguf_safety"           # optional
      rule = "suspicious:*"               # glob over the rule id; optional
      reason = "URLs in the model card metadata, reviewed 2026-11-02"
      expires = 2027-03-01                # optional; after it the entry no longer applies

Suppressed findings stay in the JSON and SARIF reports, marked with why, and no longer count for
the exit code. A suppression that matched nothing, or that has expired, is reported, so that the
list does not silently rot.
"""

from __future__ import annotations

import datetime
import fnmatch
import json
import os
import tomllib
from dataclasses import dataclass, field, replace
from typing import Any, Iterable

from vesquor.report import FileReport, Finding, ScanReport

CONFIG_NAME = ".vesquor.toml"
_FIELDS = ("path", "sha256", "member", "validator", "rule", "offset")


class ConfigError(ValueError):
    """A configuration or baseline that cannot be used; the message says which and why."""


@dataclass
class Suppression:
    """One accepted finding (or family of findings) from the configuration."""

    reason: str
    source: str
    path: str | None = None
    sha256: str | None = None
    member: str | None = None
    validator: str | None = None
    rule: str | None = None
    offset: int | None = None
    expires: datetime.date | None = None
    matched: int = 0

    def expired(self, today: datetime.date) -> bool:
        return self.expires is not None and today > self.expires

    def matches(self, file: FileReport, finding: Finding) -> bool:
        if self.path is not None and not (fnmatch.fnmatchcase(file.path, self.path) or fnmatch.fnmatchcase(os.path.normpath(file.path), self.path)):
            return False
        if self.sha256 is not None and file.sha256 != self.sha256.lower():
            return False
        if self.member is not None and not fnmatch.fnmatchcase(getattr(finding, "member", "") or "", self.member):
            return False
        if self.validator is not None and finding.validator != self.validator:
            return False
        if self.rule is not None and not fnmatch.fnmatchcase(finding.rule, self.rule):
            return False
        if self.offset is not None and getattr(finding, "offset", None) != self.offset:
            return False
        return True

    def describe(self) -> dict[str, Any]:
        where = {k: getattr(self, k) for k in _FIELDS if getattr(self, k) is not None}
        return {
            "match": where,
            "reason": self.reason,
            "expires": self.expires.isoformat() if self.expires else None,
            "source": self.source,
        }


@dataclass
class Suppressions:
    entries: list[Suppression] = field(default_factory=list)
    #: (path or sha256, member, validator, rule, offset) keys of the baseline's findings.
    baseline_keys: set[tuple[str, str, str, str, int | None]] = field(default_factory=set)
    baseline_source: str | None = None

    def __bool__(self) -> bool:
        return bool(self.entries) or self.baseline_source is not None


def load_config(path: str) -> list[Suppression]:
    """The suppressions of a .vesquor.toml or a pyproject.toml ([tool.vesquor]). Raises
    ConfigError for a file that cannot be read or parsed, or an entry without a reason."""
    try:
        with open(path, "rb") as f:
            data = tomllib.load(f)
    except OSError as e:
        raise ConfigError(f"cannot read {path}: {e.strerror}") from None
    except tomllib.TOMLDecodeError as e:
        raise ConfigError(f"{path} is not valid TOML: {e}") from None
    if os.path.basename(path) == "pyproject.toml":
        data = data.get("tool", {}).get("vesquor", {})
    entries = data.get("suppress", [])
    if not isinstance(entries, list):
        raise ConfigError(f"{path}: 'suppress' must be an array of tables ([[suppress]])")
    unknown_top = set(data) - {"suppress"}
    if unknown_top:
        raise ConfigError(f"{path}: unknown setting {sorted(unknown_top)[0]!r} (known: suppress)")
    out = []
    for index, entry in enumerate(entries, 1):
        where = f"{path}: suppression {index}"
        if not isinstance(entry, dict):
            raise ConfigError(f"{where} is not a table")
        unknown = set(entry) - set(_FIELDS) - {"reason", "expires"}
        if unknown:
            raise ConfigError(f"{where}: unknown field {sorted(unknown)[0]!r}")
        reason = entry.get("reason")
        if not isinstance(reason, str) or not reason.strip():
            raise ConfigError(f"{where} has no reason: every accepted finding needs one")
        if not any(k in entry for k in _FIELDS):
            raise ConfigError(f"{where} matches every finding: name at least a path, sha256, validator or rule")
        expires = entry.get("expires")
        if isinstance(expires, str):
            try:
                expires = datetime.date.fromisoformat(expires)
            except ValueError:
                raise ConfigError(f"{where}: expires {expires!r} is not a date (YYYY-MM-DD)") from None
        if isinstance(expires, datetime.datetime):
            expires = expires.date()
        if expires is not None and not isinstance(expires, datetime.date):
            raise ConfigError(f"{where}: expires must be a date (YYYY-MM-DD)")
        values = {}
        for key in _FIELDS:
            value = entry.get(key)
            if value is None:
                continue
            if key == "offset":
                if not isinstance(value, int) or isinstance(value, bool) or value < 0:
                    raise ConfigError(f"{where}: offset must be a non-negative integer")
            elif not isinstance(value, str):
                raise ConfigError(f"{where}: {key} must be a string")
            values[key] = value
        out.append(Suppression(reason=reason.strip(), source=path, expires=expires, **values))
    return out


def find_config(start: str = ".") -> str | None:
    """The .vesquor.toml of `start` or of the nearest folder above it, else a pyproject.toml with
    a [tool.vesquor] table found the same way; the search stops at a repository root (.git)."""
    folder = os.path.abspath(start)
    while True:
        candidate = os.path.join(folder, CONFIG_NAME)
        if os.path.isfile(candidate):
            return candidate
        pyproject = os.path.join(folder, "pyproject.toml")
        if os.path.isfile(pyproject):
            try:
                with open(pyproject, "rb") as f:
                    if "vesquor" in tomllib.load(f).get("tool", {}):
                        return pyproject
            except (OSError, tomllib.TOMLDecodeError):
                pass
        if os.path.exists(os.path.join(folder, ".git")):
            return None
        parent = os.path.dirname(folder)
        if parent == folder:
            return None
        folder = parent


def _keys(file: FileReport, finding: Finding) -> list[tuple[str, str, str, str, int | None]]:
    member = getattr(finding, "member", "") or ""
    offset = getattr(finding, "offset", None)
    keys = [(os.path.normpath(file.path), member, finding.validator, finding.rule, offset)]
    if file.sha256:
        keys.append((file.sha256, member, finding.validator, finding.rule, offset))
    return keys


def load_baseline(path: str) -> set[tuple[str, str, str, str, int | None]]:
    """The finding keys of an earlier JSON report. Raises ConfigError when it is not one."""
    try:
        with open(path, "rb") as f:
            data = json.load(f)
        report = ScanReport.from_dict(data)
    except OSError as e:
        raise ConfigError(f"cannot read the baseline {path}: {e.strerror}") from None
    except (ValueError, KeyError, TypeError) as e:
        raise ConfigError(f"the baseline {path} is not a vesquor JSON report: {e}") from None
    if data.get("format") != "vesquor-report":
        raise ConfigError(f"the baseline {path} is not a vesquor JSON report")
    keys: set[tuple[str, str, str, str, int | None]] = set()
    for file in report.files:
        for finding in file.findings:
            if finding.suppression is not None and finding.suppression.get("kind") == "config":
                continue  # accepted by a configuration entry then, which may have expired since
            keys.update(_keys(file, finding))
    return keys


def apply(report: ScanReport, suppressions: Suppressions, today: datetime.date | None = None) -> None:
    """Marks the report's findings that the baseline or the configuration accepts (in place), and
    records in `report.suppressions` every configured entry with how it fared."""
    today = today or datetime.date.today()
    for file in report.files:
        marked = []
        for finding in file.findings:
            marked.append(_judge(file, finding, suppressions, today))
        file.findings = marked
        for result in file.validators:
            result.findings = [_judge(file, f, suppressions, today, count=False) for f in result.findings]
    states = []
    for entry in suppressions.entries:
        if entry.expired(today):
            status = "expired"
        elif entry.matched == 0:
            status = "unmatched"
        else:
            status = "used"
        states.append({**entry.describe(), "status": status, "matched": entry.matched})
    report.suppressions = states
    if suppressions.baseline_source is not None:
        report.options = {**report.options, "baseline": suppressions.baseline_source}


def _judge(file: FileReport, finding: Finding, suppressions: Suppressions, today: datetime.date, count: bool = True) -> Finding:
    if suppressions.baseline_keys and any(k in suppressions.baseline_keys for k in _keys(file, finding)):
        return replace(finding, suppression={"kind": "baseline", "justification": f"present in the baseline {suppressions.baseline_source}"})
    for entry in suppressions.entries:
        if entry.matches(file, finding):
            if entry.expired(today):
                continue
            if count:
                entry.matched += 1
            text = entry.reason + (f" (until {entry.expires.isoformat()})" if entry.expires else "")
            return replace(finding, suppression={"kind": "config", "justification": text, "source": entry.source})
    return finding


def build(config: str | None, baseline: str | None, search_from: Iterable[str] = (".",), no_config: bool = False) -> Suppressions:
    """The suppressions of one scan: the configuration named, or the one found from the current
    folder, and the baseline."""
    result = Suppressions()
    if not no_config:
        path = config
        if path is None:
            for start in search_from:
                path = find_config(start)
                if path:
                    break
        if path is not None:
            result.entries = load_config(path)
    if baseline is not None:
        result.baseline_keys = load_baseline(baseline)
        result.baseline_source = baseline
    return result
