"""Every test runs against the installed package, never the repository's folder."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from harness.processes import REPO_ROOT, installed_module_file


@pytest.fixture(scope="session", autouse=True)
def installed_module() -> Path:
    module_file = installed_module_file()
    assert REPO_ROOT / "mossgrove" not in module_file.parents, (
        f"the repository's mossgrove/ shadows the installed package: {module_file}"
    )
    return module_file


@pytest.fixture(scope="session")
def hooks_dir(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A folder holding the test-only modules _pyxll_test_hooks, built from the
    module frame's sources, and _pyxll_abi_probe; neither is installed. A folder given in
    MOSSGROVE_TEST_HOOKS_DIR holds one built beforehand (the Windows stage
    cross-builds it: the Windows interpreter has no compiler beside it)."""
    prebuilt = os.environ.get("MOSSGROVE_TEST_HOOKS_DIR")
    if prebuilt:
        return Path(prebuilt)
    build = tmp_path_factory.mktemp("test-hooks")
    # The test tools install cmake beside the interpreter; fall back to PATH.
    venv_cmake = Path(sys.executable).with_name("cmake")
    cmake = str(venv_cmake) if venv_cmake.exists() else "cmake"
    configure = [
        cmake,
        "-S",
        str(REPO_ROOT),
        "-B",
        str(build),
        "-DCMAKE_BUILD_TYPE=Release",
        "-DMOSSGROVE_TEST_HOOKS=ON",
        "-DMOSSGROVE_WERROR=ON",
        f"-DPython_EXECUTABLE={sys.executable}",
    ]
    targets = ["--target", "_pyxll_test_hooks", "_pyxll_abi_probe"]
    for command in (configure, [cmake, "--build", str(build), *targets]):
        done = subprocess.run(command, capture_output=True, text=True)
        assert done.returncode == 0, f"{command} failed:\n{done.stdout}\n{done.stderr}"
    return build
