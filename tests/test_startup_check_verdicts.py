"""The start-up check ends in a verdict whatever the package's state: a built
module that crashes or hangs the host's load (run in a child process), one
that is missing or damaged, a ribbon document that is missing or a folder:
each says what happened and what to do, with the reinstall command."""

from __future__ import annotations

import json
import os
import signal
import sys
from pathlib import Path

import pytest
from test_startup_check import CACHE_ENTRY, REINSTALL, VERSION, run_child

from harness.processes import run_program, run_python
from mossgrove import pyxll

ON_WINDOWS = sys.platform == "win32"
# The installed built module, whose copies the tests damage.
BUILT = Path(pyxll.__file__)

# Setup code: the installed built module's bytes, cut to a length, found
# ahead of the installed one; the package's check is imported first, from the
# installed package.
DAMAGED = """
import mossgrove, mossgrove._startup_check.cli
with open({built!r}, "rb") as f:
    data = f.read()
write(os.path.basename({built!r}), data[:{length}])
mossgrove.__path__.insert(0, folder)
"""
# Setup code: the installed package without its built module, as an
# antivirus's quarantine leaves it.
QUARANTINED = """
import mossgrove, mossgrove._startup_check.cli
copy = os.path.join(folder, "package")
shutil.copytree(os.path.dirname(mossgrove.__file__), copy,
                ignore=shutil.ignore_patterns(os.path.basename({built!r})))
mossgrove.__path__[:] = [copy]
"""
# Setup code: the built module found ahead of the installed one, with a FIFO
# in place of its ribbon document: ribbon()'s open waits for a writer forever.
HANGING = """
import mossgrove, mossgrove._startup_check.cli
shutil.copy({built!r}, folder)
os.makedirs(os.path.join(folder, "ribbon"))
os.mkfifo(os.path.join(folder, "ribbon", "ribbon.xml"))
mossgrove.__path__.insert(0, folder)
"""


@pytest.fixture
def crash_as_a_plain_build_meets_it(monkeypatch: pytest.MonkeyPatch) -> None:
    """Under AddressSanitizer (the sanitizer stage) its runtime would catch the
    loader's SIGBUS itself, end the child with status 1 and write a report;
    the check's verdict is about the signal as the host's own process meets it."""
    options = os.environ.get("ASAN_OPTIONS")
    if options is not None:
        monkeypatch.setenv("ASAN_OPTIONS", f"{options}:handle_sigbus=0")


def load_in_a_child(folder: Path) -> str:
    return (
        f"the host's load of the built module (the import of mossgrove.pyxll from "
        f"{folder / BUILT.name}, modules(), ribbon())"
    )


@pytest.mark.skipif(ON_WINDOWS, reason="a truncated file mapped into memory raises SIGBUS on POSIX")
def test_a_built_module_that_crashes_the_load_is_a_verdict_with_the_signal(
    tmp_path: Path, crash_as_a_plain_build_meets_it: None
) -> None:
    # Cut past its headers: the loader maps the rest, which is not there.
    done = run_child(DAMAGED.format(built=str(BUILT), length=4096), tmp_path)
    assert done.returncode == 1, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == (
        f"mossgrove will not start: {load_in_a_child(tmp_path)} was killed by SIGBUS "
        f"({signal.strsignal(signal.SIGBUS)}), and so would Excel at start-up: {REINSTALL}"
    )
    assert lines[1].startswith("the host's load of the built module, in a child process: ")
    assert lines[1].endswith(" FAILED")
    # The child's own report of the crash, from the fault handler.
    assert "Fatal Python error: Bus error" in done.stderr


def test_a_crash_or_a_hang_in_the_load_is_reported_on_any_platform(
    tmp_path: Path, crash_as_a_plain_build_meets_it: None
) -> None:
    # Wherever the cut module crashes the loader or the import refuses it,
    # the verdict says so, with the reinstall command.
    done = run_child(DAMAGED.format(built=str(BUILT), length=4096), tmp_path)
    assert done.returncode == 1, done.stdout + done.stderr
    verdict = done.stdout.splitlines()[-1]
    assert verdict.startswith("mossgrove will not start: ")
    assert verdict.endswith(REINSTALL)


@pytest.mark.skipif(ON_WINDOWS, reason="no FIFO on Windows (os.mkfifo) to make ribbon() wait")
def test_a_load_that_hangs_ends_at_the_time_limit(tmp_path: Path) -> None:
    done = run_child(HANGING.format(built=str(BUILT)), tmp_path, "--time-limit", "2")
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stdout.splitlines()[-1] == (
        f"mossgrove will not start: {load_in_a_child(tmp_path)} did not end within 2 s, and "
        f"Excel would hang at start-up there: {REINSTALL}"
    )
    assert done.stderr == ""


def test_a_damaged_built_module_that_the_import_refuses(tmp_path: Path) -> None:
    done = run_child(DAMAGED.format(built=str(BUILT), length=64), tmp_path)
    assert done.returncode == 1, done.stdout + done.stderr
    verdict = done.stdout.splitlines()[-1]
    assert verdict.startswith(
        "mossgrove will not start: loading the entry point modules = mossgrove.pyxll:modules "
        "failed: ImportError: "
    )
    assert verdict.endswith(
        f"; the built module mossgrove.pyxll at {tmp_path / BUILT.name} does not load: it is "
        f"damaged, or built for another Python or platform: {REINSTALL}"
    )


def test_a_missing_built_module(tmp_path: Path) -> None:
    done = run_child(QUARANTINED.format(built=str(BUILT)), tmp_path)
    assert done.returncode == 1, done.stdout + done.stderr
    verdict = done.stdout.splitlines()[-1]
    start = (
        "mossgrove will not start: loading the entry point modules = mossgrove.pyxll:modules "
        "failed: ModuleNotFoundError: No module named 'mossgrove.pyxll'"
    )
    end = (
        f"; mossgrove {VERSION} lacks mossgrove.pyxll, its built module (an antivirus may have "
        f"quarantined it): {REINSTALL}"
    )
    assert verdict.startswith(start), verdict
    assert verdict.endswith(end), verdict
    # Between them, only what the interpreter adds to its own text (3.15 adds
    # a hint, "Although a module with this name was found ..."): one finding.
    assert "; " not in verdict[len(start) : -len(end)], verdict


def test_a_folder_in_place_of_the_ribbon_document(tmp_path: Path) -> None:
    setup = (
        "import mossgrove.pyxll as m; "
        "os.makedirs(os.path.join(folder, 'ribbon', 'ribbon.xml')); "
        "m.__file__ = os.path.join(folder, 'pyxll.so')"
    )
    done = run_child(setup, tmp_path)
    assert done.returncode == 1, done.stdout + done.stderr
    document = tmp_path / "ribbon" / "ribbon.xml"
    # Windows refuses to open a folder with a permission error.
    error = (
        "PermissionError: [Errno 13] Permission denied"
        if ON_WINDOWS
        else ("IsADirectoryError: [Errno 21] Is a directory")
    )
    assert done.stdout.splitlines()[-1] == (
        f"mossgrove will start without its ribbon: ribbon() failed at {CACHE_ENTRY}: {error}: "
        f"{str(document)!r}; {document} is a folder, not the ribbon document: remove the "
        f"folder and install a sound build over it: {REINSTALL.split(': ', 1)[1]}"
    )


# The DLL check of the Windows module, run where sys.platform says win32:
# (what stands at the module's path, the note, the finding).
DLL_CHECK = """
import json, sys
from pathlib import Path
from mossgrove._startup_check.dlls import check_dlls
module = Path({folder!r}) / "pyxll.cp311-win_amd64.pyd"
{make}
# Said only now: the standard library's imports go by the real platform.
sys.platform = "win32"
dlls, findings = check_dlls(module, "install a sound build over it: CMD")
print(json.dumps([dlls.checked, dlls.note, [f.message for f in findings]]))
"""
DLL_CASES = {
    # An antivirus's quarantine: the module's import says what to do.
    "missing": ("", "not checked: the built module is not there", []),
    "a-folder": (
        "module.mkdir()",
        "is a folder, not the built module",
        ["{module} is a folder, not the built module: install a sound build over it: CMD"],
    ),
    "not-a-pe-file": (
        "module.write_bytes(b'MZ' + bytes(100))",
        "not a PE file with a readable import table: no PE signature",
        [
            "{module}: not a PE file with a readable import table: no PE signature: install a "
            "sound build over it: CMD"
        ],
    ),
}


@pytest.mark.parametrize(("make", "note", "messages"), DLL_CASES.values(), ids=DLL_CASES.keys())
def test_the_dll_check_of_a_missing_or_damaged_windows_module(
    make: str, note: str, messages: list[str], tmp_path: Path
) -> None:
    done = run_python(DLL_CHECK.format(folder=str(tmp_path), make=make))
    module = tmp_path / "pyxll.cp311-win_amd64.pyd"
    assert json.loads(done.stdout) == [
        False,
        note,
        [message.format(module=module) for message in messages],
    ]


@pytest.mark.parametrize(
    ("returncode", "said"),
    [
        (-signal.SIGSEGV, f"was killed by SIGSEGV ({signal.strsignal(signal.SIGSEGV)})"),
        (0xC0000005, "ended with exit status 0xC0000005"),
        (3, "ended with exit status 3"),
        (0, "ended (exit status 0) before it was done"),
    ],
    ids=["signal", "windows-exception", "exit-status", "no-end"],
)
def test_how_a_child_ended_is_said(returncode: int, said: str) -> None:
    from mossgrove._startup_check.host_load import how_it_ended

    assert how_it_ended(returncode) == said


@pytest.mark.parametrize("value", ["0", "-1", "soon", "inf", "nan"])
def test_a_time_limit_that_is_no_number_of_seconds_exits_2(value: str, tmp_path: Path) -> None:
    done = run_program([sys.executable, "-m", "mossgrove", "--time-limit", value], cwd=tmp_path)
    assert done.returncode == 2
    assert f"not a number of seconds above 0: {value!r}" in done.stderr
