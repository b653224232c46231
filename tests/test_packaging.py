"""What a user installs: the wheel in a fresh environment with no checkout
around, and the developer's editable install of a checkout."""

from __future__ import annotations

import json
import shutil
import zipfile
from importlib.metadata import metadata
from pathlib import Path

import pytest

from module_facts import AREAS, wheel_files
from support import (
    REPO_ROOT,
    build_settings,
    make_bare_venv,
    needs_module_build,
    needs_venv,
    run_pip,
    run_program,
    venv_executable,
)

# What a checkout holds that the build reads, and what a build leaves in it.
SOURCES = ("CMakeLists.txt", "pyproject.toml", "README.md", "src", "mossgrove")
BUILT = ("__pycache__", "*.so", "*.pyd", "CMakeFiles", "CMakeCache.txt")


def copy_checkout(destination: Path) -> Path:
    """The checkout's sources, without anything built, in a folder of their own."""
    destination.mkdir()
    for name in SOURCES:
        source = REPO_ROOT / name
        if source.is_dir():
            shutil.copytree(source, destination / name, ignore=shutil.ignore_patterns(*BUILT))
        else:
            shutil.copy2(source, destination / name)
    return destination


def check_json(command: list[str], cwd: Path) -> dict[str, object]:
    """The start-up check's report; the check must pass."""
    done = run_program([*command, "--json"], cwd=cwd)
    assert done.returncode == 0, f"{done.stdout}\n{done.stderr}"
    report: dict[str, object] = json.loads(done.stdout)
    return report


def groups_of(report: dict[str, object]) -> list[str]:
    ribbon = report["ribbon"]
    assert isinstance(ribbon, dict)
    return list(ribbon["groups"])


@pytest.fixture(scope="module")
def wheel(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The wheel built from a copy of the checkout."""
    root = tmp_path_factory.mktemp("wheel")
    checkout = copy_checkout(root / "checkout")
    run_pip(
        "wheel", "--no-deps", "--wheel-dir", str(root / "dist"), *build_settings(), str(checkout)
    )
    shutil.rmtree(checkout)
    (found,) = (root / "dist").glob("mossgrove-*.whl")
    return found


@needs_module_build
def test_wheel_holds_the_package_and_nothing_built_elsewhere(wheel: Path) -> None:
    with zipfile.ZipFile(wheel) as archive:
        names = {name for name in archive.namelist() if not name.startswith("mossgrove-0.1.0.")}
    built = [
        name
        for name in names
        if name.startswith("mossgrove/pyxll.") and name.endswith((".so", ".pyd"))
    ]
    assert len(built) == 1, names
    assert names == wheel_files(built[0].removeprefix("mossgrove/"))


@needs_module_build
@needs_venv
def test_wheel_in_a_fresh_environment_runs_the_check_both_ways(wheel: Path, tmp_path: Path) -> None:
    venv = tmp_path / "venv"
    python = make_bare_venv(venv)
    run_pip("--python", str(python), "install", "--no-deps", str(wheel))
    empty = tmp_path / "elsewhere"
    empty.mkdir()
    as_module = check_json([str(python), "-m", "mossgrove"], empty)
    as_script = check_json([str(venv_executable(venv, "mossgrove-check"))], empty)
    assert as_module["started"] is True
    assert groups_of(as_module) == [f"mossgrove_{area}" for area in AREAS]
    ribbon = as_module["ribbon"]
    assert isinstance(ribbon, dict) and Path(ribbon["path"]).is_relative_to(venv)
    assert {k: v for k, v in as_script.items() if k != "python"} == {
        k: v for k, v in as_module.items() if k != "python"
    }


@needs_module_build
@needs_venv
def test_editable_install_starts_and_sees_an_edited_document(tmp_path: Path) -> None:
    checkout = copy_checkout(tmp_path / "checkout")
    python = make_bare_venv(tmp_path / "venv")
    run_pip("--python", str(python), "install", "--no-deps", *build_settings(), "-e", str(checkout))
    empty = tmp_path / "elsewhere"
    empty.mkdir()
    document = checkout / "mossgrove" / "ribbon" / "ribbon.xml"
    report = check_json([str(python), "-m", "mossgrove"], empty)
    ribbon = report["ribbon"]
    assert isinstance(ribbon, dict) and Path(ribbon["path"]).resolve() == document.resolve()

    text = document.read_text(encoding="ascii")
    document.write_text(
        text.replace(
            "      </tab>", '        <group id="mossgrove_extra" label="Extra"/>\n      </tab>'
        ),
        encoding="ascii",
    )
    edited = check_json([str(python), "-m", "mossgrove"], empty)
    assert groups_of(edited) == [*groups_of(report), "mossgrove_extra"]
    # From the checkout's root too: there the checkout is the installed package.
    at_root = run_program([str(python), "-m", "mossgrove", "--json"], cwd=checkout)
    assert (at_root.returncode, at_root.stderr) == (0, "")
    assert json.loads(at_root.stdout)["ribbon"] == edited["ribbon"]


def test_metadata_refuses_a_public_upload() -> None:
    found = metadata("mossgrove")
    assert "Private :: Do Not Upload" in found.get_all("Classifier")
    assert found["License-Expression"] == "LicenseRef-Proprietary"
