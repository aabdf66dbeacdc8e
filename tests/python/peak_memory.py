"""`vesquor` run in a fresh process that reports its own peak memory: the kernel's high-water mark
(VmHWM), read as the command exits. The rusage of a child starts at its parent's size at the fork,
which in a long test session is the size of pytest, not of the scan."""

import os
import subprocess
import sys
import time

# AddressSanitizer keeps freed memory in quarantine: a peak measured under it is its own.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

RUN_AND_REPORT_PEAK = (
    "import atexit, sys\n"
    "from vesquor.cli import main\n"
    "report_to = sys.argv[1]\n"
    "def peak():\n"
    "    line = next(l for l in open('/proc/self/status') if l.startswith('VmHWM:'))\n"
    "    open(report_to, 'w').write(line.split()[1])\n"
    "atexit.register(peak)\n"
    "sys.exit(main(sys.argv[2:]))\n"
)


def run_reporting_peak(peak_file, args, stdout, stderr, timeout=None):
    """Runs `vesquor *args` with its output to the open files `stdout` and `stderr`; returns the
    finished process and the seconds it took. Once it has exited, peak_bytes(peak_file) is its peak."""
    started = time.perf_counter()
    process = subprocess.run([sys.executable, "-c", RUN_AND_REPORT_PEAK, str(peak_file), *map(str, args)],
                             stdout=stdout, stderr=stderr, timeout=timeout)
    return process, time.perf_counter() - started


def peak_bytes(peak_file):
    return int(peak_file.read_text()) * 1024
