"""A native host that embeds the interpreter: restarts, sub-interpreters, threads.

tests/native_host/host.c is built once per session with the interpreter's own
pythonX.Y-config (--cflags, --ldflags --embed) and run once per case. ctypes
cannot do this: an interpreter can only be finalised and started again by the
program that embeds it.

The host finds the installed package through PYTHONPATH, set to the
site-packages folder that holds the module these tests import; the standard
library comes from the prefix that the interpreter's library was built with,
which is the prefix of the interpreter running the tests.

On Windows the interpreter has no compiler beside it: the Windows stage
cross-builds the host (scripts/windows/build_native_host.sh) into the
interpreter's folder and names it in MOSSGROVE_NATIVE_HOST. From there it finds
the interpreter's DLL, and its path configuration (python311._pth) gives it
the standard library and the site-packages folder that holds the package.
"""

from __future__ import annotations

import os
import shlex
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

import pytest

from harness.processes import TESTS_DIR, environment_value_or_skip

REFUSED = (
    "refused: Interpreter change detected - this module can only be loaded into one "
    "interpreter per process. | in sys.modules: False"
)
IMPORTED = "imported: mossgrove.data 5 | ribbon: True True"
FINALISED = "finalised"
SUB_ENDED = "sub-interpreter ended"


def called(starting_thread: bool) -> str:
    return f"called: mossgrove.risk True | on the thread that started Python: {starting_thread}"


CASES: dict[str, list[str]] = {
    # A host restarts Python: the later interpreters are refused, and nothing
    # of the first one's module reaches them.
    "restarts": [IMPORTED, FINALISED, REFUSED, FINALISED, REFUSED, FINALISED],
    # The same with the module out of sys.modules at each finalisation, so
    # that the first interpreter's module survives it whole.
    "restarts-dropping-the-module": [
        IMPORTED,
        FINALISED,
        REFUSED,
        FINALISED,
        REFUSED,
        FINALISED,
        REFUSED,
        FINALISED,
    ],
    "subinterpreter-first": [IMPORTED, SUB_ENDED, REFUSED, FINALISED],
    "main-first": [IMPORTED, REFUSED, SUB_ENDED, called(True), FINALISED],
    # The first sub-interpreter after a restart has the ID of the one that
    # imported the module before.
    "subinterpreter-after-restart": [IMPORTED, SUB_ENDED, FINALISED, REFUSED, SUB_ENDED, FINALISED],
    # The one-interpreter rule holds even when every import of the first
    # interpreter failed: its ID was recorded, and its state may hold objects
    # of that interpreter.
    "failed-import-then-restart": [
        "failed: name 'open' is not defined | in sys.modules: False",
        FINALISED,
        REFUSED,
        FINALISED,
    ],
    # Imported on a native thread that did not start Python, then called from
    # three other native threads in turn.
    "threads": [IMPORTED, called(False), called(False), called(False), FINALISED],
    # The host still holds the module, its functions, their results and a
    # caught exception with the module's traceback entry when Python ends.
    "held-through-finalisation": [
        "holding: 5 module names, a document, NameError with a traceback: yes",
        FINALISED,
        REFUSED,
        FINALISED,
    ],
}


def config_script() -> Path:
    """The pythonX.Y-config of the interpreter running the tests."""
    name = f"python{sysconfig.get_config_var('VERSION')}{sys.abiflags}-config"
    script = Path(sysconfig.get_config_var("BINDIR")) / name
    if not script.exists():
        pytest.skip(
            f"no {name} beside the interpreter ({script}): the interpreter's "
            "development files are not installed"
        )
    return script


def config_flags(script: Path, *options: str) -> list[str]:
    done = subprocess.run([str(script), *options], capture_output=True, text=True, check=True)
    return shlex.split(done.stdout)


def prebuilt_windows_host() -> Path:
    """The host that the Windows stage built for the interpreter running the tests."""
    program = Path(
        environment_value_or_skip(
            "MOSSGROVE_NATIVE_HOST",
            "no native host built for this Windows interpreter, which has no C compiler beside "
            "it: the Windows stage cross-builds one and names it in MOSSGROVE_NATIVE_HOST",
        )
    )
    assert program.parent == Path(sys.executable).parent, (
        f"the host {program} must lie in the interpreter's folder to find its DLL"
    )
    return program


@pytest.fixture(scope="session")
def host(tmp_path_factory: pytest.TempPathFactory) -> Path:
    if sys.platform == "win32":
        return prebuilt_windows_host()
    script = config_script()
    compiler = shlex.split(sysconfig.get_config_var("CC") or "cc")
    program = tmp_path_factory.mktemp("native-host") / "host"
    command = [
        *compiler,
        "-pthread",
        "-Wall",
        "-Wextra",
        "-Werror",
        *config_flags(script, "--cflags"),
        str(TESTS_DIR / "native_host" / "host.c"),
        "-o",
        str(program),
        *config_flags(script, "--ldflags", "--embed"),
    ]
    built = subprocess.run(command, capture_output=True, text=True)
    assert built.returncode == 0, f"{command} failed:\n{built.stdout}\n{built.stderr}"
    return program


@pytest.mark.parametrize("case", list(CASES))
def test_native_host(host: Path, installed_module: Path, case: str) -> None:
    env = dict(os.environ)
    # The folder that holds the installed package mossgrove/.
    env["PYTHONPATH"] = str(installed_module.parent.parent)
    with tempfile.TemporaryDirectory() as cwd:
        done = subprocess.run(
            [str(host), case], cwd=cwd, env=env, capture_output=True, text=True, timeout=600
        )
    assert (done.returncode, done.stdout.splitlines()) == (0, CASES[case]), done.stderr
