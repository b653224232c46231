"""Checks that dist/ holds the release and nothing else, every file opened.

    python3 check_dist.py DIST VERSION COMMIT MINOR... [--windows MINOR...]

For each supported CPython MINOR, dist/ must hold the manylinux wheel of
VERSION, for each MINOR after --windows (the versions whose Windows wheels
are built and run here: scripts/windows/stage.sh) its win_amd64 and win32
wheels, and beside them the sdist; nothing else. Each
wheel's name must agree with its WHEEL tags and METADATA version, every
hash and size in its RECORD must hold, its .dist-info/COMMIT (written by the
build, CMakeLists.txt's MOSSGROVE_BUILD_COMMIT) must be COMMIT, and its
package files other than the built module must be COMMIT's own bytes. The
sdist's files must be COMMIT's, and its PKG-INFO of VERSION. Then the
platform checks: check_wheel.py for each Windows wheel, auditwheel show for
each manylinux wheel (AUDITWHEEL names the program). Every problem is
printed with its file, the reason and what to do; the exit status is 1 if
there was any.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import subprocess
import sys
import tarfile
import zipfile
from email.parser import HeaderParser
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[1]
REBUILD = "rebuild dist/ from the release commit with bash scripts/build_wheels.sh"
# The platform part of each wheel's name: auditwheel names the manylinux
# wheel for every manylinux tag it is consistent with, manylinux_2_17_x86_64
# among them; and the oldest glibc the manylinux one may need.
MANYLINUX = r"(manylinux[a-z0-9_]*_x86_64\.)*manylinux_2_17_x86_64(\.manylinux[a-z0-9_]*_x86_64)*"
PLATFORMS = {"manylinux_2_17_x86_64": MANYLINUX, "win_amd64": "win_amd64", "win32": "win32"}
MANYLINUX_GLIBC_MINOR = 17


def expected_files(
    version: str, minors: list[str], windows_minors: list[str]
) -> dict[str, re.Pattern[str]]:
    """The release's files, each named as a pattern of shell's form (the
    wheels of each version, then the sdist), with the expression its name must
    match."""
    escaped = re.escape(version)
    files = {}
    for minor in minors:
        tag = "cp" + minor.replace(".", "")
        for platform, expression in PLATFORMS.items():
            if not platform.startswith("manylinux") and minor not in windows_minors:
                continue
            star = "*" if platform.startswith("manylinux") else ""
            shown = f"mossgrove-{version}-{tag}-{tag}-{star}{platform}{star}.whl"
            files[shown] = re.compile(rf"mossgrove-{escaped}-{tag}-{tag}-{expression}\.whl")
    files[f"mossgrove-{version}.tar.gz"] = re.compile(rf"mossgrove-{escaped}\.tar\.gz")
    return files


def commit_files(commit: str, prefix: str = "") -> dict[str, bytes]:
    """The files of COMMIT (under PREFIX, all where empty), path to bytes."""
    archive = subprocess.run(
        ["git", "archive", "--format=tar", commit, *([prefix] if prefix else [])],
        cwd=REPO_ROOT,
        capture_output=True,
        check=True,
    ).stdout
    files = {}
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        for member in tar.getmembers():
            if member.isfile():
                extracted = tar.extractfile(member)
                assert extracted is not None
                files[member.name] = extracted.read()
    return files


def record_digest(data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"sha256={digest}"


def wheel_problems(path: Path, version: str, commit: str, package: dict[str, bytes]) -> list[str]:
    """What is wrong with the wheel at PATH as a wheel of VERSION built from
    COMMIT, whose package files are PACKAGE; empty when nothing is."""
    if path.stat().st_size == 0:
        return ["is empty (zero bytes)"]
    if not zipfile.is_zipfile(path):
        return ["is not a zip archive, so no wheel"]
    parts = path.name[: -len(".whl")].split("-")
    if len(parts) != 5:
        return ["has no wheel name of the form NAME-VERSION-PYTHON-ABI-PLATFORM.whl"]
    name, named_version, python_tag, abi_tag, platform_tag = parts
    problems = []
    with zipfile.ZipFile(path) as archive:
        # Folders' own entries (auditwheel writes them) hold no file.
        members = {
            info.filename: archive.read(info) for info in archive.infolist() if not info.is_dir()
        }
    folders = sorted({member.split("/")[0] for member in members if ".dist-info/" in member})
    if len(folders) != 1:
        return [f"holds {len(folders)} .dist-info folders ({folders}), not one"]
    dist_info = folders[0]
    missing = [
        f"{dist_info}/{file}"
        for file in ("METADATA", "WHEEL", "RECORD")
        if f"{dist_info}/{file}" not in members
    ]
    if missing:
        return [f"holds no {', '.join(missing)}: it is not the wheel its name says"]
    metadata = HeaderParser().parsestr(members[f"{dist_info}/METADATA"].decode())
    if metadata["Name"] != name or metadata["Version"] != version or named_version != version:
        problems.append(
            f"is named {name} {named_version}, its METADATA says {metadata['Name']} "
            f"{metadata['Version']}, the release is {version}"
        )
    wheel = HeaderParser().parsestr(members[f"{dist_info}/WHEEL"].decode())
    tags = sorted(wheel.get_all("Tag") or [])
    named_tags = sorted(
        f"{python}-{abi}-{platform}"
        for python in python_tag.split(".")
        for abi in abi_tag.split(".")
        for platform in platform_tag.split(".")
    )
    if tags != named_tags:
        problems.append(f"is named for {named_tags}, its WHEEL's tags are {tags}")
    problems += record_problems(members, f"{dist_info}/RECORD")
    recorded = members.get(f"{dist_info}/COMMIT", b"").decode().strip()
    if recorded != commit:
        problems.append(
            f"was built from {recorded or 'no recorded commit'}, not the release commit {commit}"
        )
    built = re.compile(r"mossgrove/pyxll\.[^/]+\.(so|pyd)$")
    for member, data in sorted(members.items()):
        if member.startswith("mossgrove/") and not built.match(member):
            if member not in package:
                problems.append(f"holds {member}, which the release commit has not")
            elif package[member] != data:
                problems.append(f"holds {member} unlike the release commit's")
    return problems


def record_problems(members: dict[str, bytes], record_name: str) -> list[str]:
    """Where the wheel's RECORD and its files disagree."""
    problems = []
    listed = set()
    for line in members[record_name].decode().splitlines():
        if not line.strip():
            continue
        member, digest, size = line.rsplit(",", 2)
        listed.add(member)
        if member == record_name:
            continue
        if member not in members:
            problems.append(f"lacks {member}, which its RECORD lists")
        elif digest != record_digest(members[member]) or size != str(len(members[member])):
            problems.append(f"holds {member} with another hash or size than its RECORD's")
    unlisted = sorted(set(members) - listed - {record_name})
    if unlisted:
        problems.append(f"holds {unlisted}, which its RECORD does not list")
    return problems


def sdist_problems(path: Path, version: str, tree: dict[str, bytes]) -> list[str]:
    """What is wrong with the sdist at PATH as VERSION's, made from the tree TREE."""
    if path.stat().st_size == 0:
        return ["is empty (zero bytes)"]
    if not tarfile.is_tarfile(path):
        return ["is not a tar archive, so no sdist"]
    top = f"mossgrove-{version}/"
    problems = []
    files = {}
    with tarfile.open(path) as tar:
        for member in tar.getmembers():
            if not member.name.startswith(top):
                return [f"holds {member.name}, outside {top}"]
            extracted = tar.extractfile(member) if member.isfile() else None
            if extracted is not None:
                files[member.name[len(top) :]] = extracted.read()
    info = HeaderParser().parsestr(files.pop("PKG-INFO", b"").decode())
    if info["Name"] != "mossgrove" or info["Version"] != version:
        problems.append(f"has the PKG-INFO of {info['Name']} {info['Version']}, not {version}")
    for needed in ("pyproject.toml", "CMakeLists.txt", "mossgrove/__init__.py"):
        if needed not in files:
            problems.append(f"lacks {needed}: it cannot build")
    for name, data in sorted(files.items()):
        if name not in tree:
            problems.append(f"holds {name}, which the release commit has not")
        elif tree[name] != data:
            problems.append(f"holds {name} unlike the release commit's")
    return problems


def glibc_minor_shown(shown: str) -> int | None:
    found = re.search(
        r'consistent with the following platform tag: "manylinux_2_(\d+)_x86_64"', shown
    )
    return int(found.group(1)) if found else None


def platform_problems(path: Path) -> list[str]:
    """The platform's own checks of the wheel: check_wheel.py's for Windows,
    auditwheel show's for manylinux."""
    if path.name.endswith(("-win_amd64.whl", "-win32.whl")):
        command = [sys.executable, str(REPO_ROOT / "scripts" / "windows" / "check_wheel.py")]
    else:
        command = [os.environ.get("AUDITWHEEL", "auditwheel"), "show"]
    done = subprocess.run([*command, str(path)], capture_output=True, text=True, check=False)
    output = (done.stdout + done.stderr).strip()
    if done.returncode != 0:
        return [f"fails {Path(command[-1]).name}: {output.splitlines()[-1] if output else ''}"]
    if "manylinux" in path.name:
        minor = glibc_minor_shown(done.stdout)
        if minor is None or minor > MANYLINUX_GLIBC_MINOR:
            return [
                f"is not consistent with manylinux_2_{MANYLINUX_GLIBC_MINOR} by auditwheel show"
            ]
    return []


def main() -> None:
    dist, version, commit, listed = Path(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
    minors, _, windows_minors = (" ".join(listed) + " ").partition(" --windows ")
    expected = expected_files(version, minors.split(), windows_minors.split())
    present = sorted(path.name for path in dist.iterdir()) if dist.is_dir() else []
    problems = []
    found_files = []
    for shown, expression in expected.items():
        matching = [name for name in present if expression.fullmatch(name)]
        if not matching:
            problems.append(f"{dist}/{shown}: missing: {REBUILD}")
        elif len(matching) > 1:
            problems.append(f"{dist}/{shown}: {len(matching)} files ({matching}): {REBUILD}")
        found_files += matching
    problems += [
        f"{dist}/{name}: not a file of the release {version}: remove it (dist/ holds "
        "only what is deployed)"
        for name in present
        if name not in found_files
    ]
    tree = commit_files(commit)
    package = {name: data for name, data in tree.items() if name.startswith("mossgrove/")}
    for name in found_files:
        path = dist / name
        if name.endswith(".tar.gz"):
            found = sdist_problems(path, version, tree)
        else:
            found = wheel_problems(path, version, commit, package)
            found = found or platform_problems(path)
        problems += [f"{path}: {problem}: {REBUILD}" for problem in found]
        if not found:
            print(f"{path}: as it must be")
    if problems:
        print("\n".join(problems), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
