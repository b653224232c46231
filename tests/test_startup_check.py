"""The host's start-up check that ships with the package: python -m mossgrove
and the console script mossgrove-check."""

from __future__ import annotations

import fnmatch
import json
import locale
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import sysconfig
import tomllib
import traceback
import types
import zipfile
from importlib.metadata import version
from pathlib import Path

import pytest

from harness.facts import FUNCTIONS, MODULE_NAME, WITH_OPEN_LINE
from harness.processes import (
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
from harness.versions import module_not_found_hint
from mossgrove import pyxll

AREAS = ("data", "optimize", "params", "plot", "risk")
MODULE_NAMES = [f"mossgrove.{area}" for area in AREAS]
GROUPS = [f"mossgrove_{area}" for area in AREAS]
VERDICT_STARTED = (
    "mossgrove will start: 5 of 5 modules imported, ribbon document read (1 tab, 5 groups)"
)
VERSION = version("mossgrove")
CHECK = [sys.executable, "-m", "mossgrove"]
CONSOLE_SCRIPT = [str(venv_executable(Path(sys.prefix), "mossgrove-check"))]
ON_WINDOWS = sys.platform == "win32"
INTERPRETER_DLL = f"python{sys.version_info.major}{sys.version_info.minor}.dll"
# The wheel of this interpreter's version and platform, as the install hints
# name it: the Windows wheels by name, the manylinux one as a pattern of the
# name that auditwheel gives it.
INTERPRETER_TAG = f"cp{sys.version_info.major}{sys.version_info.minor}"
WHEEL_NAME_ENDS = {"win-amd64": 'win_amd64.whl"', "win32": 'win32.whl"'}
WHEEL = (
    f'"mossgrove-{VERSION}-{INTERPRETER_TAG}-{INTERPRETER_TAG}-'
    f"{WHEEL_NAME_ENDS[sysconfig.get_platform()]}"
    if ON_WINDOWS
    else f"mossgrove-{VERSION}-{INTERPRETER_TAG}-{INTERPRETER_TAG}-manylinux*_x86_64.whl"
)


def missing_attribute_text(module_name: str, present: str, missing: str) -> str:
    """The last line that this interpreter's traceback module gives a read of a
    missing attribute of a plain module holding present: from 3.12 on it ends
    in a suggestion ("... Did you mean: 'ribbon'?"), which 3.11's lacks."""
    plain = types.ModuleType(module_name)
    setattr(plain, present, None)
    try:
        getattr(plain, missing)
    except AttributeError as error:
        return traceback.format_exception_only(error)[-1].strip()
    raise AssertionError(f"{module_name}.{missing} was found")


def test_entry_points_and_console_script_are_declared() -> None:
    from importlib.metadata import distribution

    declared = {(ep.group, ep.name): ep.value for ep in distribution("mossgrove").entry_points}
    assert declared == {
        **{("pyxll", function): f"{MODULE_NAME}:{function}" for function in FUNCTIONS},
        ("console_scripts", "mossgrove-check"): "mossgrove._startup_check:main",
    }


def without_python(report: dict[str, object]) -> dict[str, object]:
    """The report minus the interpreter's path, which a console script names its own way,
    and the times, which differ from run to run."""
    drop = {"python", "modules", "timings", "slowest_module"}
    return {key: value for key, value in report.items() if key not in drop}


class TestStarted:
    @pytest.mark.parametrize("command", [CHECK, CONSOLE_SCRIPT], ids=["-m", "console-script"])
    def test_report_names_modules_document_and_times_and_ends_with_the_verdict(
        self, command: list[str], tmp_path: Path
    ) -> None:
        done = run_program(command, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert done.stderr == ""
        lines = done.stdout.splitlines()
        assert lines[0].startswith(f"mossgrove {VERSION} start-up, as the PyXLL host runs it ")
        module_lines = [line.split() for line in lines if line.startswith("  mossgrove.")]
        assert [(words[0], words[1], words[3]) for words in module_lines] == [
            (name, "imported", "ms") for name in MODULE_NAMES
        ]
        assert all(float(words[2]) >= 0 for words in module_lines)
        (slowest,) = [line for line in lines if line.startswith("  slowest import: ")]
        assert slowest.split()[2].rstrip(",") in MODULE_NAMES
        (modules_line,) = [line for line in lines if line.startswith("modules() named 5 ")]
        assert modules_line.startswith("modules() named 5 modules in ")
        assert modules_line.endswith(" ms:")
        (ribbon_line,) = [line for line in lines if line.startswith("ribbon() in ")]
        assert ribbon_line.endswith(" ms:")
        path, text = pyxll.ribbon()
        assert f"  path   {path}" in lines
        assert f"  size   {len(text)} characters" in lines
        assert "  tabs   mossgrove" in lines
        assert f"  groups {', '.join(GROUPS)}" in lines
        if ON_WINDOWS:
            (dlls,) = [line for line in lines if line.startswith("DLLs the built module imports:")]
            assert INTERPRETER_DLL in dlls
        else:
            assert "DLLs: not checked: Excel loads the Windows wheel's .pyd" in done.stdout
        assert lines[-1] == VERDICT_STARTED

    def test_quiet_prints_only_the_verdict(self, tmp_path: Path) -> None:
        done = run_program([*CHECK, "--quiet"], cwd=tmp_path)
        assert (done.returncode, done.stdout, done.stderr) == (0, VERDICT_STARTED + "\n", "")

    def test_json_is_one_versioned_object_with_the_report_and_the_times(
        self, tmp_path: Path
    ) -> None:
        done = run_program([*CHECK, "--json"], cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        report = json.loads(done.stdout)
        path, text = pyxll.ribbon()
        assert without_python(report) == {
            "format_version": 1,
            "distribution": "mossgrove",
            "version": VERSION,
            "started": True,
            "ribbon": {"path": path, "size": len(text), "tabs": ["mossgrove"], "groups": GROUPS},
            "dlls": report["dlls"],
            "failures": [],
            "verdict": VERDICT_STARTED,
        }
        assert report["python"] == sys.executable
        assert [(m["name"], m["imported"]) for m in report["modules"]] == [
            (name, True) for name in MODULE_NAMES
        ]
        assert all(isinstance(m["seconds"], float) for m in report["modules"])
        slowest = max(report["modules"], key=lambda module: module["seconds"])
        assert report["slowest_module"] == slowest["name"]
        assert [timing["step"] for timing in report["timings"]] == [
            "loading the entry point modules = mossgrove.pyxll:modules",
            "loading the entry point ribbon = mossgrove.pyxll:ribbon",
            "modules()",
            *(f"import {name}" for name in MODULE_NAMES),
            "ribbon()",
        ]
        assert all(isinstance(timing["seconds"], float) for timing in report["timings"])
        dlls = report["dlls"]
        if ON_WINDOWS:
            assert dlls["checked"] is True
            assert Path(dlls["module"]) == Path(pyxll.__file__)
            assert INTERPRETER_DLL in dlls["imports"]
        else:
            assert (dlls["checked"], dlls["module"], dlls["imports"]) == (False, None, [])

    def test_console_script_gives_the_same_report(self, tmp_path: Path) -> None:
        as_module = run_program([*CHECK, "--json"], cwd=tmp_path)
        as_script = run_program([*CONSOLE_SCRIPT, "--json"], cwd=tmp_path)
        assert without_python(json.loads(as_script.stdout)) == without_python(
            json.loads(as_module.stdout)
        )


class TestCommandLine:
    @pytest.mark.parametrize(
        ("command", "program"),
        [(CHECK, "python -m mossgrove"), (CONSOLE_SCRIPT, "mossgrove-check")],
        ids=["-m", "console-script"],
    )
    def test_help_names_the_program_as_invoked_and_the_exit_codes(
        self, command: list[str], program: str, tmp_path: Path
    ) -> None:
        done = run_program([*command, "--help"], cwd=tmp_path)
        assert done.returncode == 0
        assert done.stdout.startswith(f"usage: {program} [-h] [--version] [--quiet | --json]")
        assert "PyXLL host's start-up" in done.stdout
        exit_codes = done.stdout.split("exit status:\n", 1)[1].splitlines()
        assert [line.split()[0] for line in exit_codes if line[2:3].isdigit()] == [
            "0",
            "1",
            "2",
            "130",
        ]

    @pytest.mark.parametrize(
        ("command", "program"),
        [(CHECK, "python -m mossgrove"), (CONSOLE_SCRIPT, "mossgrove-check")],
        ids=["-m", "console-script"],
    )
    def test_version(self, command: list[str], program: str, tmp_path: Path) -> None:
        done = run_program([*command, "--version"], cwd=tmp_path)
        assert (done.returncode, done.stdout, done.stderr) == (0, f"{program} {VERSION}\n", "")

    @pytest.mark.parametrize("arguments", [["--bogus"], ["--quiet", "--json"], ["extra"]], ids=str)
    def test_bad_arguments_exit_2_with_usage(self, arguments: list[str], tmp_path: Path) -> None:
        done = run_program([*CONSOLE_SCRIPT, *arguments], cwd=tmp_path)
        assert done.returncode == 2
        assert done.stdout == ""
        assert done.stderr.startswith("usage: mossgrove-check ")

    def test_importing_the_main_module_runs_nothing(self) -> None:
        done = run_python(
            "import mossgrove.__main__, pydoc; print(pydoc.render_doc(mossgrove.__main__).splitlines()[0])"
        )
        assert (
            done.stdout == "Python Library Documentation: module mossgrove.__main__ in mossgrove\n"
        )


# A broken package, made in a child interpreter before it runs python -m
# mossgrove (through runpy, as -m does): the installed package with one part
# replaced from the test's folder. UTF-8 mode makes the default encoding, with
# which ribbon() reads the document, the same on every platform.
BROKEN_CHILD = """
import os, runpy, shutil, sys
folder = {folder!r}

def write(relative, data):
    path = os.path.join(folder, *relative.split("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path

def use_document(data):
    # ribbon() reads ribbon/ribbon.xml beside its module's file.
    import mossgrove.pyxll as m
    if data is not None:
        write("ribbon/ribbon.xml", data)
    m.__file__ = os.path.join(folder, "pyxll.so")

def startup_module(name, source):
    # Found ahead of the installed mossgrove.<name>.
    import mossgrove
    write(f"startup/{{name}}.py", source.encode())
    mossgrove.__path__.insert(0, os.path.join(folder, "startup"))

def entry_points(text, **modules):
    # A distribution found ahead of the installed one, with its own entry points.
    from importlib.metadata import distribution
    info = f"dist/mossgrove-{{distribution('mossgrove').version}}.dist-info"
    write(f"{{info}}/METADATA", distribution("mossgrove").read_text("METADATA").encode())
    write(f"{{info}}/entry_points.txt", text.encode())
    for name, source in modules.items():
        write(f"dist/{{name}}.py", source.encode())
    sys.path.insert(0, os.path.join(folder, "dist"))

def doctored_module(old, new):
    # A copy of the built module whose import of DLL old names DLL new instead.
    import mossgrove.pyxll as m
    with open(m.__file__, "rb") as f:
        data = f.read()
    assert data.count(old + b"\\0") == 1 and len(new) <= len(old)
    data = data.replace(old + b"\\0", new.ljust(len(old) + 1, b"\\0"))
    shutil.copytree(os.path.join(os.path.dirname(m.__file__), "ribbon"),
                    os.path.join(folder, "ribbon"))
    m.__file__ = write(os.path.basename(m.__file__), data)

{setup}
sys.argv[1:] = {arguments!r}
runpy.run_module("mossgrove", run_name="__main__", alter_sys=True)
"""

SCHEMA_2009 = "http://schemas.microsoft.com/office/2009/07/customui"


def document(body: str, root: str = f'customUI xmlns="{SCHEMA_2009}"') -> bytes:
    """A ribbon document: the declaration on line 1, the root on line 2, the body from line 3."""
    return (
        f'<?xml version="1.0" encoding="utf-8"?>\n<{root}>\n{body}\n</{root.split()[0]}>\n'
    ).encode()


def uses(data: bytes | None) -> str:
    """Setup code: the package's document replaced by data (None: no document)."""
    return f"use_document({data!r})"


def tab(*groups: str) -> str:
    return f'<ribbon><tabs><tab id="t" label="T">{"".join(groups)}</tab></tabs></ribbon>'


ASCII_RULE = (
    "the host reads the document in the interpreter's default encoding (the ANSI code page "
    "on Windows), so it must be ASCII: write any other character as an XML character reference"
)
CACHE_ENTRY = f"{SOURCE_PATH}:{WITH_OPEN_LINE}"

# id: (setup run in the child, the verdict line, whether the failing code's
# traceback is shown on stderr). In verdicts, {folder} is the test's folder,
# {document} its ribbon/ribbon.xml and {startup} its start-up modules' folder.
# The texts of two faults of the document that several rows expect.
NOT_WELL_FORMED = (
    "the document is not well-formed XML (mismatched tag): an end tag does not match the "
    "element it closes: close each element with its own name, the last opened first"
)
XML_NAME_RULE = (
    "(a letter or _ first, then letters, digits, _, - or .; no colon, no space): correct it"
)
# The verdict when the distribution declares no pyxll entry point ribbon.
NO_RIBBON_ENTRY_POINT = (
    f"mossgrove will not start: mossgrove {VERSION} declares no pyxll entry point ribbon "
    "(in {folder}dist"
    + os.sep
    + f"mossgrove-{VERSION}.dist-info"
    + os.sep
    + "entry_points.txt): install a sound build: "
)
BROKEN = {
    "document-not-well-formed": (
        uses(document(tab('<group id="g">'))),
        "mossgrove will start without its ribbon: {document}:3:53: " + NOT_WELL_FORMED,
        False,
    ),
    "document-in-an-ansi-code-page": (
        uses(document(tab('<group id="g" label="Caf\xe9"/>')).replace(b"\xc3\xa9", b"\xe9")),
        (
            "mossgrove will start without its ribbon: ribbon() failed: {document}:3:61: the byte "
            f"0xe9 is not ASCII (nor UTF-8); {ASCII_RULE}"
        ),
        False,
    ),
    "document-not-ascii": (
        uses(document(tab('<group id="g" label="Caf\xe9"/>'))),
        (
            "mossgrove will start with its ribbon misread or missing, depending on the code page: "
            f"{{document}}:3:61: the character '\xe9' (U+00E9) is not ASCII: write it as &#233;; "
            f"{ASCII_RULE}"
        ),
        False,
    ),
    "document-with-a-byte-order-mark": (
        uses(b"\xef\xbb\xbf" + document(tab())),
        (
            "mossgrove will start with its ribbon misread or missing, depending on the code page: "
            "{document}:1:1: the document starts with a UTF-8 byte-order mark (EF BB BF), which "
            "the host reads as text before the XML declaration: save it without a byte-order mark"
        ),
        False,
    ),
    "document-with-a-byte-order-mark-in-an-ansi-code-page": (
        uses(
            b"\xef\xbb\xbf"
            + document(tab('<group id="g" label="Caf\xe9"/>')).replace(b"\xc3\xa9", b"\xe9")
        ),
        (
            "mossgrove will start without its ribbon: ribbon() failed: {document}:1:1: the "
            "document starts with a UTF-8 byte-order mark (EF BB BF), which the host reads as "
            "text before the XML declaration: save it without a byte-order mark; ribbon() "
            f"failed: {{document}}:3:61: the byte 0xe9 is not ASCII (nor UTF-8); {ASCII_RULE}"
        ),
        False,
    ),
    "document-with-a-duplicated-id": (
        uses(document(tab('<group id="g"/>', '\n<group id="g"/>'))),
        (
            "mossgrove will start without its ribbon: {document}:4:1: id 'g' of <group> repeats "
            "the id of <group> on line 3: each id must be unique in the document, or the host "
            "refuses the ribbon; rename one"
        ),
        False,
    ),
    "document-with-an-id-not-a-name": (
        uses(document(tab('<group id="1st group"/>'))),
        (
            "mossgrove will start without its ribbon: {document}:3:37: id '1st group' of <group> "
            "is not an XML name " + XML_NAME_RULE
        ),
        False,
    ),
    "document-with-an-id-that-only-starts-as-a-name": (
        uses(document(tab('<group id="g 1"/>'))),
        (
            "mossgrove will start without its ribbon: {document}:3:37: id 'g 1' of <group> "
            "is not an XML name " + XML_NAME_RULE
        ),
        False,
    ),
    "document-with-an-idq-that-only-starts-as-a-name": (
        uses(document(tab('<group idQ="tab!"/>'))),
        (
            "mossgrove will start without its ribbon: {document}:3:37: idQ 'tab!' of <group> "
            "is not a qualified XML name (prefix:name): correct it"
        ),
        False,
    ),
    "document-not-ascii-and-not-well-formed": (
        uses(document(tab('<group id="g" label="Caf\xe9"/>', '\n<group id="h">'))),
        (
            "mossgrove will start without its ribbon: "
            f"{{document}}:3:61: the character '\xe9' (U+00E9) is not ASCII: write it as &#233;; "
            f"{ASCII_RULE}; {{document}}:4:17: " + NOT_WELL_FORMED
        ),
        False,
    ),
    "document-not-ascii-with-a-duplicated-id": (
        uses(document(tab('<group id="g" label="Caf\xe9"/>', '\n<group id="g"/>'))),
        (
            "mossgrove will start without its ribbon: "
            f"{{document}}:3:61: the character '\xe9' (U+00E9) is not ASCII: write it as &#233;; "
            f"{ASCII_RULE}; {{document}}:4:1: id 'g' of <group> repeats the id of <group> on "
            "line 3: each id must be unique in the document, or the host refuses the ribbon; "
            "rename one"
        ),
        False,
    ),
    "document-in-an-ansi-code-page-with-the-euro-sign": (
        # 0x80 is the euro sign of code page 1252, the first byte beyond ASCII.
        uses(document(tab('<group id="g" label="\u20ac"/>')).replace("\u20ac".encode(), b"\x80")),
        (
            "mossgrove will start without its ribbon: ribbon() failed: {document}:3:58: the byte "
            f"0x80 is not ASCII (nor UTF-8); {ASCII_RULE}"
        ),
        False,
    ),
    "document-in-another-namespace": (
        uses(
            document(
                tab(), root='customUI xmlns="http://schemas.microsoft.com/office/2007/customui"'
            )
        ),
        (
            "mossgrove will start without its ribbon: {document}:2:1: the root is <customUI> in "
            "namespace http://schemas.microsoft.com/office/2007/customui, not <customUI> in "
            "http://schemas.microsoft.com/office/2006/01/customui or "
            "http://schemas.microsoft.com/office/2009/07/customui: Office reads no ribbon from it; "
            f'write <customUI xmlns="{SCHEMA_2009}">'
        ),
        False,
    ),
    "document-with-another-root": (
        uses(document(tab(), root=f'customui xmlns="{SCHEMA_2009}"')),
        (
            "mossgrove will start without its ribbon: {document}:2:1: the root is <customui> in "
            f"namespace {SCHEMA_2009}, not <customUI> in "
            "http://schemas.microsoft.com/office/2006/01/customui or "
            "http://schemas.microsoft.com/office/2009/07/customui: Office reads no ribbon from it; "
            f'write <customUI xmlns="{SCHEMA_2009}">'
        ),
        False,
    ),
    "document-missing": (
        uses(None),
        (
            f"mossgrove will start without its ribbon: ribbon() failed at {CACHE_ENTRY}: "
            "FileNotFoundError: [Errno 2] No such file or directory: {document!r}"
        ),
        True,
    ),
    "startup-module-exits": (
        "startup_module('plot', 'import sys\\nsys.exit(0)\\n')",
        (
            "mossgrove will start without mossgrove.plot: import of mossgrove.plot failed at "
            "{startup}plot.py:2: SystemExit with exit code 0"
        ),
        True,
    ),
    "startup-module-raises": (
        "startup_module('risk', 'x = 1\\nraise RuntimeError(\"no data\")\\n')",
        (
            "mossgrove will start without mossgrove.risk: import of mossgrove.risk failed at "
            "{startup}risk.py:2: RuntimeError: no data"
        ),
        True,
    ),
    "startup-module-raises-in-a-function": (
        "startup_module('optimize', 'def load():\\n    raise KeyError(\"grid\")\\n\\nload()\\n')",
        (
            "mossgrove will start without mossgrove.optimize: import of mossgrove.optimize failed "
            "at {startup}optimize.py:2: KeyError: 'grid'"
        ),
        True,
    ),
    "startup-module-syntax-error": (
        "startup_module('data', 'def f(:\\n')",
        (
            "mossgrove will start without mossgrove.data: import of mossgrove.data failed at "
            "{startup}data.py:1:7: SyntaxError: invalid syntax"
        ),
        True,
    ),
    "startup-module-blocked": (
        "sys.modules['mossgrove.params'] = None",
        (
            "mossgrove will start without mossgrove.params: import of mossgrove.params failed: "
            "ModuleNotFoundError: import of mossgrove.params halted; None in sys.modules"
            f"{module_not_found_hint('mossgrove.data')}; "
            f"mossgrove {VERSION} lacks mossgrove.params, which its modules() names: install a "
            f'sound build over it: "{sys.executable}" -m pip install --force-reinstall {WHEEL}'
        ),
        False,
    ),
    "startup-module-not-there": (
        (
            "entry_points('[pyxll]\\nmodules = host:modules\\nribbon = mossgrove.pyxll:ribbon\\n', "
            'host=\'def modules():\\n    return ["mossgrove.data", "mossgrove.absent"]\\n\')'
        ),
        (
            "mossgrove will start without mossgrove.absent: import of mossgrove.absent failed: "
            "ModuleNotFoundError: No module named 'mossgrove.absent'"
            f"{module_not_found_hint('mossgrove.plot')}; "
            f"mossgrove {VERSION} lacks mossgrove.absent, which its modules() names: install a "
            f'sound build over it: "{sys.executable}" -m pip install --force-reinstall {WHEEL}'
        ),
        False,
    ),
    "startup-module-lacks-what-it-imports": (
        "startup_module('plot', 'import mossgrove_absent_dependency\\n')",
        (
            "mossgrove will start without mossgrove.plot: import of mossgrove.plot failed at "
            "{startup}plot.py:1: ModuleNotFoundError: No module named 'mossgrove_absent_dependency'"
        ),
        True,
    ),
    "two-startup-modules-and-the-document": (
        (
            "startup_module('plot', 'raise ValueError(1)\\n'); "
            "startup_module('risk', 'raise ValueError(2)\\n'); use_document(None)"
        ),
        (
            "mossgrove will start without mossgrove.plot, mossgrove.risk and its ribbon: import of "
            "mossgrove.plot failed at {startup}plot.py:1: ValueError: 1; import of mossgrove.risk "
            "failed at {startup}risk.py:1: ValueError: 2; ribbon() failed at "
            f"{CACHE_ENTRY}: FileNotFoundError: [Errno 2] No such file or directory: {{document!r}}"
        ),
        True,
    ),
    "entry-point-missing": (
        "entry_points('[pyxll]\\nmodules = mossgrove.pyxll:modules\\n')",
        NO_RIBBON_ENTRY_POINT,
        False,
    ),
    "entry-point-only-in-another-group": (
        (
            "entry_points('[pyxll]\\nmodules = mossgrove.pyxll:modules\\n"
            "[console_scripts]\\nribbon = mossgrove.pyxll:ribbon\\n')"
        ),
        NO_RIBBON_ENTRY_POINT,
        False,
    ),
    "entry-point-of-another-group-passed-over": (
        (
            "entry_points('[pyxll]\\nmodules = host:modules\\nribbon = mossgrove.pyxll:ribbon\\n"
            "[gui_scripts]\\nmodules = mossgrove.pyxll:modules\\n', "
            "host='def modules():\\n    return \"mossgrove.data\"\\n')"
        ),
        "mossgrove will not start: modules() returned 'mossgrove.data', not a list of module names",
        False,
    ),
    "entry-point-unloadable": (
        (
            "entry_points('[pyxll]\\nmodules = mossgrove.pyxll:modules\\n"
            "ribbon = mossgrove.pyxll:ribbons\\n')"
        ),
        (
            "mossgrove will not start: loading the entry point ribbon = mossgrove.pyxll:ribbons "
            f"failed: {missing_attribute_text('mossgrove.pyxll', 'ribbon', 'ribbons')}"
        ),
        False,
    ),
    "entry-point-exits": (
        (
            "entry_points('[pyxll]\\nmodules = host:modules\\nribbon = mossgrove.pyxll:ribbon\\n', "
            "host='import sys\\ndef modules():\\n    sys.exit(3)\\n')"
        ),
        "mossgrove will not start: modules() failed at {folder}dist"
        + os.sep
        + "host.py:3: SystemExit with exit code 3",
        True,
    ),
    "entry-point-returns-a-name": (
        (
            "entry_points('[pyxll]\\nmodules = host:modules\\nribbon = mossgrove.pyxll:ribbon\\n', "
            "host='def modules():\\n    return \"mossgrove.data\"\\n')"
        ),
        "mossgrove will not start: modules() returned 'mossgrove.data', not a list of module names",
        False,
    ),
    "entry-point-returns-a-list-with-a-non-name": (
        (
            "entry_points('[pyxll]\\nmodules = host:modules\\nribbon = mossgrove.pyxll:ribbon\\n', "
            "host='def modules():\\n    return [\"mossgrove.data\", None]\\n')"
        ),
        (
            "mossgrove will not start: modules() returned ['mossgrove.data', None], not a list of "
            "module names"
        ),
        False,
    ),
    "ribbon-returns-bytes": (
        (
            "entry_points('[pyxll]\\nmodules = mossgrove.pyxll:modules\\nribbon = host:ribbon\\n', "
            'host=\'def ribbon():\\n    return ("r.xml", b"<customUI/>")\\n\')'
        ),
        (
            "mossgrove will start without its ribbon: ribbon() returned ('r.xml', b'<customUI/>'), "
            "not (path, text)"
        ),
        False,
    ),
    "ribbon-returns-nothing": (
        (
            "entry_points('[pyxll]\\nmodules = mossgrove.pyxll:modules\\nribbon = host:ribbon\\n', "
            "host='def ribbon():\\n    pass\\n')"
        ),
        "mossgrove will start without its ribbon: ribbon() returned None, not (path, text)",
        False,
    ),
    "check-itself-fails": (
        (
            "import pathlib\n"
            "def resolve(self, strict=False):\n"
            "    raise OSError(36, 'File name too long')\n"
            "pathlib.Path.resolve = resolve"
        ),
        "mossgrove cannot be checked: the start-up check itself failed (in installed_package_dir, {check}:",
        False,
    ),
}
if ON_WINDOWS:
    BROKEN["dll-beside-python-only"] = (
        "doctored_module(b'KERNEL32.dll', b'libffi-8.dll')",
        (
            "mossgrove will not start: {folder}pyxll.cp311-win_amd64.pyd: needs libffi-8.dll, "
            f"which is neither {INTERPRETER_DLL}, nor the C runtime that {INTERPRETER_DLL} loads, "
            "nor a system DLL (this python finds it at {python}libffi-8.dll; Excel's process "
            "does not look there): link it in statically or ship it beside the .pyd"
        ),
        False,
    )
# Verdicts that end with text the table leaves open (an install command, a line number).
OPEN_ENDED = {
    "entry-point-missing",
    "entry-point-only-in-another-group",
    "check-itself-fails",
    "startup-module-blocked",
    "startup-module-not-there",
}


# id: (setup run in the child, what the interrupt line says was in progress,
# the start of the last line shown before it).
INTERRUPTED = {
    "startup-module": (
        "startup_module('optimize', 'raise KeyboardInterrupt')",
        "importing mossgrove.optimize",
        "  mossgrove.data ",
    ),
    "modules-entry-point-module": (
        (
            "entry_points('[pyxll]\\nmodules = host:modules\\nribbon = mossgrove.pyxll:ribbon\\n', "
            "host='raise KeyboardInterrupt\\ndef modules():\\n    return []\\n')"
        ),
        "loading the entry point modules = host:modules",
        f"mossgrove {VERSION} start-up, ",
    ),
    "ribbon-entry-point-module": (
        (
            "entry_points('[pyxll]\\nmodules = mossgrove.pyxll:modules\\nribbon = host:ribbon\\n', "
            "host='raise KeyboardInterrupt\\ndef ribbon():\\n    pass\\n')"
        ),
        "loading the entry point ribbon = host:ribbon",
        "loading the entry point modules = mossgrove.pyxll:modules: ",
    ),
    "ribbon-call": (
        (
            "entry_points('[pyxll]\\nmodules = mossgrove.pyxll:modules\\nribbon = host:ribbon\\n', "
            "host='def ribbon():\\n    raise KeyboardInterrupt\\n')"
        ),
        "calling ribbon()",
        "  slowest import: ",
    ),
}


def run_child(setup: str, folder: Path, *arguments: str) -> Completed:
    code = BROKEN_CHILD.format(folder=str(folder), setup=setup, arguments=list(arguments))
    # The child's output in the encoding this process reads it in.
    output = {"PYTHONIOENCODING": locale.getpreferredencoding(False)}
    return run_python(code, args=("-X", "utf8"), env=output, check=False)


def run_broken(case: str, folder: Path, *arguments: str) -> tuple[Completed, str]:
    setup, verdict, _ = BROKEN[case]
    # Where the failing function of check-itself-fails is.
    import mossgrove._startup_check.environment as check

    expected = verdict.format(
        folder=f"{folder}{os.sep}",
        document=str(folder / "ribbon" / "ribbon.xml"),
        startup=f"{folder / 'startup'}{os.sep}",
        check=check.__file__,
        python=f"{Path(sys.executable).parent}{os.sep}",
    )
    return run_child(setup, folder, *arguments), expected


def assert_verdict(case: str, line: str, expected: str) -> None:
    if case in OPEN_ENDED:
        assert line.startswith(expected), line
    else:
        assert line == expected


class TestBrokenPackages:
    @pytest.mark.parametrize("case", BROKEN)
    def test_verdict_names_the_cause_exit_1(self, case: str, tmp_path: Path) -> None:
        done, expected = run_broken(case, tmp_path)
        assert done.returncode == 1, done.stderr
        lines = done.stdout.splitlines()
        assert_verdict(case, lines[-1], expected)

    @pytest.mark.parametrize("case", BROKEN)
    def test_traceback_only_of_the_failing_code(self, case: str, tmp_path: Path) -> None:
        done, _ = run_broken(case, tmp_path)
        shows_traceback = BROKEN[case][2]
        if not shows_traceback:
            assert done.stderr == ""
            return
        assert done.stderr.startswith("\n")
        report = json.loads(run_broken(case, tmp_path / "again", "--json")[0].stdout)
        with_frames = [failure for failure in report["failures"] if failure["traceback"]]
        assert done.stderr.count("Traceback (most recent call last):") == len(with_frames)
        assert "_startup_check" not in done.stderr
        assert "importlib" not in done.stderr

    @pytest.mark.parametrize("case", BROKEN)
    def test_quiet_prints_the_verdict_alone(self, case: str, tmp_path: Path) -> None:
        done, expected = run_broken(case, tmp_path, "--quiet")
        assert done.returncode == 1
        assert done.stdout.count("\n") == 1
        assert_verdict(case, done.stdout.rstrip("\n"), expected)

    @pytest.mark.parametrize("case", BROKEN)
    def test_json_holds_each_failure_once(self, case: str, tmp_path: Path) -> None:
        done, expected = run_broken(case, tmp_path, "--json")
        assert done.returncode == 1, done.stderr
        report = json.loads(done.stdout)
        assert (report["format_version"], report["started"]) == (1, False)
        assert_verdict(case, report["verdict"], expected)
        messages = [failure["message"] for failure in report["failures"]]
        assert report["verdict"].split(": ", 1)[1] == "; ".join(messages)
        for failure in report["failures"]:
            assert all(set(entry) == {"file", "line", "function"} for entry in failure["traceback"])

    def test_a_failed_import_is_timed_and_the_others_go_on(self, tmp_path: Path) -> None:
        done, _ = run_broken("startup-module-exits", tmp_path, "--json")
        report = json.loads(done.stdout)
        assert [(m["name"], m["imported"]) for m in report["modules"]] == [
            (name, name != "mossgrove.plot") for name in MODULE_NAMES
        ]
        assert all(isinstance(m["seconds"], float) for m in report["modules"])
        assert report["ribbon"]["groups"] == GROUPS
        (failure,) = report["failures"]
        assert (failure["step"], failure["module"]) == (
            "import of mossgrove.plot",
            "mossgrove.plot",
        )
        assert failure["traceback"] == [
            {"file": str(tmp_path / "startup" / "plot.py"), "line": 2, "function": "<module>"}
        ]

    def test_the_module_entry_of_a_failing_ribbon_call(self, tmp_path: Path) -> None:
        done, _ = run_broken("document-missing", tmp_path)
        assert (
            f'File "{SOURCE_PATH}", line {WITH_OPEN_LINE}, in mossgrove.pyxll.ribbon' in done.stderr
        )
        assert done.stderr.rstrip().endswith("ribbon.xml'")

    @pytest.mark.parametrize("case", INTERRUPTED)
    def test_an_interrupt_stops_the_check_with_one_line_naming_the_step_exit_130(
        self, case: str, tmp_path: Path
    ) -> None:
        setup, doing, last_line = INTERRUPTED[case]
        done = run_child(setup, tmp_path)
        assert (done.returncode, done.stderr) == (
            130,
            f"python -m mossgrove: interrupted while {doing}\n",
        )
        # The steps that ended were shown as they ended; the verdict never came.
        lines = done.stdout.splitlines()
        assert lines[0].startswith(f"mossgrove {VERSION} start-up, as the PyXLL host runs it ")
        assert lines[-1].startswith(last_line), done.stdout
        assert not any(line.startswith("mossgrove will") for line in lines)

    @pytest.mark.parametrize("arguments", [["--quiet"], ["--json"]], ids=["quiet", "json"])
    @pytest.mark.parametrize("case", INTERRUPTED)
    def test_an_interrupt_with_quiet_or_json_prints_nothing_on_stdout(
        self, case: str, arguments: list[str], tmp_path: Path
    ) -> None:
        setup, doing, _ = INTERRUPTED[case]
        done = run_child(setup, tmp_path, *arguments)
        assert (done.returncode, done.stdout, done.stderr) == (
            130,
            "",
            f"python -m mossgrove: interrupted while {doing}\n",
        )

    @pytest.mark.skipif(ON_WINDOWS, reason="SIGINT is sent to a process on POSIX alone")
    def test_a_hanging_import_shows_the_lines_before_it_and_sigint_names_it(
        self, tmp_path: Path
    ) -> None:
        # The module says on stderr that it hangs, then waits on stdin until
        # the interrupt; the lines printed by then are in the pipe already.
        hang = (
            "import sys\nsys.stderr.write('hanging\\n')\nsys.stderr.flush()\nsys.stdin.readline()\n"
        )
        setup = (
            "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"
            f"startup_module('params', {hang!r})"
        )
        code = BROKEN_CHILD.format(folder=str(tmp_path), setup=setup, arguments=[])
        env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
        child = subprocess.Popen(
            [sys.executable, "-P", "-X", "utf8", "-c", code],
            cwd=tmp_path,
            env=env,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        try:
            assert child.stderr is not None and child.stdout is not None
            said = b""
            while not said.endswith(b"hanging\n"):
                chunk = os.read(child.stderr.fileno(), 4096)
                assert chunk, f"the child ended before it hung: {said!r}"
                said += chunk
            assert said == b"hanging\n"
            os.set_blocking(child.stdout.fileno(), False)
            shown = os.read(child.stdout.fileno(), 1 << 16).decode()
            os.set_blocking(child.stdout.fileno(), True)
            child.send_signal(signal.SIGINT)
            stdout, stderr = child.communicate(timeout=120)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        lines = shown.splitlines()
        assert [line.split()[:2] for line in lines if line.startswith("  mossgrove.")] == [
            ["mossgrove.data", "imported"],
            ["mossgrove.optimize", "imported"],
        ]
        assert lines[-1].startswith("  mossgrove.optimize ")
        assert (child.returncode, stdout, stderr) == (
            130,
            b"",
            b"python -m mossgrove: interrupted while importing mossgrove.params\n",
        )


# id of a BROKEN case: (whether ribbon() itself failed, whether the document
# it returned could not be read).
RIBBON_LINES = {
    "document-not-well-formed": (False, True),
    "document-not-ascii-and-not-well-formed": (False, True),
    "document-with-a-duplicated-id": (False, False),
    "document-not-ascii": (False, False),
    "document-missing": (True, False),
    "document-in-an-ansi-code-page": (True, False),
    "ribbon-returns-nothing": (True, False),
}


class TestReportLines:
    @pytest.mark.parametrize("case", RIBBON_LINES)
    def test_ribbon_is_failed_only_when_the_call_failed(self, case: str, tmp_path: Path) -> None:
        call_failed, unread = RIBBON_LINES[case]
        done, _ = run_broken(case, tmp_path)
        lines = done.stdout.splitlines()
        (ribbon_line,) = [line for line in lines if line.startswith("ribbon() in ")]
        assert ribbon_line.endswith(" ms: FAILED" if call_failed else " ms:"), ribbon_line
        document_line = "  document FAILED: Office reads no ribbon from it"
        assert (document_line in lines) == unread
        path_line = f"  path   {tmp_path / 'ribbon' / 'ribbon.xml'}"
        assert (path_line in lines) == (not call_failed)
        assert ("  tabs   t" in lines) == (not call_failed and not unread)

    @pytest.mark.parametrize(
        ("body", "verdict", "tabs_line"),
        [
            ("<ribbon/>", "ribbon document read (no tab added)", "  tabs   (none)"),
            ("", "ribbon document read (no tab added)", "  tabs   (none)"),
            (tab(), "ribbon document read (1 tab, 0 groups)", "  tabs   t"),
            (tab('<group id="g"/>'), "ribbon document read (1 tab, 1 group)", "  tabs   t"),
            # An idQ names a container that several documents share: it may repeat.
            (
                tab('<group idQ="x:g"/>', '\n<group idQ="x:g"/>'),
                "ribbon document read (1 tab, 2 groups)",
                "  groups x:g, x:g",
            ),
        ],
        ids=[
            "empty-ribbon",
            "no-ribbon",
            "a-tab-without-groups",
            "a-tab-and-a-group",
            "a-repeated-idq",
        ],
    )
    def test_the_verdict_counts_what_the_document_adds(
        self, body: str, verdict: str, tabs_line: str, tmp_path: Path
    ) -> None:
        root = f'customUI xmlns="{SCHEMA_2009}" xmlns:x="urn:x"'
        done = run_child(uses(document(body, root=root)), tmp_path)
        assert done.returncode == 0, done.stdout + done.stderr
        lines = done.stdout.splitlines()
        assert lines[-1] == f"mossgrove will start: 5 of 5 modules imported, {verdict}"
        assert tabs_line in lines

    @pytest.mark.parametrize(
        ("setup", "modules_line"),
        [
            (
                "entry_points('[pyxll]\\nmodules = host:modules\\nribbon = mossgrove.pyxll:ribbon\\n', "
                "host='def modules():\\n    return []\\n')",
                "modules() named no modules in ",
            ),
            (
                "entry_points('[pyxll]\\nmodules = host:modules\\nribbon = mossgrove.pyxll:ribbon\\n', "
                "host='def modules():\\n    return [\"mossgrove.data\"]\\n')",
                "modules() named 1 module in ",
            ),
            (
                "entry_points('[pyxll]\\nmodules = host:modules\\nribbon = mossgrove.pyxll:ribbon\\n', "
                "host='def modules():\\n    return \"mossgrove.data\"\\n')",
                "modules() in ",
            ),
        ],
        ids=["none", "one", "not-a-list"],
    )
    def test_the_modules_line_says_what_modules_returned(
        self, setup: str, modules_line: str, tmp_path: Path
    ) -> None:
        done = run_child(setup, tmp_path)
        (line,) = [line for line in done.stdout.splitlines() if line.startswith("modules() ")]
        assert line.startswith(modules_line), line
        assert line.endswith(" ms: FAILED") == (modules_line == "modules() in ")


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


def older_python(minor: int) -> str | None:
    """An interpreter of Python 3.minor on this machine that runs: the
    system's python3.N, or pyenv's newest (its shims on PATH are not
    interpreters). None on Windows, where those are not to be had (under
    Wine, the Linux machine's own would be found through its Z: drive)."""
    if ON_WINDOWS:
        return None
    found = [f"/usr/bin/python3.{minor}"]
    pyenv = Path(os.environ.get("PYENV_ROOT") or Path.home() / ".pyenv") / "versions"
    if pyenv.is_dir():
        releases = [
            folder for folder in pyenv.iterdir() if re.fullmatch(rf"3\.{minor}\.\d+", folder.name)
        ]
        releases.sort(key=lambda folder: int(folder.name.split(".")[2]), reverse=True)
        found += [str(folder / "bin" / "python") for folder in releases]
    for path in found:
        if os.path.isfile(path):
            ran = subprocess.run([path, "-c", "pass"], capture_output=True, check=False)
            if ran.returncode == 0:
                return path
    return None


class TestWhereItRuns:
    @pytest.mark.parametrize("minor", range(6, 11), ids=lambda minor: f"3.{minor}")
    def test_a_python_older_than_3_11_gets_the_verdict_in_one_line_from_a_checkout(
        self, minor: int
    ) -> None:
        older = older_python(minor)
        if older is None:
            where = "for Windows here" if ON_WINDOWS else "on this machine"
            pytest.skip(f"no Python 3.{minor} {where}")
        # From a checkout, an older Python reaches the package's __main__.
        done = run_program([older, "-m", "mossgrove"], cwd=REPO_ROOT)
        assert (done.returncode, done.stderr) == (1, "")
        ran = run_program([older, "-c", "import sys; print(sys.version.split()[0])"], cwd=REPO_ROOT)
        with (REPO_ROOT / "pyproject.toml").open("rb") as file:
            requires = tomllib.load(file)["project"]["requires-python"]
        assert done.stdout == (
            f"mossgrove will not start: it requires Python {requires} (from "
            f"{REPO_ROOT / 'pyproject.toml'}) and this is Python {ran.stdout.strip()} ({older}): "
            "install it with the pip of a Python that it admits\n"
        )

    def test_a_python_older_than_3_11_gets_the_verdict_in_one_line_without_a_checkout(
        self, tmp_path: Path
    ) -> None:
        older = next(filter(None, map(older_python, range(10, 5, -1))), None)
        if older is None:
            where = "for Windows here" if ON_WINDOWS else "on this machine"
            pytest.skip(f"no Python older than 3.11 {where}")
        copy_package_sources(tmp_path)
        done = run_program([older, "-m", "mossgrove"], cwd=tmp_path)
        assert (done.returncode, done.stderr) == (1, "")
        (line,) = done.stdout.splitlines()
        assert line.startswith("mossgrove will not start: it needs a newer CPython and this is ")
        assert line.endswith(f"({older}): install it with the pip of a Python that it admits")

    @needs_venv
    @pytest.mark.parametrize(
        ("requires", "fits"), [(">=3.11", True), (">=3.999", False)], ids=["fits", "too-old"]
    )
    def test_not_installed_says_so_in_one_line_with_the_install_hint(
        self, requires: str, fits: bool, tmp_path: Path
    ) -> None:
        python = make_bare_venv(tmp_path / "venv")
        checkout = tmp_path / "checkout"
        copy_package_sources(checkout)
        (checkout / "pyproject.toml").write_text(
            f'[project]\nname = "mossgrove"\nrequires-python = "{requires}"\n'
        )
        done = run_program([str(python), "-m", "mossgrove"], cwd=checkout)
        assert done.returncode == 1
        assert done.stderr == ""
        assert done.stdout.count("\n") == 1
        running = ".".join(map(str, sys.version_info[:3]))
        assert done.stdout.startswith(
            "mossgrove will not start: the distribution mossgrove is not installed in this "
            f"interpreter ({python}, Python {running}); "
        )
        if fits:
            assert (
                f'install it with: "{python}" -m pip install "{checkout.resolve()}"' in done.stdout
            )
        else:
            assert done.stdout.endswith(
                f"it cannot be installed here: mossgrove requires Python {requires} (from "
                f"{checkout.resolve() / 'pyproject.toml'}) and this is Python {running}: install "
                "it with the pip of a Python that it admits: <python> -m pip install "
                f'"{checkout.resolve()}"\n'
            )

    def test_installed_in_a_python_it_does_not_admit_says_so_in_one_line(
        self, tmp_path: Path
    ) -> None:
        # The installed distribution, copied, with a Requires-Python that this
        # Python is beyond, as a newer one is beyond the package's.
        from importlib.metadata import distribution

        if PATH_FIXED_BY_PTH_FILE:
            pytest.skip("PYTHONPATH never reaches this interpreter's path")
        installed = distribution("mossgrove")
        site = Path(str(installed.locate_file(""))).resolve()
        shutil.copytree(site / "mossgrove", tmp_path / "mossgrove")
        dist_info = f"mossgrove-{VERSION}.dist-info"
        shutil.copytree(site / dist_info, tmp_path / dist_info)
        minor = sys.version_info.minor
        metadata = tmp_path / dist_info / "METADATA"
        text = metadata.read_text(encoding="utf-8")
        specifier = f">=3.{minor - 2},<3.{minor}"
        edited = re.sub(r"(?m)^Requires-Python: .*$", f"Requires-Python: {specifier}", text)
        assert edited != text
        metadata.write_text(edited, encoding="utf-8")
        done = run_program(
            [sys.executable, "-P", "-m", "mossgrove"],
            cwd=tmp_path,
            env={"PYTHONPATH": str(tmp_path)},
        )
        assert (done.returncode, done.stderr) == (1, "")
        running = ".".join(map(str, sys.version_info[:3]))
        assert done.stdout == (
            f"mossgrove will not start: mossgrove {VERSION} in this interpreter ({sys.executable}) "
            "was installed against its Requires-Python; it cannot be installed here: mossgrove "
            f"requires Python {specifier} (from its metadata) and this is Python {running}: "
            f"install it with the pip of a Python that it admits (3.{minor - 2}, 3.{minor - 1}): "
            '<python> -m pip install "<the mossgrove wheel of that Python>"\n'
        )

    def test_a_checkout_in_the_working_directory_is_passed_over(self, tmp_path: Path) -> None:
        shadow = copy_package_sources(tmp_path)
        done = run_program([*CHECK, "--json"], cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout)["ribbon"]["path"] == pyxll.ribbon()[0]
        if PATH_FIXED_BY_PTH_FILE:
            assert done.stderr == ""  # the working directory is never on its path
        else:
            assert done.stderr.startswith(f"note: {shadow} shadows the installed mossgrove at ")

    def test_a_checkout_in_the_working_directory_passes_on_the_failure_of_the_installed(
        self, tmp_path: Path
    ) -> None:
        if PATH_FIXED_BY_PTH_FILE:
            pytest.skip("the working directory is never on this interpreter's path")
        copy_package_sources(tmp_path)
        # Blocks a start-up module in the run that passes the checkout over (-P) alone.
        hook = tmp_path / "hook"
        hook.mkdir()
        (hook / "sitecustomize.py").write_text(
            "import sys\nif sys.flags.safe_path:\n    sys.modules['mossgrove.params'] = None\n"
        )
        done = run_program([*CHECK, "--quiet"], cwd=tmp_path, env={"PYTHONPATH": str(hook)})
        assert done.returncode == 1, done.stderr
        assert done.stdout.startswith("mossgrove will start without mossgrove.params: ")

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


@pytest.mark.parametrize(
    ("specifier", "python", "fits"),
    [
        (">=3.11,<3.12", (3, 11, 6), True),
        (">=3.11,<3.12", (3, 12, 0), False),
        (">=3.11,<3.12", (3, 10, 13), False),
        ("==3.11.*", (3, 11, 0), True),
        ("==3.11.*", (3, 12, 1), False),
        ("~=3.11", (3, 13, 0), True),
        ("~=3.11.2", (3, 11, 1), False),
        ("~=3.11.2", (3, 11, 2), True),
        ("!=3.11.4", (3, 11, 4), False),
        (">3.11", (3, 11, 0), False),
        (">=3.11, <4", (3, 11, 0), True),
        ("<=3.11", (3, 11, 0), True),
        (">=3.11 and more", (3, 11, 0), None),
    ],
    ids=str,
)
def test_requires_python(specifier: str, python: tuple[int, ...], fits: bool | None) -> None:
    from mossgrove._startup_check.environment import satisfies

    assert satisfies(python, specifier) is fits


def test_a_requires_python_beyond_the_check_keeps_the_install_command() -> None:
    from types import SimpleNamespace

    from mossgrove._startup_check.environment import install_hint

    hint = install_hint(
        SimpleNamespace(version="1.2.3", metadata={"Requires-Python": ">=3.11 and more"})
    )
    assert hint == f'"{sys.executable}" -m pip install {WHEEL.replace(VERSION, "1.2.3", 1)}'


# The manylinux wheel's name as auditwheel gives it (scripts/check_wheels.sh).
MANYLINUX_SUFFIX = (
    "manylinux1_x86_64.manylinux2014_x86_64.manylinux_2_17_x86_64.manylinux_2_5_x86_64.whl"
)


@pytest.mark.parametrize(
    ("platform", "python", "wheel"),
    [
        ("win-amd64", (3, 11, 9), '"mossgrove-1.2.3-cp311-cp311-win_amd64.whl"'),
        ("win-amd64", (3, 12, 9), '"mossgrove-1.2.3-cp312-cp312-win_amd64.whl"'),
        ("win-amd64", (3, 13, 2), '"mossgrove-1.2.3-cp313-cp313-win_amd64.whl"'),
        ("win32", (3, 11, 0), '"mossgrove-1.2.3-cp311-cp311-win32.whl"'),
        ("win32", (3, 12, 1), '"mossgrove-1.2.3-cp312-cp312-win32.whl"'),
        ("win32", (3, 13, 0), '"mossgrove-1.2.3-cp313-cp313-win32.whl"'),
        ("linux-x86_64", (3, 11, 2), "mossgrove-1.2.3-cp311-cp311-manylinux*_x86_64.whl"),
        ("linux-x86_64", (3, 12, 1), "mossgrove-1.2.3-cp312-cp312-manylinux*_x86_64.whl"),
        ("linux-x86_64", (3, 13, 0), "mossgrove-1.2.3-cp313-cp313-manylinux*_x86_64.whl"),
        (
            "macosx-14.0-arm64",
            (3, 12, 1),
            '"<a checkout of mossgrove: no wheel is built for macosx-14.0-arm64>"',
        ),
        ("win-arm64", (3, 13, 0), '"<a checkout of mossgrove: no wheel is built for win-arm64>"'),
    ],
    ids=str,
)
def test_the_install_hint_names_the_wheel_of_the_interpreters_version_and_bitness(
    platform: str, python: tuple[int, int, int], wheel: str
) -> None:
    # In a child: the interpreter's version and platform are stood in for.
    done = run_python(
        f"""
        import sys, sysconfig
        from types import SimpleNamespace
        import mossgrove._startup_check.environment as environment
        sysconfig.get_platform = lambda: {platform!r}
        sys.version_info = {(*python, "final", 0)!r}
        installed = SimpleNamespace(version="1.2.3", metadata={{"Requires-Python": ">=3.11,<3.14"}})
        print(environment.install_hint(installed, again=True))
        """
    )
    assert done.stdout == f'"{sys.executable}" -m pip install --force-reinstall {wheel}\n'
    if "manylinux" in wheel:
        name = f"mossgrove-1.2.3-cp3{python[1]}-cp3{python[1]}-{MANYLINUX_SUFFIX}"
        assert fnmatch.fnmatchcase(name, wheel)


@pytest.mark.parametrize(
    "python", [(3, 10, 13), (3, 14, 0), (3, 15, 1)], ids=lambda python: ".".join(map(str, python))
)
def test_the_install_hint_of_a_python_it_does_not_admit_names_those_it_does(
    python: tuple[int, int, int],
) -> None:
    done = run_python(
        f"""
        import sys, sysconfig
        from types import SimpleNamespace
        import mossgrove._startup_check.environment as environment
        sysconfig.get_platform = lambda: "win-amd64"
        sys.version_info = {(*python, "final", 0)!r}
        installed = SimpleNamespace(version="1.2.3", metadata={{"Requires-Python": ">=3.11,<3.14"}})
        print(environment.install_hint(installed))
        """
    )
    running = ".".join(map(str, python))
    assert done.stdout == (
        "it cannot be installed here: mossgrove requires Python >=3.11,<3.14 (from its "
        f"metadata) and this is Python {running}: install it with the pip of a Python that it "
        'admits (3.11, 3.12, 3.13): <python> -m pip install "<the mossgrove wheel of that '
        'Python>"\n'
    )


# What the check imports and the package itself does not.
CHECK_IMPORTS = [
    "argparse",
    "dataclasses",
    "importlib.metadata",
    "json",
    "struct",
    "subprocess",
    "tomllib",
    "traceback",
    "xml.parsers.expat",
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


# The PE import table ------------------------------------------------------------


def small_pe(
    imports: list[str], delay_loaded: list[str] = (), pe32: bool = False, exports: list[str] = ()
) -> bytes:
    """A PE file with just the headers, one section and the two import tables
    that the check reads: descriptors first, then the names; then the export
    table, if the file exports any name."""
    section_rva, section_offset = 0x2000, 0x400
    names = b"".join(name.encode() + b"\0" for name in [*imports, *delay_loaded])
    import_size = 20 * (len(imports) + 1)
    delay_size = 32 * (len(delay_loaded) + 1)
    name_rvas = []
    at = section_rva + import_size + delay_size
    for name in [*imports, *delay_loaded]:
        name_rvas.append(at)
        at += len(name) + 1
    table = b"".join(struct.pack("<IIIII", 0, 0, 0, rva, 0) for rva in name_rvas[: len(imports)])
    table += bytes(20)
    table += b"".join(
        struct.pack("<IIIIIIII", 1, rva, 0, 0, 0, 0, 0, 0) for rva in name_rvas[len(imports) :]
    )
    table += bytes(32) + names
    directories = [(0, 0)] * 16
    if exports:
        export_rva = section_rva + len(table)
        pointers_rva = export_rva + 40
        at = pointers_rva + 4 * len(exports)
        pointers = b""
        for name in exports:
            pointers += struct.pack("<I", at)
            at += len(name) + 1
        directory = struct.pack(
            "<IIHHIIIIIII", 0, 0, 0, 0, 0, 1, 0, len(exports), 0, pointers_rva, 0
        )
        table += directory + pointers + b"".join(name.encode() + b"\0" for name in exports)
        directories[0] = (export_rva, len(table) - (export_rva - section_rva))
    optional_size = 224 if pe32 else 240
    directories[1] = (section_rva, import_size)
    if delay_loaded:
        directories[13] = (section_rva + import_size, delay_size)
    optional = struct.pack("<H", 0x10B if pe32 else 0x20B)
    optional = optional.ljust(92 if pe32 else 108, b"\0") + struct.pack("<I", 16)
    optional += b"".join(struct.pack("<II", *entry) for entry in directories)
    assert len(optional) == optional_size
    section = struct.pack(
        "<8sIIIIIIHHI",
        b".idata",
        len(table),
        section_rva,
        len(table),
        section_offset,
        0,
        0,
        0,
        0,
        0,
    )
    header = b"MZ".ljust(0x3C, b"\0") + struct.pack("<I", 0x40)
    header += b"PE\0\0" + struct.pack("<HHIIIHH", 0x8664, 1, 0, 0, 0, optional_size, 0x2022)
    header += optional + section
    return header.ljust(section_offset, b"\0") + table


@pytest.fixture
def project_pyd(tmp_path: Path) -> Path:
    """The project's own Windows module: the installed one on Windows, else the one
    in the 64-bit wheel of this interpreter's version that the Windows stage built
    in this checkout."""
    if ON_WINDOWS:
        return Path(pyxll.__file__)
    dist = REPO_ROOT / "build-windows" / "dist"
    pattern = f"mossgrove-*-{INTERPRETER_TAG}-{INTERPRETER_TAG}-win_amd64.whl"
    wheels = sorted(dist.glob(pattern))
    if not wheels:
        pytest.skip(
            f"no Windows wheel {pattern} built in {dist}: bash scripts/run_windows.sh makes it"
        )
    with zipfile.ZipFile(wheels[-1]) as wheel:
        (member,) = [name for name in wheel.namelist() if name.endswith(".pyd")]
        return Path(wheel.extract(member, tmp_path))


class TestPeImports:
    @pytest.mark.parametrize(
        ("imports", "delay_loaded", "pe32"),
        [
            (["python311.dll", "KERNEL32.dll"], [], False),
            (["msvcrt.dll"], ["zlib1.dll", "libssl-3.dll"], False),
            ([], [], False),
            (["python311.dll"], ["api-ms-win-crt-runtime-l1-1-0.dll"], True),
        ],
        ids=["imports", "delay-loaded", "none", "pe32"],
    )
    def test_a_small_pe(self, imports: list[str], delay_loaded: list[str], pe32: bool) -> None:
        from mossgrove._startup_check.pe import pe_imports

        assert pe_imports(small_pe(imports, delay_loaded, pe32)) == [*imports, *delay_loaded]

    @pytest.mark.parametrize(
        "damage",
        [
            lambda data: b"ZM" + data[2:],
            lambda data: data[:0x40] + b"NE" + data[0x42:],
            lambda data: data[:0x400],
            lambda data: data[:0x3E],
        ],
        ids=["no-mz", "no-pe-signature", "no-section-data", "truncated-header"],
    )
    def test_a_damaged_file_is_refused(self, damage) -> None:
        from mossgrove._startup_check.pe import pe_imports

        with pytest.raises(ValueError, match=r"^not a PE file with a readable import table: "):
            pe_imports(damage(small_pe(["python311.dll"])))

    def test_the_project_module_matches_objdump(self, project_pyd: Path) -> None:
        from mossgrove._startup_check.pe import pe_imports

        objdump = shutil.which("x86_64-w64-mingw32-objdump")
        if objdump is None:
            pytest.skip("no x86_64-w64-mingw32-objdump here to read the import table with")
        dump = subprocess.run(
            [objdump, "-p", str(project_pyd)], capture_output=True, text=True, check=True
        ).stdout
        expected = [
            line.split(":", 1)[1].strip()
            for line in dump.splitlines()
            if line.strip().startswith("DLL Name:")
        ]
        assert pe_imports(project_pyd.read_bytes()) == expected

    def test_the_project_module_and_a_doctored_copy(self, project_pyd: Path) -> None:
        from mossgrove._startup_check.pe import pe_imports

        data = project_pyd.read_bytes()
        imports = pe_imports(data)
        assert {INTERPRETER_DLL, "msvcrt.dll", "KERNEL32.dll"} <= set(imports)
        doctored = data.replace(b"KERNEL32.dll\0", b"zlib1.dll\0\0\0\0")
        assert pe_imports(doctored) == [
            "zlib1.dll" if name == "KERNEL32.dll" else name for name in imports
        ]


CHECK_PE_IMPORTS = REPO_ROOT / "scripts" / "check_pe_imports.py"


class TestCheckPeImportsScript:
    """scripts/check_pe_imports.py, which the Windows wheels must pass, reads
    PE files with the start-up check's reader."""

    @pytest.mark.parametrize(
        ("tag", "imports", "delay_loaded", "refusal"),
        [
            ("cp311", ["python311.dll", "KERNEL32.dll"], [], None),
            (
                "cp311",
                ["python311.dll"],
                ["zlib1.dll"],
                "delay-loads zlib1.dll, which is not among ",
            ),
            (
                "cp311",
                ["python311.dll"],
                ["MSVCP140.dll"],
                "delay-loads MSVCP140.dll, the C++ standard library's runtime, which Excel's "
                "process does not find",
            ),
            ("cp311", ["python311.dll", "zlib1.dll"], [], "imports zlib1.dll, which is not among "),
            ("cp311", ["KERNEL32.dll"], ["python311.dll"], "imports no python311.dll"),
            ("cp312", ["python312.dll", "KERNEL32.dll"], [], None),
            ("cp313", ["python313.dll", "KERNEL32.dll"], [], None),
            ("cp313", ["python311.dll"], [], "imports no python313.dll"),
            (
                "cp313",
                ["python313.dll", "python311.dll"],
                [],
                "imports python311.dll, which is not",
            ),
            ("cp312", ["python313.dll"], [], "imports python313.dll, which is not among "),
        ],
        ids=[
            "allowed",
            "delay-loaded-foreign",
            "delay-loaded-never",
            "foreign",
            "python-delay-loaded",
            "cp312-allowed",
            "cp313-allowed",
            "cp313-with-another-versions-dll",
            "cp313-with-both-versions-dlls",
            "cp312-with-a-newer-versions-dll",
        ],
    )
    def test_a_small_module_is_passed_or_refused(
        self,
        tag: str,
        imports: list[str],
        delay_loaded: list[str],
        refusal: str | None,
        tmp_path: Path,
    ) -> None:
        module = tmp_path / f"pyxll.{tag}-win_amd64.pyd"
        module.write_bytes(small_pe(imports, delay_loaded, exports=["PyInit_pyxll"]))
        done = run_program([sys.executable, str(CHECK_PE_IMPORTS), str(module)], cwd=tmp_path)
        refused = [line for line in done.stdout.splitlines() if "NOT ALLOWED" in line]
        if refusal is None:
            assert (done.returncode, refused) == (0, []), done.stdout + done.stderr
        else:
            assert done.returncode == 1, done.stdout + done.stderr
            assert any(f"NOT ALLOWED: {module} {refusal}" in line for line in refused), refused

    @pytest.mark.parametrize(
        "name", ["pyxll.pyd", "pyxll.cp310-win_amd64.pyd", "pyxll.cp313-linux_x86_64.pyd"]
    )
    def test_a_module_of_no_known_version_is_refused(self, name: str, tmp_path: Path) -> None:
        module = tmp_path / name
        module.write_bytes(small_pe(["python311.dll"], [], exports=["PyInit_pyxll"]))
        done = run_program([sys.executable, str(CHECK_PE_IMPORTS), str(module)], cwd=tmp_path)
        assert done.returncode == 1, done.stdout + done.stderr
        assert f"{module}: not a module named pyxll.<tag>-<platform>.pyd for one of " in (
            done.stderr
        ), done.stderr


class TestAsciiDocument:
    def test_every_byte_from_0x80_up_is_reported_and_none_below(self) -> None:
        from mossgrove._startup_check.ribbon_document import encoding_faults

        reported = [
            byte for byte in range(0x100) if encoding_faults(b"<a>" + bytes([byte]) + b"</a>")
        ]
        assert reported == list(range(0x80, 0x100))

    @pytest.mark.parametrize(
        ("data", "found"),
        [
            (b"<a>\x7f</a>", None),
            (b"<a>\x80</a>", "1:4: the byte 0x80 is not ASCII (nor UTF-8)"),
            (b"<a>\n\xff</a>", "2:1: the byte 0xff is not ASCII (nor UTF-8)"),
            (
                b"<a>\xc2\x80</a>",
                "1:4: the character '\\x80' (U+0080) is not ASCII: write it as &#128;",
            ),
            (
                b"<a>\xc3\xbf</a>",
                "1:4: the character '\xff' (U+00FF) is not ASCII: write it as &#255;",
            ),
            (
                b"<a>\xf0\x9f\x98\x80</a>",
                "1:4: the character '\U0001f600' (U+1F600) is not ASCII: write it as &#128512;",
            ),
        ],
        ids=["0x7f", "0x80", "0xff", "U+0080", "U+00FF", "U+1F600"],
    )
    def test_the_first_byte_beyond_ascii_is_named_at_its_place(
        self, data: bytes, found: str | None
    ) -> None:
        from mossgrove._startup_check.ribbon_document import encoding_faults

        faults = encoding_faults(data)
        expected = [] if found is None else [f"{found}; {ASCII_RULE}"]
        assert [f"{f.line}:{f.column}: {f.message}" for f in faults] == expected

    def test_a_byte_order_mark_read_in_an_ansi_code_page_is_reported_alone(
        self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        from mossgrove._startup_check import ribbon_document

        data = b"\xef\xbb\xbf" + document(tab())
        path = tmp_path / "ribbon.xml"
        path.write_bytes(data)
        monkeypatch.setattr(ribbon_document, "default_encoding", lambda: "cp1252")
        report = ribbon_document.check_document(str(path), data.decode("cp1252"))
        assert [failure.message for failure in report.findings] == [
            f"{path}:1:1: the document starts with a UTF-8 byte-order mark (EF BB BF), which the "
            "host reads as text before the XML declaration: save it without a byte-order mark"
        ]
        assert report.ribbon is not None

    @pytest.mark.parametrize("where", ["checkout", "installed"])
    def test_the_shipped_document_is_pure_ascii_without_a_byte_order_mark(self, where: str) -> None:
        folder = REPO_ROOT / "mossgrove" if where == "checkout" else Path(pyxll.__file__).parent
        assert (folder / "ribbon" / "ribbon.xml").read_bytes().isascii()


def test_ribbon_document_is_well_formed_customui_with_no_callbacks() -> None:
    from xml.etree import ElementTree

    _, text = pyxll.ribbon()
    root = ElementTree.fromstring(text)
    namespace = f"{{{SCHEMA_2009}}}"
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
