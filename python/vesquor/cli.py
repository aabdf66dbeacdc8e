"""The `vesquor` command.

    vesquor scan PATH [PATH ...]   scan files and folders, print a report, exit with a verdict
    vesquor validators             the validators, which this build provides, and the policy

Exit codes of `scan`: 0 nothing found, 1 findings, 2 a path could not be read or scanned (the
others are still scanned and reported), 3 nothing scannable found, 4 usage error.
"""

from __future__ import annotations

import argparse
import errno
import os
import re
import stat
import sys
import tempfile
from typing import IO, Callable, Iterable, Sequence

from vesquor import registry, report as reports
from vesquor.options import DEFAULT_CHUNK_SIZE, DEFAULT_EXCLUDE, DEFAULT_NUM_CORES, MAX_NUM_CORES, ScanOptions, check_import, check_validators
from vesquor.scan import scan_path
from vesquor.targets import BYTES, PLANNED, STARTED, Event, Target
from vesquor import suppress
from vesquor.runners import ClusterLost
from vesquor.suppress import CONFIG_NAME

_SIZE_UNITS = {"": 1, "b": 1, "k": 1 << 10, "kb": 1000, "kib": 1 << 10, "m": 1 << 20, "mb": 10**6, "mib": 1 << 20, "g": 1 << 30, "gb": 10**9, "gib": 1 << 30}
# A chunk holds one read; above this a single read would itself be the memory problem.
_MAX_CHUNK = 1 << 30


class UsageError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    """argparse exits with status 2 on bad usage; 2 means an unreadable file here."""

    def error(self, message: str) -> None:  # type: ignore[override]
        self.print_usage(sys.stderr)
        self.exit(reports.EXIT_USAGE, f"{self.prog}: error: {message}\n")


def parse_size(text: str) -> int:
    match = re.fullmatch(r"\s*(\d+)\s*([a-zA-Z]*)\s*", text)
    unit = match and _SIZE_UNITS.get(match.group(2).lower())
    if not match or unit is None:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (examples: 65536, 64K, 4M, 1G)")
    size = int(match.group(1)) * unit
    if not 1 <= size <= _MAX_CHUNK:
        raise argparse.ArgumentTypeError(f"chunk size must be between 1 byte and 1G, not {text!r}")
    return size


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    if value > MAX_NUM_CORES:
        raise argparse.ArgumentTypeError(f"must be at most {MAX_NUM_CORES}, not {value}")
    return value


def _jobs(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if not 1 <= value <= 1024:
        raise argparse.ArgumentTypeError(f"must be between 1 and 1024, not {value}")
    return value


def _fail_on(text: str) -> tuple[str | None, str]:
    what, _, severity = text.rpartition("=")
    severity = severity.strip().lower()
    allowed = (*registry.SEVERITIES, reports.NEVER) if what else registry.SEVERITIES
    if severity not in allowed:
        raise argparse.ArgumentTypeError(f"not a severity: {severity!r} (one of {', '.join(allowed)})")
    if what:
        validator = what.strip().partition("/")[0]
        if validator not in registry.validators() and validator != "filesystem":
            raise argparse.ArgumentTypeError(f"unknown validator {validator!r} in {text!r}")
        return what.strip(), severity
    return None, severity


def build_parser() -> argparse.ArgumentParser:
    from vesquor import __version__

    parser = _Parser(
        prog="vesquor",
        description=f"Scan model files ({', '.join(fmt.description for fmt in registry.formats().values())}) for malformation and planted content before loading them.",
    )
    parser.add_argument("--version", action="version", version=f"vesquor {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)

    scan = commands.add_parser(
        "scan",
        help="scan files and folders",
        description="Scan files and folders (recursively). Exit codes: 0 nothing found, 1 findings, "
        "2 a path could not be read or scanned, 3 nothing scannable found, 4 usage error.",
    )
    scan.add_argument("paths", nargs="+", metavar="PATH", help="files and folders to scan")
    scan.add_argument("-f", "--format", choices=("text", "json", "sarif"), default="text", help="report format (default: text, for people)")
    scan.add_argument("-o", "--output", metavar="FILE", help="write the report to FILE instead of standard output")
    chosen = scan.add_mutually_exclusive_group()
    chosen.add_argument("--validators", metavar="LIST", help="comma-separated validators to run on every file, instead of the policy for its kind (see `vesquor validators`)")
    chosen.add_argument("--all", action="store_true", help="run every validator on every file (format checks on their own kind only)")
    scan.add_argument("--kind", choices=tuple(registry.formats()), help="treat every file as this kind instead of detecting it")
    scan.add_argument(
        "--fail-on",
        type=_fail_on,
        action="append",
        default=[],
        metavar="[WHAT=]SEVERITY",
        help="least severity that makes the exit code 1 (default: low, any finding); WHAT= limits it to a validator "
        "(model_integrity=high) or a rule class (supply_chain/domain=never); repeatable, the most specific wins",
    )
    scan.add_argument("--allow-import", action="append", default=[], metavar="MODULE.NAME", help="let pickles reach this import (module.name, or module.* for a whole module) beyond the built-in allowlist; never overrides the denylist (repeatable)")
    scan.add_argument("--allow-imports-from", action="append", default=[], metavar="FILE", help="imports to allow, one per line (# starts a comment)")
    scan.add_argument("--baseline", metavar="REPORT", help="an earlier JSON report: findings it already holds are suppressed, only new ones count")
    scan.add_argument("--config", metavar="FILE", help=f"the suppressions file (default: {CONFIG_NAME}, or [tool.vesquor] in pyproject.toml, looked up from the current folder to the repository root)")
    scan.add_argument("--no-config", action="store_true", help="ignore any suppressions file")
    where = scan.add_mutually_exclusive_group()
    where.add_argument("--jobs", type=_jobs, metavar="N", help="scan files in N processes on this machine, each with its share of the cores")
    where.add_argument("--scheduler", metavar="ADDRESS", help="scan on the Dask cluster whose scheduler is at ADDRESS (tcp://HOST:PORT); workers read the files or objects themselves")
    scan.add_argument("--chunk-size", type=parse_size, default=DEFAULT_CHUNK_SIZE, metavar="SIZE", help=f"bytes read and scanned at a time (default: {DEFAULT_CHUNK_SIZE >> 20}M); memory use follows it")
    scan.add_argument("--num-cores", type=_positive, default=DEFAULT_NUM_CORES, metavar="N", help=f"pattern groups per validator, passed to the engine (default: {DEFAULT_NUM_CORES}); the engine's worker pool uses every core regardless")
    scan.add_argument("--follow-symlinks", action="store_true", help="follow symbolic links that point outside the scanned folder, and links to folders")
    scan.add_argument("--exclude", action="append", default=[], metavar="GLOB", help="skip entries whose name or relative path matches GLOB (repeatable)")
    scan.add_argument("--no-default-excludes", action="store_true", help=f"also scan {', '.join(DEFAULT_EXCLUDE)} folders (skipped by default)")
    scan.add_argument("--no-hash", action="store_true", help="do not compute SHA-256 digests (faster; the JSON then has null digests)")
    scan.add_argument("-q", "--quiet", action="store_true", help="no progress bar; the text report lists only files with findings or errors")
    scan.add_argument("--color", choices=("auto", "always", "never"), default="auto", help="colour the text report (default: when writing to a terminal)")

    commands.add_parser("validators", help="list the validators, whether this build provides them, and the default policy")
    return parser


class _Progress:
    """A progress bar on standard error (bytes, files, rate, remaining time), when it is a
    terminal and the scan is not quiet."""

    def __init__(self, enabled: bool):
        self.bar = None
        self.enabled = enabled

    def event(self, event: Event) -> None:
        if event.type == PLANNED:
            self.plan(event)
        elif event.type == STARTED:
            self.file(event)
        elif event.type == BYTES:
            self.advance(event.nbytes)

    def plan(self, event: Event) -> None:
        if not self.enabled:
            return
        from tqdm import tqdm

        try:
            size = os.get_terminal_size(sys.stderr.fileno())
        except OSError:
            size = os.terminal_size((0, 0))
        # A terminal that reports no size (some CI pseudo-terminals) gets a fixed one: with a
        # width or height of 0 the bar would draw nothing at all.
        width = {"dynamic_ncols": True} if size.columns and size.lines else {"ncols": 100, "nrows": 24}
        self.bar = tqdm(total=event.total_bytes, unit="B", unit_scale=True, unit_divisor=1024, file=sys.stderr, leave=False, **width)

    def file(self, event: Event) -> None:
        if self.bar is not None:
            shown = event.target.display if event.target is not None else event.report.path if event.report is not None else ""
            name = os.path.basename(shown) or shown
            # Drawn at once for the first file, so that even a scan shorter than the bar's
            # redraw interval shows what it scans; later names wait for the next redraw.
            self.bar.set_description(f"{event.index + 1}/{event.count} {name[:40]}", refresh=event.index == 0)

    def advance(self, n: int) -> None:
        if self.bar is not None:
            self.bar.update(n)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def _validators_command(out: IO[str]) -> int:
    validators = registry.validators()
    width = max(len(n) for n in validators)
    out.write("Validators (* = not in this build of the engine):\n")
    for name, v in validators.items():
        mark = " " if v.available() else "*"
        out.write(f"  {mark} {name:<{width}}  {v.summary}\n")
    out.write("\nDefault policy:\n")
    formats = registry.formats()
    kind_width = max(len(k) for k in formats)
    for kind, fmt in formats.items():
        names = []
        for name in fmt.validators:
            mode = fmt.mode_of(validators[name])
            names.append(f"{name} ({mode})" if mode else name)
        out.write(f"  {kind:<{kind_width}}  {', '.join(names)}\n")
    return reports.EXIT_CLEAN


class _Output:
    """Where the report goes. A file is written whole or not at all: the report is written to a
    temporary file beside the target and renamed over it once complete, so a full disk or a crash
    leaves the old file (or none), never half a report. An --output that is one of the scanned
    files is refused before anything is scanned (`vesquor scan model.gguf -o model.gguf` would
    otherwise replace the model with its report). Standard output is written in one piece and
    flushed; a failed write (a full disk, a closed or broken pipe) is reported, never ignored."""

    def __init__(self, path: str | None):
        self.path = path
        self.device: str | None = None
        self.identity: tuple[int, int] | None = None
        self.temp: str | None = None
        if path is None:
            return
        try:
            st = os.stat(path)
        except FileNotFoundError:
            st = None
        except OSError as e:
            raise UsageError(f"cannot write the report to {_shown(path)}: {e.strerror}") from None
        if st is not None:
            if stat.S_ISDIR(st.st_mode):
                raise UsageError(f"cannot write the report to {_shown(path)}: it is a directory")
            if stat.S_ISREG(st.st_mode):
                self.identity = (st.st_dev, st.st_ino)
            else:
                self.path = None  # a device or a pipe (/dev/stdout, /dev/full): written in place
                self.device = path
        self.folder = os.path.dirname(os.path.abspath(path))
        if self.path is not None:
            # The folder must take the report before anything is scanned; the temporary file is
            # made again when the report is written, so that a scan of that folder never meets it.
            try:
                self._make_temp()
            except OSError as e:
                raise UsageError(f"cannot write the report to {_shown(path)}: {e.strerror}") from None
            os.unlink(self.temp)
            self.temp = None

    def _make_temp(self) -> None:
        fd, self.temp = tempfile.mkstemp(prefix=".vesquor-report-", dir=self.folder)
        os.close(fd)

    def check_targets(self, paths: list[str]) -> None:
        """Raises UsageError when a scanned file is the output file itself."""
        if self.identity is None:
            return
        for path in paths:
            try:
                st = os.stat(path)
            except OSError:
                continue
            if (st.st_dev, st.st_ino) == self.identity:
                raise UsageError(f"the report would overwrite a scanned file: {_shown(self.path or path)}")

    def isatty(self) -> bool:
        if self.path is not None or self.device is not None:
            return False
        try:
            return sys.stdout is not None and sys.stdout.isatty()
        except (ValueError, OSError):
            return False

    def write(self, text: str | Iterable[str]) -> None:
        """Writes the whole report, given whole or in pieces (a report of many files is written
        as it is serialised); raises OSError (with the reason) when it cannot."""
        pieces = (text,) if isinstance(text, str) else text
        if self.path is not None:
            self._make_temp()
            with open(self.temp, "wb") as f:
                for piece in pieces:
                    f.write(piece.encode("utf-8"))
                f.flush()
                os.fsync(f.fileno())
            os.replace(self.temp, self.path)
            self.temp = None
            return
        if self.device is not None:
            with open(self.device, "wb") as f:
                for piece in pieces:
                    f.write(piece.encode("utf-8"))
            return
        if sys.stdout is None:
            raise OSError(errno.EBADF, "standard output is closed")
        stream = sys.stdout
        stream.flush()
        for piece in pieces:
            _write_all(stream.fileno(), piece.encode("utf-8"))

    def discard(self) -> None:
        if self.temp is not None:
            try:
                os.unlink(self.temp)
            except OSError:
                pass
            self.temp = None


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        written = os.write(fd, view)
        if written <= 0:
            raise OSError(errno.EIO, "nothing was written")
        view = view[written:]


def _shown(path: str) -> str:
    return reports.printable(path)


def _say(line: str) -> None:
    """One line for the user: on standard error, or on standard output when standard error is
    gone; never raises (there is nowhere left to report that to)."""
    data = (reports.printable(line) + "\n").encode("utf-8", "replace")
    for stream in (sys.stderr, sys.stdout):
        if stream is None:
            continue
        try:
            stream.flush()
            _write_all(stream.fileno(), data)
            return
        except (OSError, ValueError, AttributeError):
            continue


def _allowed_imports(given: list[str], files: list[str]) -> tuple[str, ...]:
    """The imports of --allow-import and of the --allow-imports-from files, checked; UsageError for
    a file that cannot be read or an entry that is not module.name."""
    entries = list(given)
    for path in files:
        try:
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except (OSError, UnicodeDecodeError) as e:
            raise UsageError(f"--allow-imports-from {path}: {e}") from None
        entries += [line.split("#", 1)[0].strip() for line in lines]
    try:
        return tuple(check_import(entry) for entry in entries if entry.strip())
    except ValueError as e:
        raise UsageError(str(e)) from None


def _scan_command(args: argparse.Namespace) -> int:
    try:
        requested = check_validators(args.validators.split(",")) if args.validators is not None else None
        if args.validators is not None and not requested:
            raise ValueError("--validators needs at least one validator name")
    except ValueError as e:
        raise UsageError(str(e)) from None
    fail_on = registry.LOW
    fail_on_rules: dict[str, str] = {}
    for what, severity in args.fail_on:
        if what is None:
            fail_on = severity
        else:
            fail_on_rules[what] = severity
    allow_imports = _allowed_imports(args.allow_import, args.allow_imports_from)
    try:
        accepted = suppress.build(args.config, args.baseline, no_config=args.no_config)
    except suppress.ConfigError as e:
        raise UsageError(str(e)) from None
    out = _Output(args.output)
    progress = _Progress(enabled=not args.quiet and sys.stderr is not None and _isatty(sys.stderr))

    def on_event(event: Event) -> None:
        if event.type == PLANNED:
            out.check_targets([item.path for item in event.items if isinstance(item, Target) and not item.member])
        progress.event(event)

    try:
        exclude = list(args.exclude) + ([] if args.no_default_excludes else list(DEFAULT_EXCLUDE))
        lost: str | None = None
        try:
            result = scan_path(
                args.paths,
                validators=requested,
                all_validators=args.all,
                kind=args.kind,
                chunk_size=args.chunk_size,
                num_cores=args.num_cores,
                compute_hash=not args.no_hash,
                follow_symlinks=args.follow_symlinks,
                exclude=exclude,
                fail_on=fail_on,
                on_event=on_event,
                jobs=args.jobs,
                scheduler=args.scheduler,
                options=ScanOptions(allow_imports=allow_imports) if allow_imports else None,
            )
        except ClusterLost as e:
            # The reports gathered so far are written out, with an error for every file not scanned.
            result, lost = e.report, str(e)
        progress.close()
        result.fail_on_rules = fail_on_rules
        if accepted:
            suppress.apply(result, accepted)
            for entry in result.suppressions:
                if entry["status"] != "used":
                    _say(f"vesquor: warning: {entry['status']} suppression in {entry['source']}: {entry['reason']}")
        # One line per unreadable path on standard error as well, whatever the format, so that a
        # CI log shows it even when the report goes to a file.
        for f in result.files:
            if f.status == reports.ERROR and not (lost and (f.error or "").startswith("not scanned: ")):
                _say(f"vesquor: {f.path}: {f.error}")
        if args.format == "json":
            text: str | Iterable[str] = result.json_pieces()
        elif args.format == "sarif":
            text = result.to_sarif()
        else:
            color = args.color == "always" or (args.color == "auto" and out.isatty() and "NO_COLOR" not in os.environ)
            text = result.to_text(color, only_problems=args.quiet)
        try:
            out.write(text)
        except OSError as e:
            where = _shown(args.output) if args.output else "standard output"
            raise _Failure(f"the report could not be written to {where}: {e.strerror or e}") from None
        if lost is not None:
            raise _Failure(lost)
        return result.exit_code
    finally:
        progress.close()
        out.discard()


def _isatty(stream: IO[str]) -> bool:
    try:
        return stream.isatty()
    except (ValueError, OSError):
        return False


class _Failure(Exception):
    """The scan could not finish or its report could not be written: exit 2 with this line."""


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command; returns its exit code. Whatever happens, the user gets one line and a
    documented code, never a traceback: 4 for a usage error, 2 for a scan that could not finish or
    a report that could not be written (a gate reads 1 as "findings", so a failure must not be 1)."""
    _reserve_standard_fds()
    try:
        return _main(argv)
    except _Failure as e:
        _say(f"vesquor: error: {e}")
        return reports.EXIT_ERROR
    except UsageError as e:
        _say(f"vesquor: error: {e}")
        return reports.EXIT_USAGE
    except KeyboardInterrupt:
        _say("vesquor: interrupted")
        return 130
    except BrokenPipeError:
        _say("vesquor: error: the reader of the report went away (broken pipe)")
        _silence_stdout()
        return reports.EXIT_ERROR
    except SystemExit as e:  # argparse: --help, --version, usage errors
        return e.code if isinstance(e.code, int) else reports.EXIT_USAGE
    except BaseException as e:  # noqa: BLE001 - the last guard: report, never a traceback
        _say(f"vesquor: internal error: {type(e).__name__}: {e}")
        return reports.EXIT_ERROR


def _reserve_standard_fds() -> None:
    """Puts /dev/null on a standard descriptor that was closed when the command started, so that
    no file opened later takes its number: a library that writes to descriptor 2 would otherwise
    write into whatever file holds it (a scanned model, or the report)."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            try:
                opened = os.open(os.devnull, os.O_RDWR)
            except OSError:
                return
            if opened != fd:  # a lower one was free after all; leave things as they are
                os.close(opened)


def _silence_stdout() -> None:
    # The interpreter flushes standard output at exit; a broken pipe there would print a traceback.
    try:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    except (OSError, ValueError, AttributeError):
        pass


def _main(argv: Sequence[str] | None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command == "scan":
        return _scan_command(args)
    if args.command == "validators":
        return _validators_command(sys.stdout)
    parser.print_help(sys.stderr)
    return reports.EXIT_USAGE


if __name__ == "__main__":
    sys.exit(main())
