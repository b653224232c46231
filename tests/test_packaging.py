"""What a user installs: the wheel in a fresh environment with no checkout
around, and the developer's editable install of a checkout."""

from __future__ import annotations

import json
import re
import shutil
import tarfile
import tomllib
import zipfile
from importlib.metadata import metadata, version
from pathlib import Path

import pytest

from harness.facts import AREAS, TWIN_PATH, wheel_files
from harness.processes import (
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
SOURCES = ("CMakeLists.txt", "pyproject.toml", "README.md", "LICENSE", "cmake", "src", "mossgrove")
BUILT = ("__pycache__", "*.so", "*.pyd", "CMakeFiles", "CMakeCache.txt")
# The one place the version is written is pyproject.toml; the tests read it
# from the installed distribution.
VERSION = version("mossgrove")
LICENSE_TEXT = (REPO_ROOT / "LICENSE").read_bytes()
# The pinned build and test tools.
CONSTRAINTS = str(REPO_ROOT / "constraints.txt")
# What CONTRIBUTING's development install puts into the environment before the package.
BUILD_TOOLS = ("scikit-build-core", "cmake", "ninja")
# The CPython versions that the package is built for and admits.
SUPPORTED_VERSIONS = ("3.11", "3.12", "3.13", "3.14", "3.15")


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
        *("wheel", "--no-deps", "--build-constraint", CONSTRAINTS),
        *("--wheel-dir", str(root / "dist"), *build_settings(), str(checkout)),
    )
    shutil.rmtree(checkout)
    (found,) = (root / "dist").glob("mossgrove-*.whl")
    return found


@needs_module_build
def test_wheel_holds_the_package_and_nothing_built_elsewhere(wheel: Path) -> None:
    dist_info = f"mossgrove-{VERSION}.dist-info/"
    with zipfile.ZipFile(wheel) as archive:
        names = {name for name in archive.namelist() if not name.startswith(dist_info)}
        assert archive.read(f"{dist_info}licenses/LICENSE") == LICENSE_TEXT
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
    assert without_path_and_times(as_script) == without_path_and_times(as_module)


def without_path_and_times(report: dict[str, object]) -> dict[str, object]:
    """The check's report minus what differs between two runs: the interpreter's
    path (a console script names its own) and the times of the steps."""
    kept = {k: v for k, v in report.items() if k not in {"python", "timings", "slowest_module"}}
    modules = report["modules"]
    assert isinstance(modules, list)
    kept["modules"] = [{**module, "seconds": None} for module in modules]
    return kept


def editable_checkout(folder: Path) -> tuple[Path, Path]:
    """A copy of the checkout in folder with CONTRIBUTING's development install of it
    in a venv beside it: the pinned build tools first, then the editable
    install built with them; returns the copy and the venv's python."""
    checkout = copy_checkout(folder / "checkout")
    python = make_bare_venv(folder / "venv")
    run_pip("--python", str(python), "install", "--constraint", CONSTRAINTS, *BUILD_TOOLS)
    run_pip(
        *("--python", str(python), "install", "--no-deps", "--no-build-isolation"),
        *(*build_settings(), "-e", str(checkout)),
    )
    return checkout, python


@needs_module_build
@needs_venv
def test_editable_install_starts_and_sees_an_edited_document(tmp_path: Path) -> None:
    checkout, python = editable_checkout(tmp_path)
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


@needs_module_build
@needs_venv
def test_editable_build_tree_rebuilds_the_installed_module_by_itself(tmp_path: Path) -> None:
    checkout, python = editable_checkout(tmp_path)
    build = checkout / "build"
    assert (build / "compile_commands.json").is_file()
    (module,) = (path for path in (checkout / "mossgrove").glob("pyxll.*") if path.suffix != ".pyi")
    before = module.stat().st_mtime_ns
    # An edit of a source, then the build tool alone: no pip, no build
    # environment but the one the cache names.
    source = checkout / "src" / "entry_points" / "modules.cpp"
    source.write_text(source.read_text(encoding="utf-8") + "\n", encoding="utf-8")
    done = run_program(
        [str(venv_executable(tmp_path / "venv", "cmake")), "--build", str(build)], cwd=tmp_path
    )
    assert done.returncode == 0, f"{done.stdout}\n{done.stderr}"
    assert "modules.cpp" in done.stdout
    assert module.stat().st_mtime_ns != before
    empty = tmp_path / "elsewhere"
    empty.mkdir()
    report = check_json([str(python), "-m", "mossgrove"], empty)
    assert report["started"] is True


@needs_venv
def test_sdist_carries_the_licence_and_the_twin(tmp_path: Path) -> None:
    # The build backend's own sdist hook, run in the checkout as a release
    # would run it, by scikit-build-core at its pinned version.
    python = make_bare_venv(tmp_path / "venv")
    run_pip("--python", str(python), "install", "--constraint", CONSTRAINTS, "scikit-build-core")
    hook = "import sys, scikit_build_core.build as b; print(b.build_sdist(sys.argv[1]))"
    done = run_program([str(python), "-c", hook, str(tmp_path)], cwd=REPO_ROOT)
    assert done.returncode == 0, done.stderr
    name = done.stdout.strip().splitlines()[-1]
    assert name == f"mossgrove-{VERSION}.tar.gz"
    with tarfile.open(tmp_path / name) as archive:
        licence = archive.extractfile(f"mossgrove-{VERSION}/LICENSE")
        assert licence is not None and licence.read() == LICENSE_TEXT
        info = archive.extractfile(f"mossgrove-{VERSION}/PKG-INFO")
        assert info is not None and b"License-File: LICENSE\n" in info.read()
        # The twin, whose lines the module's sources keep and its tests read.
        twin = archive.extractfile(f"mossgrove-{VERSION}/reference/pyxll_twin.py")
        assert twin is not None and twin.read() == TWIN_PATH.read_bytes()


def test_metadata_refuses_a_public_upload_and_names_its_licence() -> None:
    found = metadata("mossgrove")
    assert "Private :: Do Not Upload" in found.get_all("Classifier")
    assert found["License-Expression"] == "LicenseRef-Proprietary"
    assert found.get_all("License-File") == ["LICENSE"]


def test_installed_version_is_the_checkouts() -> None:
    with open(REPO_ROOT / "pyproject.toml", "rb") as pyproject:
        assert tomllib.load(pyproject)["project"]["version"] == VERSION


def workflow_jobs() -> dict[str, str]:
    """The hosted workflow's jobs, name to text."""
    workflow = (REPO_ROOT / ".github" / "workflows" / "wheels.yml").read_text(encoding="utf-8")
    body = workflow.split("\njobs:\n", 1)[1]
    parts = re.split(r"^  ([a-z][a-z0-9-]*):\n", body, flags=re.MULTILINE)
    return dict(zip(parts[1::2], parts[2::2]))


def test_the_hosted_workflow_publishes_only_the_files_built_and_tested_here() -> None:
    """The files published come from the Linux jobs that run the project's
    scripts, are tested on Windows of both bitnesses for every version whose
    Windows wheels are built (read from the scripts' own lists), and only
    then published."""
    jobs = workflow_jobs()
    uploading = sorted(name for name, text in jobs.items() if "actions/upload-artifact" in text)
    assert uploading == ["linux", "release-files", "sdist", "windows-cross"]
    assert "scripts/build_wheels.sh" in jobs["windows-cross"]
    assert "scripts/check_dist.py" in jobs["release-files"]
    assert "supported_pythons" in jobs["plan"]
    assert "buildable_versions" in jobs["plan"]
    assert "fromJSON(needs.plan.outputs.windows_versions)" in jobs["windows"]
    assert "fromJSON(needs.plan.outputs.versions)" in jobs["msvc"]
    for name in ("windows", "msvc"):
        assert "architecture: [x64, x86]" in jobs[name]
    assert '--windows "${windows_versions[@]}"' in jobs["release-files"]
    assert "--no-index --find-links dist mossgrove" in jobs["windows"]
    # The MSVC build is a compile check: nothing of it leaves its job.
    assert "download-artifact" not in jobs["msvc"]
    needs = re.search(r"needs: \[(.*)\]", jobs["publish"])
    assert needs is not None
    assert {"release-files", "windows", "msvc"} <= set(needs.group(1).split(", "))
    assert "name: release\n" in jobs["publish"]
    assert "name: release\n" in jobs["github-release"]


def test_metadata_names_and_admits_exactly_the_supported_versions() -> None:
    from mossgrove._startup_check.environment import satisfies

    found = metadata("mossgrove")
    prefix = "Programming Language :: Python :: 3."
    named = [
        c.removeprefix("Programming Language :: Python :: ")
        for c in found.get_all("Classifier")
        if c.startswith(prefix)
    ]
    assert named == list(SUPPORTED_VERSIONS)
    requires = found["Requires-Python"]
    for minor in range(6, 16):
        for micro in (0, 9):
            admitted = satisfies((3, minor, micro), requires)
            assert admitted is (f"3.{minor}" in SUPPORTED_VERSIONS), (requires, minor, micro)


def test_the_scripts_support_the_same_versions() -> None:
    # The list that the test command, the wheel checks and CI go through.
    common = (REPO_ROOT / "scripts" / "common.sh").read_text(encoding="utf-8")
    (listed,) = re.findall(r"^supported_pythons=\(([^)]*)\)$", common, re.MULTILINE)
    assert tuple(listed.split()) == SUPPORTED_VERSIONS
