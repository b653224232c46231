"""Fresh interpreters and programs for the tests, and the installed package they find."""

from __future__ import annotations

import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest

from harness.facts import REPO_ROOT, SOURCE_PATH, TESTS_DIR

__all__ = ["REPO_ROOT", "SOURCE_PATH", "TESTS_DIR"]

# Facilities that some interpreters lack: the tests that need one are skipped there.
needs_fork = pytest.mark.skipif(
    not hasattr(os, "fork"),
    reason="this system has no fork(): each allocation-failure trial runs in a forked child",
)
needs_venv = pytest.mark.skipif(
    importlib.util.find_spec("venv") is None,
    reason="this interpreter has no venv module (the embeddable Windows CPython ships none): "
    "the test installs into a fresh virtual environment",
)
needs_module_build = pytest.mark.skipif(
    sys.platform == "win32" and shutil.which("cl") is None,
    reason="no MSVC here to build the module for this Windows interpreter (the Windows stage "
    "cross-builds the wheel on Linux and only tests it under Wine)",
)
# The embeddable Windows CPython takes sys.path from its ._pth file alone: the
# working directory and PYTHONPATH never reach it.
PATH_FIXED_BY_PTH_FILE = any(Path(sys.executable).parent.glob("*._pth"))


@dataclass
class Completed:
    returncode: int
    stdout: str
    stderr: str

    def json(self) -> object:
        """The last line of stdout, parsed as JSON (scripts print their findings that way)."""
        lines = self.stdout.strip().splitlines()
        assert lines, f"no output; stderr:\n{self.stderr}"
        return json.loads(lines[-1])


def run_python(
    code: str,
    *,
    env: dict[str, str] | None = None,
    args: tuple[str, ...] = (),
    timeout: float = 120,
    check: bool = True,
    interpreter: str | None = None,
) -> Completed:
    """Runs code in a fresh interpreter (this one's, or the interpreter given),
    away from the repository's own package folder.

    The child starts in an empty temporary directory with -P, so neither the
    working directory nor the repository shadows the installed package.
    """
    child_env = dict(os.environ)
    child_env.pop("PYTHONPATH", None)
    if env:
        child_env.update(env)
    with tempfile.TemporaryDirectory() as cwd:
        proc = subprocess.run(
            [interpreter or sys.executable, "-P", *args, "-c", textwrap.dedent(code)],
            cwd=cwd,
            env=child_env,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
    done = Completed(proc.returncode, proc.stdout, proc.stderr)
    if check and done.returncode != 0:
        raise AssertionError(
            f"child exited {done.returncode}\n--- stdout\n{done.stdout}\n--- stderr\n{done.stderr}"
        )
    return done


def installed_module_file() -> Path:
    """The path of the built module that a fresh interpreter imports."""
    done = run_python("import mossgrove.pyxll as m; print(m.__file__)")
    return Path(done.stdout.strip())


def environment_value_or_skip(variable: str, skip_reason: str) -> str:
    """The value of an environment variable that a stage sets for these tests,
    or a skip with the reason when the variable is unset or empty."""
    value = os.environ.get(variable)
    if not value:
        pytest.skip(skip_reason)
    return value


# Code that scripts run in a child can prepend: module_entries (of
# harness.facts, from the tests' folder) and emit, which prints a value as
# JSON.
ENTRY_HELPERS = f"""
import json, sys
sys.path.insert(0, {str(TESTS_DIR)!r})
from harness.facts import module_entries
del sys.path[0]
def emit(value):
    print(json.dumps(value))
"""


def venv_executable(venv: Path, name: str) -> Path:
    """A program that a virtual environment installs, on Linux or on Windows."""
    if os.name == "nt":
        return venv / "Scripts" / f"{name}.exe"
    return venv / "bin" / name


def make_bare_venv(venv: Path) -> Path:
    """A fresh virtual environment without pip (ours installs into it); returns its python."""
    subprocess.run(
        [sys.executable, "-m", "venv", "--without-pip", str(venv)],
        check=True,
        capture_output=True,
        timeout=300,
    )
    return venv_executable(venv, "python")


def build_settings() -> list[str]:
    """pip's build options for a module this interpreter can load: a debug
    interpreter needs Py_DEBUG, which its pyconfig.h leaves unset."""
    if hasattr(sys, "gettotalrefcount"):
        return ["-Ccmake.define.CMAKE_CXX_FLAGS=-DPy_DEBUG"]
    return []


def run_pip(*args: str) -> None:
    """Runs this interpreter's pip (``--python`` aims it at another environment);
    fails with its output."""
    # pip's own ResourceWarnings, which a debug interpreter shows, are not ours.
    env = {**os.environ, "PYTHONWARNINGS": "ignore::ResourceWarning"}
    done = subprocess.run(
        [sys.executable, "-m", "pip", "--disable-pip-version-check", *args],
        capture_output=True,
        text=True,
        timeout=900,
        env=env,
    )
    assert done.returncode == 0, f"pip {args} failed:\n{done.stdout}\n{done.stderr}"


def run_program(
    command: list[str], cwd: Path, env: dict[str, str] | None = None, timeout: float = 300
) -> Completed:
    """Runs a command in cwd with this process's environment, PYTHONPATH left out."""
    child_env = dict(os.environ)
    child_env.pop("PYTHONPATH", None)
    if env:
        child_env.update(env)
    proc = subprocess.run(
        command, cwd=cwd, env=child_env, capture_output=True, text=True, timeout=timeout
    )
    return Completed(proc.returncode, proc.stdout, proc.stderr)
