"""Gathers real executables of every family into a cache outside the repository and writes the list
that the C++ test ExecutableHeaders.SampleBinariesListed reads:

    .venv/bin/python scripts/executable_samples.py          # prints the list's path
    VESQUOR_EXECUTABLE_SAMPLES=$(.venv/bin/python scripts/executable_samples.py) build/cpp/core_tests

Windows launchers come from the pip and setuptools this interpreter has; a thin arm64 Mach-O and a
universal binary from the C extension of a small package's macOS wheels (fetched with pip into the
cache once); ELF binaries, a shell script and a Java class file from this system when present.
Each line is "path<TAB>expected description prefix", or "path<TAB>not: piece of the reason".
"""

from __future__ import annotations

import importlib.util
import os
import subprocess
import sys
import zipfile
from pathlib import Path

CACHE = Path(os.environ.get("VESQUOR_SAMPLE_CACHE", Path.home() / ".cache" / "vesquor" / "executable-samples"))

# (platform tag, what its C extension is): markupsafe ships one small extension in every wheel.
MAC_WHEELS = [
    ("macosx_11_0_arm64", "Mach-O 64-bit arm64 bundle"),
    ("macosx_10_9_universal2", "Mach-O universal binary with 2 architectures"),
]

SYSTEM_FILES = [
    ("/bin/ls", "ELF 64-bit LSB "),
    ("/usr/lib/x86_64-linux-gnu/libc.so.6", "ELF 64-bit LSB x86-64 shared object"),
    ("/usr/bin/ldd", "shell script (#!/bin/bash)"),
    ("/usr/share/gettext/javaversion.class", "not: Java class file"),
]


def windows_launchers() -> list[tuple[str, str]]:
    out = []
    # Found, not imported: importing setuptools replaces distutils in this process.
    for name, sub in (("pip", ("_vendor", "distlib")), ("setuptools", ())):
        spec = importlib.util.find_spec(name)
        if spec is None or spec.origin is None:
            continue
        for exe in sorted(Path(spec.origin).parent.joinpath(*sub).glob("*.exe")):
            out.append((str(exe), "PE32"))
    return out


def mac_extension(platform: str) -> Path | None:
    folder = CACHE / platform
    found = sorted(folder.rglob("*.so"))
    if found:
        return found[0]
    folder.mkdir(parents=True, exist_ok=True)
    subprocess.run(
        [sys.executable, "-m", "pip", "download", "--quiet", "--no-deps", "--only-binary=:all:",
         "--platform", platform, "--python-version", "3.11", "markupsafe", "-d", str(folder)],
        check=True,
    )
    for wheel in folder.glob("*.whl"):
        with zipfile.ZipFile(wheel) as archive:
            for name in archive.namelist():
                if name.endswith(".so"):
                    archive.extract(name, folder)
    found = sorted(folder.rglob("*.so"))
    return found[0] if found else None


def main() -> None:
    rows = windows_launchers()
    for platform, expected in MAC_WHEELS:
        path = mac_extension(platform)
        if path is not None:
            rows.append((str(path), expected))
    rows += [(path, expected) for path, expected in SYSTEM_FILES if os.path.exists(path)]
    CACHE.mkdir(parents=True, exist_ok=True)
    listing = CACHE / "list.tsv"
    listing.write_text("".join(f"{path}\t{expected}\n" for path, expected in rows))
    print(listing)


if __name__ == "__main__":
    main()
