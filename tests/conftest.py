"""Every test runs against the installed package, never the repository's folder."""

from __future__ import annotations

from pathlib import Path

import pytest

from support import REPO_ROOT, installed_module_file


@pytest.fixture(scope="session", autouse=True)
def installed_module() -> Path:
    module_file = installed_module_file()
    assert REPO_ROOT / "mossgrove" not in module_file.parents, (
        f"the repository's mossgrove/ shadows the installed package: {module_file}"
    )
    return module_file
