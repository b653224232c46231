"""The host's load of the built module, run first in a child process: a crash
there (a damaged module's SIGBUS or segmentation fault) or a hang ends the
child, not the check, and becomes a verdict.

The child loads the very file that the check's own import would load (the
entry point's module as this process's import system finds it), then calls
the entry points in it, modules() and ribbon(), as the host does. An
exception there is no crash: the check meets it again in its own steps, and
reports it with its place.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import signal
import subprocess
import sys
import time
from dataclasses import dataclass

from .report import Cost, Finding, Timing

# How long the child may take, by default; --time-limit sets another.
TIME_LIMIT = 60.0
STEP = "the host's load of the built module, in a child process"
DONE = "loaded"

# The child: sys.path as this process has it, the module made from its file
# under its name, its entry points called. Run with -I -S: nothing of the
# environment or of site's start-up comes between.
CHILD = """\
import importlib.util, sys
sys.path[:] = {path!r}
try:
    spec = importlib.util.spec_from_file_location({name!r}, {origin!r})
    module = importlib.util.module_from_spec(spec)
    sys.modules[{name!r}] = module
    spec.loader.exec_module(module)
    for function in {functions!r}:
        getattr(module, function)()
except BaseException:
    pass
sys.stdout.write({done!r})
"""


@dataclass(frozen=True)
class BuiltModule:
    """An entry point's module that is an extension: its name, its file and
    the entry points in it."""

    name: str
    origin: str
    functions: tuple[str, ...]


def built_modules(entry_points: dict[str, str]) -> list[BuiltModule]:
    """The extension modules among the entry points' modules (name -> value
    module:function), found without importing them."""
    by_module: dict[str, list[str]] = {}
    for value in entry_points.values():
        module, _, function = value.partition(":")
        by_module.setdefault(module.strip(), []).append(function.strip())
    found = []
    for name, functions in by_module.items():
        try:
            spec = importlib.util.find_spec(name)
        except Exception:  # its package fails to import: the check's own step says so
            continue
        if spec is None or not isinstance(spec.origin, str):
            continue
        if isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
            found.append(BuiltModule(name, spec.origin, tuple(functions)))
    return found


def how_it_ended(returncode: int) -> str:
    """What a child's exit status says: a signal by its name, a Windows
    exception code in hex."""
    if returncode < 0:
        number = -returncode
        try:
            name = signal.Signals(number).name
        except ValueError:
            name = f"signal {number}"
        description = signal.strsignal(number) if hasattr(signal, "strsignal") else None
        return f"was killed by {name} ({description})" if description else f"was killed by {name}"
    if returncode > 0xFFFF:  # an NTSTATUS: 0xC0000005 is an access violation
        return f"ended with exit status 0x{returncode:08X}"
    if returncode == 0:
        return "ended (exit status 0) before it was done"
    return f"ended with exit status {returncode}"


def probe(module: BuiltModule, time_limit: float, reinstall: str) -> tuple[Timing, Finding | None]:
    """Loads the built module in a child process and calls its entry points;
    a finding when the child crashed, hung or ended before it was done."""
    code = CHILD.format(
        path=sys.path, name=module.name, origin=module.origin, functions=module.functions, done=DONE
    )
    calls = "".join(f", {function}()" for function in module.functions)
    what = f"the import of {module.name} from {module.origin}{calls}"
    start = time.perf_counter()
    try:
        done = subprocess.run(
            [sys.executable, "-I", "-S", "-X", "faulthandler", "-c", code],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=time_limit,
            check=False,
        )
    except subprocess.TimeoutExpired:
        timing = Timing(STEP, time.perf_counter() - start)
        return timing, Finding(
            STEP,
            Cost.NOT_STARTED,
            f"the host's load of the built module ({what}) did not end within "
            f"{time_limit:g} s, and Excel would hang at start-up there: {reinstall}",
        )
    timing = Timing(STEP, time.perf_counter() - start)
    if done.returncode == 0 and done.stdout.decode("ascii", "replace").endswith(DONE):
        return timing, None
    output = done.stderr.decode("utf-8", "backslashreplace")
    return timing, Finding(
        STEP,
        Cost.NOT_STARTED,
        f"the host's load of the built module ({what}) {how_it_ended(done.returncode)}, "
        f"and so would Excel at start-up: {reinstall}",
        traceback_text=output if output.endswith("\n") or not output else output + "\n",
    )
