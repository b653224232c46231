"""The project's own scripts: a failing step stops them, and they name it."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from harness.processes import REPO_ROOT, Completed, run_program

CONSTRAINTS = REPO_ROOT / "constraints.txt"

needs_bash_on_linux = pytest.mark.skipif(
    shutil.which("bash") is None or not sys.platform.startswith("linux"),
    reason="the scripts are bash scripts for Linux",
)


def pip_reaching_only(index: Path, wheels: Path) -> dict[str, str]:
    """pip's settings that reach only the index and the folder of wheels given:
    none of pip's configuration files (which name this machine's indexes) is read."""
    return {
        "PIP_CONFIG_FILE": os.devnull,
        "PIP_INDEX_URL": index.as_uri(),
        "PIP_FIND_LINKS": str(wheels),
    }


def build_tools_only(folder: Path) -> None:
    """A folder of wheels holding pip and the build tools at their pinned
    versions, and none of the test tools."""
    subprocess.run(
        [
            *(sys.executable, "-m", "pip", "--disable-pip-version-check", "download"),
            *("--quiet", "--dest", str(folder), "--constraint", str(CONSTRAINTS)),
            *("pip", "scikit-build-core", "cmake", "ninja"),
        ],
        check=True,
        capture_output=True,
        timeout=600,
    )
    assert not list(folder.glob("pytest-*")), sorted(path.name for path in folder.iterdir())


@needs_bash_on_linux
@pytest.mark.parametrize(
    ("index_holds", "failing_step"),
    [
        pytest.param("nothing", "installing pip at its pinned version", id="unreachable-index"),
        pytest.param(
            "the build tools only",
            "installing mossgrove and the test tools",
            id="no-test-tools",
        ),
    ],
)
def test_a_failing_install_stops_the_test_environment_naming_its_step(
    tmp_path: Path, index_holds: str, failing_step: str
) -> None:
    empty_index = tmp_path / "empty-index"
    empty_index.mkdir()
    wheels = tmp_path / "wheels"
    wheels.mkdir()
    if index_holds == "the build tools only":
        build_tools_only(wheels)
    venv = tmp_path / "venv"
    done = run_program(
        ["bash", str(REPO_ROOT / "scripts" / "make_test_venv.sh"), sys.executable, str(venv)],
        cwd=tmp_path,
        env=pip_reaching_only(empty_index, wheels),
        timeout=900,
    )
    output = f"{done.stdout}\n{done.stderr}"
    assert done.returncode != 0, output
    assert f"==> make_test_venv: FAILED (exit {done.returncode}) in step: {failing_step}" in (
        done.stderr
    ), output
    assert "is ready" not in done.stdout, output
    # The install that failed is the one the step names: the test tools never arrived.
    assert not (venv / "bin" / "pytest").exists()


# Fakes of dpkg and apt for a machine that has python3.11 with its venv and
# libpython3.11-stdlib at one version, gdb from another source, and the
# configuration files of a removed python3.11-doc.
FAKE_DPKG_QUERY = r"""#!/bin/sh
case "$2" in
*Status-Abbrev*)
    printf '%s\n' 'ii |python3.11|python3.11' 'ii |python3.11|python3.11-venv' \
        'ii |python3.11|libpython3.11-stdlib:amd64' 'ii |gdb|gdb' 'rc |python3.11|python3.11-doc' ;;
*)
    case "$3" in
    python3.11|python3.11-venv|libpython3.11-stdlib|gdb) printf 'install ok installed' ;;
    *) exit 1 ;;
    esac ;;
esac
"""
FAKE_APT_CACHE = r"""#!/bin/sh
package=$3
echo "Package: ${package%/*}"
case "$package" in python3.11-dbg*) echo "Source: python3.11 (3.11.2-6)" ;; esac
"""
FAKE_APT_GET = r"""#!/bin/sh
echo "$*" >> "$APT_GET_LOG"
[ "$1" != install ] || [ -z "${APT_GET_FAILS:-}" ] || exit 100
"""


def fake_apt_machine(folder: Path) -> dict[str, str]:
    """The environment of a shell whose dpkg-query, apt-cache and apt-get are
    the fakes above; apt-get writes its arguments to APT_GET_LOG."""
    bin_folder = folder / "bin"
    bin_folder.mkdir()
    for name, text in [
        ("dpkg-query", FAKE_DPKG_QUERY),
        ("apt-cache", FAKE_APT_CACHE),
        ("apt-get", FAKE_APT_GET),
    ]:
        (bin_folder / name).write_text(text)
        (bin_folder / name).chmod(0o755)
    return {
        "PATH": f"{bin_folder}{os.pathsep}{os.environ['PATH']}",
        "APT_GET_LOG": str(folder / "apt-get.log"),
    }


def run_with_common_helpers(folder: Path, commands: str, env: dict[str, str]) -> Completed:
    script = folder / "install.sh"
    script.write_text(f'set -euo pipefail\n. "{REPO_ROOT / "scripts" / "common.sh"}"\n{commands}\n')
    return run_program(["bash", str(script)], cwd=folder, env=env, timeout=60)


@needs_bash_on_linux
def test_an_apt_install_upgrades_the_installed_siblings_and_never_removes(
    tmp_path: Path,
) -> None:
    env = fake_apt_machine(tmp_path)
    done = run_with_common_helpers(
        tmp_path,
        "apt_install python3.11-dbg gdb\npackages_with_siblings /bookworm python3.11-dbg\n"
        'echo "suite request: ${request[*]}"',
        env,
    )
    assert done.returncode == 0, done.stderr
    calls = Path(env["APT_GET_LOG"]).read_text().splitlines()
    # gdb is installed: only python3.11-dbg is asked for, with the packages
    # of its source that the machine has, so that apt upgrades them with it.
    assert calls == [
        "update -qq",
        "install -y -qq --no-remove python3.11-dbg python3.11 python3.11-venv "
        "libpython3.11-stdlib:amd64",
    ]
    assert (
        "suite request: python3.11-dbg/bookworm python3.11/bookworm python3.11-venv/bookworm "
        "libpython3.11-stdlib:amd64/bookworm"
    ) in done.stdout


@needs_bash_on_linux
def test_a_refused_apt_install_stops_the_script_naming_its_step(tmp_path: Path) -> None:
    env = fake_apt_machine(tmp_path) | {"APT_GET_FAILS": "1"}
    done = run_with_common_helpers(tmp_path, "apt_install python3.11-dbg\necho went on", env)
    assert done.returncode == 100, done.stdout
    assert "FAILED (exit 100) in step: installing python3.11-dbg with apt" in done.stderr
    assert "went on" not in done.stdout


@pytest.mark.skipif(
    not sys.platform.startswith("linux"), reason="the Windows cross builds are configured on Linux"
)
@pytest.mark.parametrize("preset", ["windows-x86_64", "windows-i686"])
def test_a_windows_preset_without_its_interpreter_fails_at_once_naming_it(
    tmp_path: Path, preset: str
) -> None:
    cmake = shutil.which("cmake", path=str(Path(sys.executable).parent))
    if cmake is None:
        pytest.skip("no cmake beside the test environment's interpreter")
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    environment.pop("MOSSGROVE_WINDOWS_PYTHON", None)
    done = subprocess.run(
        [cmake, "--preset", preset, "-B", str(tmp_path / "build")],
        cwd=REPO_ROOT,
        env=environment,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode != 0
    assert "No Windows interpreter named for this cross build" in done.stderr, done.stderr
    assert "MOSSGROVE_WINDOWS_PYTHON" in done.stderr
    # Stopped before any compiler was looked for.
    assert "Check for working CXX compiler" not in done.stdout


def release_checkout(folder: Path, changelog: str) -> None:
    """A git checkout holding the release check, its helpers, a pyproject.toml
    of version 1.2.3 and the given CHANGELOG.md, all committed."""
    (folder / "scripts").mkdir()
    for script in ("check_release.sh", "common.sh"):
        shutil.copy(REPO_ROOT / "scripts" / script, folder / "scripts" / script)
    (folder / "constraints.txt").write_text("")
    (folder / "pyproject.toml").write_text('[project]\nname = "mossgrove"\nversion = "1.2.3"\n')
    (folder / "CHANGELOG.md").write_text(changelog)
    for command in (
        ["git", "init", "-q"],
        ["git", "add", "-A"],
        ["git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "release"],
    ):
        subprocess.run(command, cwd=folder, check=True, capture_output=True)


RELEASED = "# Changelog\n\n## 1.2.3 (2026-12-19)\n\n- A change.\n"


@needs_bash_on_linux
@pytest.mark.parametrize(
    ("changelog", "after_commit", "failing_step", "reason"),
    [
        pytest.param(
            "# Changelog\n\n## Unreleased (1.2.3)\n\n- A change.\n",
            [],
            "checking CHANGELOG.md's section for 1.2.3",
            "no section '## 1.2.3 (YYYY-MM-DD)'",
            id="unreleased-changelog",
        ),
        pytest.param(
            RELEASED + "\n## Unreleased\n",
            [],
            "checking CHANGELOG.md's section for 1.2.3",
            "still has an Unreleased section",
            id="unreleased-section-left",
        ),
        pytest.param(
            RELEASED,
            [["git", "tag", "v1.2.3"]],
            "reading the version from pyproject.toml",
            "the tag v1.2.3 exists already",
            id="tagged-already",
        ),
        pytest.param(
            RELEASED,
            [["touch", "stray.txt"]],
            "checking that the work tree is clean",
            "?? stray.txt",
            id="untracked-file",
        ),
    ],
)
def test_the_release_check_stops_at_the_precondition_that_fails(
    tmp_path: Path, changelog: str, after_commit: list[list[str]], failing_step: str, reason: str
) -> None:
    release_checkout(tmp_path, changelog)
    for command in after_commit:
        subprocess.run(command, cwd=tmp_path, check=True, capture_output=True)
    done = run_program(["bash", "scripts/check_release.sh"], cwd=tmp_path, timeout=60)
    assert done.returncode != 0
    assert reason in done.stderr, done.stderr
    assert f"FAILED (exit 1) in step: {failing_step}" in done.stderr
    assert "build_wheels" not in done.stdout
