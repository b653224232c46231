"""The project's own scripts: a failing step stops them, and they name it."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from support import REPO_ROOT, run_program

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
