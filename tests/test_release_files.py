"""The release check's reading of dist/ (scripts/check_dist.py): every file
opened, and a file that is not the release's named with the reason."""

from __future__ import annotations

import base64
import hashlib
import importlib.util
import io
import subprocess
import sys
import tarfile
import zipfile
from collections.abc import Callable
from pathlib import Path
from types import ModuleType

import pytest

from harness.processes import REPO_ROOT

needs_git_checkout = pytest.mark.skipif(
    not (REPO_ROOT / ".git").exists() or not sys.platform.startswith("linux"),
    reason="the release check reads the release commit from a git checkout on Linux",
)


def load_check_dist() -> ModuleType:
    path = REPO_ROOT / "scripts" / "check_dist.py"
    spec = importlib.util.spec_from_file_location("check_dist", path)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


check_dist = load_check_dist()

VERSION = "1.2.3"
COMMIT = "1" * 40
PACKAGE = {"mossgrove/__init__.py": b'"""mossgrove"""\n', "mossgrove/ribbon/ribbon.xml": b"<x/>\n"}
NAME = f"mossgrove-{VERSION}-cp312-cp312-win_amd64.whl"


def digest(data: bytes) -> str:
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def make_wheel(
    path: Path,
    *,
    version: str = VERSION,
    tag: str = "cp312-cp312-win_amd64",
    commit: str | None = COMMIT,
    package: dict[str, bytes] = PACKAGE,
    after_record: dict[str, bytes] | None = None,
) -> Path:
    """A wheel as the builds make one; after_record: files put in after RECORD
    was written, over the listed ones or beside them."""
    info = f"mossgrove-{version}.dist-info"
    files = {
        **package,
        "mossgrove/pyxll.cp312-win_amd64.pyd": b"MZ built",
        f"{info}/METADATA": f"Metadata-Version: 2.4\nName: mossgrove\nVersion: {version}\n".encode(),
        f"{info}/WHEEL": f"Wheel-Version: 1.0\nRoot-Is-Purelib: false\nTag: {tag}\n".encode(),
    }
    if commit is not None:
        files[f"{info}/COMMIT"] = f"{commit}\n".encode()
    record = "".join(f"{name},{digest(data)},{len(data)}\n" for name, data in files.items())
    files[f"{info}/RECORD"] = (record + f"{info}/RECORD,,\n").encode()
    files.update(after_record or {})
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in files.items():
            archive.writestr(name, data)
    return path


def write_bytes(data: bytes) -> Callable[[Path], Path]:
    def write(path: Path) -> Path:
        path.write_bytes(data)
        return path

    return write


@pytest.mark.parametrize(
    ("make", "reason"),
    [
        pytest.param(write_bytes(b""), "is empty (zero bytes)", id="zero-bytes"),
        pytest.param(write_bytes(b"<html>"), "is not a zip archive", id="not-a-zip"),
        pytest.param(
            lambda path: make_wheel(path, version="1.2.2"),
            "its METADATA says mossgrove 1.2.2, the release is 1.2.3",
            id="other-version-inside",
        ),
        pytest.param(
            lambda path: make_wheel(path, tag="cp313-cp313-win_amd64"),
            "its WHEEL's tags are ['cp313-cp313-win_amd64']",
            id="misnamed",
        ),
        pytest.param(
            lambda path: make_wheel(path, commit="2" * 40),
            f"was built from {'2' * 40}, not the release commit {COMMIT}",
            id="another-commit",
        ),
        pytest.param(
            lambda path: make_wheel(path, commit=None),
            "was built from no recorded commit",
            id="no-commit-recorded",
        ),
        pytest.param(
            lambda path: make_wheel(
                path, after_record={"mossgrove/pyxll.cp312-win_amd64.pyd": b"MZ patched"}
            ),
            "holds mossgrove/pyxll.cp312-win_amd64.pyd with another hash or size than its RECORD's",
            id="record-broken",
        ),
        pytest.param(
            lambda path: make_wheel(path, after_record={"mossgrove/extra.py": b""}),
            "holds ['mossgrove/extra.py'], which its RECORD does not list",
            id="unlisted-file",
        ),
        pytest.param(
            lambda path: make_wheel(
                path, package={**PACKAGE, "mossgrove/__init__.py": b"# an older one\n"}
            ),
            "holds mossgrove/__init__.py unlike the release commit's",
            id="stale-package-file",
        ),
    ],
)
def test_a_wheel_that_is_not_the_releases_is_named_with_its_reason(
    tmp_path: Path, make: Callable[[Path], Path], reason: str
) -> None:
    wheel = make(tmp_path / NAME)
    problems = check_dist.wheel_problems(wheel, VERSION, COMMIT, PACKAGE)
    assert any(reason in problem for problem in problems), problems


def test_a_sound_wheel_passes_the_checks_of_its_files(tmp_path: Path) -> None:
    wheel = make_wheel(tmp_path / NAME)
    assert check_dist.wheel_problems(wheel, VERSION, COMMIT, PACKAGE) == []


def make_sdist(path: Path, files: dict[str, bytes]) -> Path:
    with tarfile.open(path, "w:gz") as tar:
        for name, data in files.items():
            member = tarfile.TarInfo(f"mossgrove-{VERSION}/{name}")
            member.size = len(data)
            tar.addfile(member, io.BytesIO(data))
    return path


TREE = {"pyproject.toml": b"[project]\n", "CMakeLists.txt": b"project(x)\n", **PACKAGE}
PKG_INFO = f"Metadata-Version: 2.4\nName: mossgrove\nVersion: {VERSION}\n".encode()


@pytest.mark.parametrize(
    ("files", "reason"),
    [
        pytest.param({**TREE, "PKG-INFO": PKG_INFO}, None, id="sound"),
        pytest.param(
            {**TREE, "PKG-INFO": PKG_INFO.replace(b"1.2.3", b"1.2.2")},
            "has the PKG-INFO of mossgrove 1.2.2, not 1.2.3",
            id="other-version",
        ),
        pytest.param(
            {**TREE, "PKG-INFO": PKG_INFO, "pyproject.toml": b"[project] # edited\n"},
            "holds pyproject.toml unlike the release commit's",
            id="changed-file",
        ),
        pytest.param(
            {**TREE, "PKG-INFO": PKG_INFO, "notes.txt": b"x"},
            "holds notes.txt, which the release commit has not",
            id="untracked-file",
        ),
        pytest.param(
            {"PKG-INFO": PKG_INFO, "pyproject.toml": TREE["pyproject.toml"]},
            "lacks CMakeLists.txt: it cannot build",
            id="incomplete",
        ),
    ],
)
def test_the_sdist_must_be_the_release_commits_files(
    tmp_path: Path, files: dict[str, bytes], reason: str | None
) -> None:
    sdist = make_sdist(tmp_path / f"mossgrove-{VERSION}.tar.gz", files)
    problems = check_dist.sdist_problems(sdist, VERSION, TREE)
    if reason is None:
        assert problems == []
    else:
        assert any(reason in problem for problem in problems), problems


@pytest.mark.parametrize(
    ("name", "expected"),
    [
        pytest.param(
            "mossgrove-1.2.3-cp311-cp311-manylinux_2_17_x86_64.manylinux2014_x86_64.whl",
            "mossgrove-1.2.3-cp311-cp311-*manylinux_2_17_x86_64*.whl",
            id="manylinux-with-its-alias",
        ),
        pytest.param(
            "mossgrove-1.2.3-cp311-cp311-manylinux1_x86_64.manylinux2014_x86_64"
            ".manylinux_2_17_x86_64.manylinux_2_5_x86_64.whl",
            "mossgrove-1.2.3-cp311-cp311-*manylinux_2_17_x86_64*.whl",
            id="manylinux-with-older-tags",
        ),
        pytest.param(
            "mossgrove-1.2.3-cp312-cp312-win32.whl",
            "mossgrove-1.2.3-cp312-cp312-win32.whl",
            id="win32",
        ),
        pytest.param("mossgrove-1.2.3.tar.gz", "mossgrove-1.2.3.tar.gz", id="sdist"),
        pytest.param("mossgrove-1.2.3-cp311-cp311-linux_x86_64.whl", None, id="linux-build"),
        pytest.param("mossgrove-1.2.3-cp310-cp310-win32.whl", None, id="unsupported-version"),
        pytest.param("mossgrove-1.2.2-cp312-cp312-win32.whl", None, id="older-release"),
        pytest.param(
            "mossgrove-1.2.3-cp311-cp311-manylinux_2_28_x86_64.whl", None, id="newer-glibc"
        ),
    ],
)
def test_each_file_of_the_release_is_known_by_its_name(name: str, expected: str | None) -> None:
    files = check_dist.expected_files(VERSION, ["3.11", "3.12"], ["3.11", "3.12"])
    assert len(files) == 2 * 3 + 1
    matched = [shown for shown, expression in files.items() if expression.fullmatch(name)]
    assert matched == ([expected] if expected else [])


def test_a_version_not_built_for_windows_here_has_its_manylinux_wheel_alone() -> None:
    files = check_dist.expected_files(VERSION, ["3.11", "3.14"], ["3.11"])
    assert sorted(files) == sorted(
        [
            f"mossgrove-{VERSION}-cp311-cp311-*manylinux_2_17_x86_64*.whl",
            f"mossgrove-{VERSION}-cp311-cp311-win_amd64.whl",
            f"mossgrove-{VERSION}-cp311-cp311-win32.whl",
            f"mossgrove-{VERSION}-cp314-cp314-*manylinux_2_17_x86_64*.whl",
            f"mossgrove-{VERSION}.tar.gz",
        ]
    )
    stray = f"mossgrove-{VERSION}-cp314-cp314-win_amd64.whl"
    assert not any(expression.fullmatch(stray) for expression in files.values())


@needs_git_checkout
def test_a_stray_missing_or_empty_file_in_dist_fails_naming_each(tmp_path: Path) -> None:
    """A folder with one stray file and one empty wheel of the release: each
    named, with what to do, and every missing file too."""
    dist = tmp_path / "dist"
    dist.mkdir()
    (dist / "notes.txt").write_text("x")
    (dist / f"mossgrove-{VERSION}-cp311-cp311-win32.whl").write_bytes(b"")
    commit = subprocess.run(
        ["git", "rev-parse", "HEAD"], cwd=REPO_ROOT, capture_output=True, text=True, check=True
    ).stdout.strip()
    done = subprocess.run(
        [sys.executable, str(REPO_ROOT / "scripts" / "check_dist.py"), str(dist), VERSION]
        + [commit, "3.11", "--windows", "3.11"],
        capture_output=True,
        text=True,
        check=False,
    )
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    stray = f"{dist}/notes.txt: not a file of the release {VERSION}: remove it"
    assert any(line.startswith(stray) for line in lines), lines
    empty = f"{dist}/mossgrove-{VERSION}-cp311-cp311-win32.whl: is empty (zero bytes): rebuild"
    assert any(line.startswith(empty) for line in lines), lines
    missing = [line for line in lines if ": missing: rebuild dist/" in line]
    assert len(missing) == 3, lines
    assert f"{dist}/mossgrove-{VERSION}-cp311-cp311-*manylinux_2_17_x86_64*.whl: missing" in (
        "\n".join(missing)
    )
