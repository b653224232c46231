"""The host's start-up check that ships with the package: python -m mossgrove
and the console script mossgrove-check."""

from __future__ import annotations

import json
import shutil
import sys
from pathlib import Path

import pytest

import mossgrove.pyxll as pyxll
from support import (
    PATH_FIXED_BY_PTH_FILE,
    REPO_ROOT,
    SOURCE_PATH,
    Completed,
    make_bare_venv,
    needs_venv,
    run_program,
    run_python,
    venv_executable,
)

AREAS = ("data", "optimize", "params", "plot", "risk")
MODULE_NAMES = [f"mossgrove.{area}" for area in AREAS]
GROUPS = [f"mossgrove_{area}" for area in AREAS]
VERDICT_STARTED = (
    "mossgrove will start: 5 of 5 modules imported, ribbon document read (1 tab, 5 groups)"
)
CHECK = [sys.executable, "-m", "mossgrove"]
CONSOLE_SCRIPT = [str(venv_executable(Path(sys.prefix), "mossgrove-check"))]


def test_entry_points_and_console_script_are_declared() -> None:
    from importlib.metadata import distribution

    declared = {(ep.group, ep.name): ep.value for ep in distribution("mossgrove").entry_points}
    assert declared == {
        ("pyxll", "modules"): "mossgrove.pyxll:modules",
        ("pyxll", "ribbon"): "mossgrove.pyxll:ribbon",
        ("console_scripts", "mossgrove-check"): "mossgrove._startup_check:main",
    }


def without_python(report: dict[str, object]) -> dict[str, object]:
    """The report minus the interpreter's path, which a console script names its own way."""
    return {key: value for key, value in report.items() if key != "python"}


class TestStarted:
    @pytest.mark.parametrize("command", [CHECK, CONSOLE_SCRIPT], ids=["-m", "console-script"])
    def test_report_names_modules_and_document_and_ends_with_the_verdict(
        self, command: list[str], tmp_path: Path
    ) -> None:
        done = run_program(command, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert done.stderr == ""
        lines = done.stdout.splitlines()
        for name in MODULE_NAMES:
            assert f"  {name:<22} imported" in lines
        path, text = pyxll.ribbon()
        assert f"  path   {path}" in lines
        assert f"  size   {len(text)} characters" in lines
        assert "  tabs   mossgrove" in lines
        assert f"  groups {', '.join(GROUPS)}" in lines
        assert lines[-1] == VERDICT_STARTED

    def test_quiet_prints_only_the_verdict(self, tmp_path: Path) -> None:
        done = run_program([*CHECK, "--quiet"], cwd=tmp_path)
        assert (done.returncode, done.stdout, done.stderr) == (0, VERDICT_STARTED + "\n", "")

    def test_json_is_one_object_with_the_report(self, tmp_path: Path) -> None:
        done = run_program([*CHECK, "--json"], cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        report = json.loads(done.stdout)
        path, text = pyxll.ribbon()
        assert report == {
            "distribution": "mossgrove",
            "version": "0.1.0",
            "python": sys.executable,
            "started": True,
            "modules": [{"name": name, "imported": True, "error": None} for name in MODULE_NAMES],
            "ribbon": {"path": path, "size": len(text), "tabs": ["mossgrove"], "groups": GROUPS},
            "failures": [],
            "verdict": VERDICT_STARTED,
        }

    def test_console_script_gives_the_same_report(self, tmp_path: Path) -> None:
        as_module = run_program([*CHECK, "--json"], cwd=tmp_path)
        as_script = run_program([*CONSOLE_SCRIPT, "--json"], cwd=tmp_path)
        assert without_python(json.loads(as_script.stdout)) == without_python(
            json.loads(as_module.stdout)
        )

    def test_help_says_what_it_does(self, tmp_path: Path) -> None:
        done = run_program([*CHECK, "--help"], cwd=tmp_path)
        assert done.returncode == 0
        assert "PyXLL host's start-up" in done.stdout
        assert "--quiet" in done.stdout and "--json" in done.stdout


# Each case: code run in a child before the check, the failing step's verdict,
# and the modules reported as imported before the failure.
NOT_ASCII = (
    b'<?xml version="1.0" encoding="utf-8"?>\n'
    b'<customUI xmlns="http://schemas.microsoft.com/office/2009/07/customui">\n'
    b'  <ribbon><tabs><tab id="t" label="Caf\xc3\xa9"/></tabs></ribbon>\n'
    b"</customUI>\n"
)
FAILURES = {
    "missing-document": (
        "m.__file__ = os.path.join(folder, 'pyxll.so')",
        "ribbon() failed: FileNotFoundError: [Errno 2] No such file or directory: ",
        MODULE_NAMES,
    ),
    "module-import": (
        "sys.modules['mossgrove.plot'] = None",
        "import of mossgrove.plot failed: ModuleNotFoundError: import of mossgrove.plot "
        "halted; None in sys.modules",
        ["mossgrove.data", "mossgrove.optimize", "mossgrove.params", "mossgrove.risk"],
    ),
    "not-ascii": (
        f"write_document({NOT_ASCII!r})",
        "the ribbon document failed: NotAscii: ",
        MODULE_NAMES,
    ),
}
FAILURE_CHILD = """
import os, sys, tempfile
import mossgrove.pyxll as m
from mossgrove._startup_check import main
folder = tempfile.mkdtemp()
def write_document(data):
    os.mkdir(os.path.join(folder, "ribbon"))
    with open(os.path.join(folder, "ribbon", "ribbon.xml"), "wb") as f:
        f.write(data)
    m.__file__ = os.path.join(folder, "pyxll.so")
{setup}
sys.exit(main({arguments!r}))
"""


def run_failing_check(case: str, *arguments: str) -> tuple[Completed, str, list[str]]:
    setup, verdict, imported = FAILURES[case]
    done = run_python(FAILURE_CHILD.format(setup=setup, arguments=list(arguments)), check=False)
    return done, verdict, imported


class TestFailures:
    @pytest.mark.parametrize("case", FAILURES)
    def test_report_then_traceback_then_verdict_exit_1(self, case: str) -> None:
        done, verdict, imported = run_failing_check(case)
        assert done.returncode == 1
        lines = done.stdout.splitlines()
        assert lines[-1].startswith(f"mossgrove will not start: {verdict}")
        assert [line.split()[0] for line in lines if line.endswith(" imported")] == imported
        assert "Traceback (most recent call last):" in done.stderr

    def test_missing_document_shows_the_module_entry(self) -> None:
        done, _, _ = run_failing_check("missing-document")
        assert f'File "{SOURCE_PATH}", line 38, in mossgrove.pyxll.ribbon' in done.stderr
        assert done.stderr.rstrip().endswith("ribbon.xml'")

    def test_not_ascii_names_the_first_offending_line(self) -> None:
        done, _, _ = run_failing_check("not-ascii", "--quiet")
        assert done.returncode == 1
        assert done.stdout.count("\n") == 1
        assert "ribbon.xml, line 3, is not pure ASCII" in done.stdout
        assert done.stdout.rstrip().endswith('<tab id="t" label="Caf\u00e9"/></tabs></ribbon>')

    @pytest.mark.parametrize("case", FAILURES)
    def test_json_holds_the_failure_with_its_traceback_entries(self, case: str) -> None:
        done, verdict, imported = run_failing_check(case, "--json")
        assert done.returncode == 1
        report = json.loads(done.stdout)
        assert report["started"] is False
        assert [m["name"] for m in report["modules"] if m["imported"]] == imported
        failure = report["failures"][0]
        assert f"{failure['step']} failed: {failure['error']}".startswith(verdict)
        assert failure["traceback"], failure
        assert all(set(entry) == {"file", "line", "function"} for entry in failure["traceback"])
        if case == "missing-document":
            assert failure["traceback"][-1] == {
                "file": SOURCE_PATH,
                "line": 38,
                "function": "mossgrove.pyxll.ribbon",
            }


def copy_package_sources(destination: Path) -> Path:
    """The installed package's Python files and document, without the built module:
    what a checkout's mossgrove/ folder holds."""
    package = Path(pyxll.__file__).parent
    copy = destination / "mossgrove"
    shutil.copytree(
        package,
        copy,
        ignore=shutil.ignore_patterns(
            "__pycache__", "pyxll.*.so", "pyxll.*.pyd", "pyxll.so", "pyxll.pyd"
        ),
    )
    return copy.resolve()


class TestWhereItRuns:
    @needs_venv
    def test_not_installed_says_so_in_one_line_exit_1(self, tmp_path: Path) -> None:
        python = make_bare_venv(tmp_path / "venv")
        checkout = tmp_path / "checkout"
        copy_package_sources(checkout)
        done = run_program([str(python), "-m", "mossgrove"], cwd=checkout)
        assert done.returncode == 1
        assert done.stderr == ""
        assert done.stdout.count("\n") == 1
        assert done.stdout.startswith(
            "mossgrove will not start: the distribution mossgrove is not installed in this "
            f"interpreter ({python}, Python "
        )
        assert f'install it with: "{python}" -m pip install ' in done.stdout

    def test_a_checkout_in_the_working_directory_is_passed_over(self, tmp_path: Path) -> None:
        shadow = copy_package_sources(tmp_path)
        done = run_program([*CHECK, "--json"], cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout)["ribbon"]["path"] == pyxll.ribbon()[0]
        if PATH_FIXED_BY_PTH_FILE:
            assert done.stderr == ""  # the working directory is never on its path
        else:
            assert done.stderr.startswith(f"note: {shadow} shadows the installed mossgrove at ")

    def test_a_checkout_on_pythonpath_fails_with_what_to_do(self, tmp_path: Path) -> None:
        shadow = copy_package_sources(tmp_path)
        done = run_program(
            [sys.executable, "-P", "-m", "mossgrove", "--quiet"],
            cwd=tmp_path,
            env={"PYTHONPATH": str(tmp_path)},
        )
        if PATH_FIXED_BY_PTH_FILE:  # PYTHONPATH is ignored: the installed package runs
            assert (done.returncode, done.stdout) == (0, VERDICT_STARTED + "\n")
            return
        assert done.returncode == 1
        assert done.stdout == (
            f"mossgrove will not start: {shadow} shadows the installed "
            f"mossgrove at {Path(pyxll.__file__).resolve().parent}: take it off "
            "sys.path (PYTHONPATH)\n"
        )


# What the check imports and the package itself does not.
CHECK_IMPORTS = [
    "argparse",
    "dataclasses",
    "importlib.metadata",
    "json",
    "subprocess",
    "traceback",
    "xml.etree.ElementTree",
]


def test_importing_the_package_and_its_modules_leaves_the_check_alone() -> None:
    done = run_python(
        f"""
import sys
before = set(sys.modules)
import mossgrove.pyxll
{"; ".join(f"import {name}" for name in MODULE_NAMES)}
new = set(sys.modules) - before
print(sorted(name for name in new if name.partition(".")[0] == "mossgrove"))
print(sorted(name for name in new if name in {CHECK_IMPORTS!r}))
"""
    )
    package, check = done.stdout.splitlines()
    assert package == str(sorted(["mossgrove", "mossgrove.pyxll", *MODULE_NAMES]))
    assert check == "[]"


class TestAsciiDocument:
    @pytest.mark.parametrize(
        ("data", "found"),
        [
            (b"", None),
            (b"<a>\n  &#233;\n</a>\n", None),
            (b"<a>\n\xe9\n</a>", (2, r"\xe9")),
            ("one\ntwo\nthree \u2013 \u20ac\n\u00e9\n".encode(), (3, "three \u2013 \u20ac")),
            (b"a\r\nb\r\n\x80", (3, r"\x80")),
        ],
        ids=["empty", "references", "latin-1-byte", "first-of-two", "crlf"],
    )
    def test_first_non_ascii_line(self, data: bytes, found: tuple[int, str] | None) -> None:
        from mossgrove._startup_check import first_non_ascii_line

        assert first_non_ascii_line(data) == found

    @pytest.mark.parametrize("where", ["checkout", "installed"])
    def test_the_shipped_document_is_pure_ascii(self, where: str) -> None:
        from mossgrove._startup_check import first_non_ascii_line

        folder = REPO_ROOT / "mossgrove" if where == "checkout" else Path(pyxll.__file__).parent
        assert first_non_ascii_line((folder / "ribbon" / "ribbon.xml").read_bytes()) is None


def test_ribbon_document_is_well_formed_customui_with_no_callbacks() -> None:
    import xml.etree.ElementTree as ElementTree

    _, text = pyxll.ribbon()
    root = ElementTree.fromstring(text)
    namespace = "{http://schemas.microsoft.com/office/2009/07/customui}"
    assert root.tag == f"{namespace}customUI"
    assert [g.get("id") for g in root.iter(f"{namespace}group")] == GROUPS
    callbacks = [
        (el.tag, key) for el in root.iter() for key in el.attrib if key.startswith(("on", "get"))
    ]
    assert callbacks == []


def test_type_stub_and_marker_are_installed() -> None:
    package = Path(pyxll.__file__).parent
    assert (package / "py.typed").exists()
    stub = (package / "pyxll.pyi").read_text()
    assert "def modules() -> list[str]:" in stub
    assert "def ribbon() -> tuple[str, str]:" in stub
