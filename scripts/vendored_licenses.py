"""Adds the copyright and license notice of every library `auditwheel repair` copied into a wheel.

Hyperscan (BSD), oneTBB (Apache-2.0) and utf8proc (MIT) all ask that a binary copy carries their
notice. auditwheel records where each copied library came from in the wheel's SBOM
(<name>.dist-info/sboms/auditwheel.cdx.json) as a Debian package, pkg:deb/debian/libhyperscan5@...,
and Debian keeps each package's notice in /usr/share/doc/<package>/copyright. This copies those
files into <name>.dist-info/licenses/vendored/<package>/copyright and rewrites RECORD, in place.

    python scripts/vendored_licenses.py dist/vesquor-0.1.0-cp311-abi3-manylinux_2_34_x86_64.whl

Fails when a copied library is not from a Debian package or its notice is missing: such a wheel
must not be handed out.
"""

from __future__ import annotations

import base64
import hashlib
import json
import os
import sys
import zipfile
from pathlib import Path

DEBIAN_DOC = Path("/usr/share/doc")


def record_line(path: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def vendored_packages(wheel: zipfile.ZipFile, dist_info: str) -> list[str]:
    """The Debian packages the SBOM names, or an exit when a copied library came from elsewhere."""
    sbom = json.loads(wheel.read(f"{dist_info}/sboms/auditwheel.cdx.json"))
    packages = []
    for component in sbom.get("components", []):
        purl = component.get("purl", "")
        if purl.startswith("pkg:pypi/"):
            continue  # the wheel itself
        if not purl.startswith("pkg:deb/"):
            sys.exit(f"vendored_licenses: {component.get('name')} ({purl}) is not from a Debian package")
        packages.append(component["name"])
    return packages


def main(path: str) -> None:
    wheel_path = Path(path)
    with zipfile.ZipFile(wheel_path) as wheel:
        dist_info = next(n.split("/")[0] for n in wheel.namelist() if n.split("/")[0].endswith(".dist-info"))
        added = {}
        for package in vendored_packages(wheel, dist_info):
            notice = DEBIAN_DOC / package / "copyright"
            if not notice.is_file():
                sys.exit(f"vendored_licenses: no notice for {package} at {notice}")
            added[f"{dist_info}/licenses/vendored/{package}/copyright"] = notice.read_bytes()

        record_name = f"{dist_info}/RECORD"
        record = [line for line in wheel.read(record_name).decode().splitlines() if line]
        # Run twice, the second run replaces what the first added instead of adding it again.
        record = [line for line in record if line.split(",")[0] not in added and line.split(",")[0] != record_name]
        record += [record_line(name, data) for name, data in added.items()]
        record.append(f"{record_name},,")

        rewritten = wheel_path.with_name(wheel_path.name + ".tmp")
        with zipfile.ZipFile(rewritten, "w", compression=zipfile.ZIP_DEFLATED) as out:
            for info in wheel.infolist():
                if info.filename not in added and info.filename != record_name:
                    out.writestr(info, wheel.read(info))
            for name, data in added.items():
                out.writestr(zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0)), data, zipfile.ZIP_DEFLATED)
            out.writestr(zipfile.ZipInfo(record_name, date_time=(1980, 1, 1, 0, 0, 0)), "\n".join(record) + "\n",
                         zipfile.ZIP_DEFLATED)  # fmt: skip
    os.replace(rewritten, wheel_path)
    print(f"vendored_licenses: {', '.join(sorted(added)) or 'nothing vendored'}", file=sys.stderr)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: vendored_licenses.py WHEEL")
    main(sys.argv[1])
