"""The interpreter as the module's headers compile it is the interpreter that runs.

The probe _pyxll_abi_probe (tests/native/abi_probe.cpp) is built with the
module's headers, flags and toolchain (beside the test hooks); it reports the
structs' sizes and offsets as compiled and reads the thread-state fields the
module reads. Each is compared with what the running interpreter tells of
itself. A probe built against another version's headers must fail the same
comparison.
"""

from __future__ import annotations

import glob
import json
import os
import shutil
import subprocess
import sys
from importlib.metadata import metadata
from pathlib import Path

import pytest

from harness.processes import REPO_ROOT, run_python

# The child's code: loads the probe from the file in sys.argv[1] and sets
# `layout` (as compiled) and `running` (the interpreter's own account of each
# fact).
LAYOUT_CHILD = """
import importlib.machinery, importlib.util, json, sys, types

path = sys.argv[1]
loader = importlib.machinery.ExtensionFileLoader("_pyxll_abi_probe", path)
spec = importlib.util.spec_from_file_location("_pyxll_abi_probe", path, loader=loader)
probe = importlib.util.module_from_spec(spec)
loader.exec_module(probe)
layout = probe.layout()
running = {
    "object": object.__basicsize__,
    "heap_type": type.__basicsize__,
    "type.tp_dict": type.__dictoffset__,
    "type.tp_weaklist": type.__weakrefoffset__,
    "code.co_code_adaptive": types.CodeType.__basicsize__,
    "function": types.FunctionType.__basicsize__,
    "traceback": types.TracebackType.__basicsize__,
    "dict": dict.__basicsize__,
    "str": str.__basicsize__,
    # Strings made here, of three characters and a NUL: the interpreter's
    # cached one-character strings may carry a UTF-8 copy as well.
    "ascii": sys.getsizeof("".join(["a"] * 3)) - 4,
    "compact_unicode": sys.getsizeof("".join([chr(233)] * 3)) - 4,
    "list": list.__basicsize__,
    "tuple.ob_item": tuple.__basicsize__,
    "pointer": tuple.__itemsize__,
}
"""
# Then what the probe reads from the thread state, all printed as JSON.
THREAD_CHILD = """
calls = probe.profile_calls(lambda: len([]))
try:
    raise ValueError("handled")
except ValueError as error:
    handled, outside, inside = probe.thread_fields()
    handled_is_it = handled is error
events = {}
if sys.version_info >= (3, 12):
    events = {
        "CALL": sys.monitoring.events.CALL.bit_length() - 1,
        "C_RETURN": sys.monitoring.events.C_RETURN.bit_length() - 1,
    }
print(json.dumps({
    "layout": layout,
    "running": running,
    "calls": calls,
    "handled_is_it": handled_is_it,
    "none_handled": probe.thread_fields()[0] is None,
    "tracing": [outside, inside],
    "events": events,
}))
"""

# PyTrace_C_CALL and PyTrace_C_RETURN, as the C API documents them.
PYTRACE_C_CALL, PYTRACE_C_RETURN = 4, 6


def probe_file(folder: Path) -> Path:
    found = sorted(folder.glob("_pyxll_abi_probe*"))
    found = [path for path in found if path.suffix in (".so", ".pyd")]
    assert len(found) == 1, f"not one probe in {folder}: {found}"
    return found[0]


def probe_report(path: Path, *, layout_only: bool = False) -> dict:
    """The child's report on the probe at path; with layout_only, the layout
    alone (the thread state read at another version's offsets could crash)."""
    code = LAYOUT_CHILD + (
        'print(json.dumps({"layout": layout, "running": running}))' if layout_only else THREAD_CHILD
    )
    done = run_python(f"import sys; sys.argv[1:] = [{str(path)!r}]\n" + code)
    return json.loads(done.stdout)


def disagreements(report: dict) -> dict[str, tuple[int, int]]:
    """The facts where the compiled layout and the running interpreter differ."""
    layout, running = report["layout"], report["running"]
    return {name: (layout[name], value) for name, value in running.items() if layout[name] != value}


@pytest.fixture(scope="module")
def report(hooks_dir: Path) -> dict:
    return probe_report(probe_file(hooks_dir))


def test_the_probe_is_built_for_the_running_version(report: dict) -> None:
    built = report["layout"]["hex_version"]
    assert (built >> 24, (built >> 16) & 0xFF) == sys.version_info[:2]


@pytest.mark.parametrize(
    "fact",
    [
        "object",
        "heap_type",
        "type.tp_dict",
        "type.tp_weaklist",
        "code.co_code_adaptive",
        "function",
        "traceback",
        "dict",
        "str",
        "ascii",
        "compact_unicode",
        "list",
        "tuple.ob_item",
        "pointer",
    ],
)
def test_each_struct_as_compiled_is_the_running_interpreters(report: dict, fact: str) -> None:
    assert report["layout"][fact] == report["running"][fact], report


def test_the_profile_fields_are_the_ones_the_interpreter_writes(report: dict) -> None:
    """At a built-in's call and return, the probe's profile function finds
    itself and its object in c_profilefunc and c_profileobj, tracing raised,
    and the event field holding the interpreter's number for that event."""
    if sys.version_info >= (3, 12):
        expected_events = [report["events"]["CALL"], report["events"]["C_RETURN"]]
    else:
        expected_events = [PYTRACE_C_CALL, PYTRACE_C_RETURN]
    calls = report["calls"]
    assert [what for what, *_ in calls] == [PYTRACE_C_CALL, PYTRACE_C_RETURN], calls
    assert [event for _, event, *_ in calls] == expected_events, calls
    assert all(tracing >= 1 for _, _, tracing, _, _ in calls), calls
    assert all(function and profile_object for *_, function, profile_object in calls), calls


def test_the_handled_exception_and_tracing_fields_are_the_ones_the_interpreter_writes(
    report: dict,
) -> None:
    assert report["handled_is_it"] is True
    assert report["none_handled"] is True
    assert report["tracing"] == [0, 1]


def other_version_headers() -> tuple[str, str] | None:
    """Another supported CPython's minor and include folder, from an interpreter
    of this machine (on PATH, or pyenv's), or None."""
    prefix = "Programming Language :: Python :: "
    supported = [
        classifier.removeprefix(prefix)
        for classifier in metadata("mossgrove").get_all("Classifier") or []
        if classifier.startswith(prefix + "3.")
    ]
    running = f"{sys.version_info[0]}.{sys.version_info[1]}"
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    for minor in (m for m in supported if m != running):
        candidates = [shutil.which(f"python{minor}") or ""]
        candidates += sorted(glob.glob(f"{root}/versions/{minor}.*/bin/python{minor}"))
        for candidate in filter(None, candidates):
            done = subprocess.run(
                [
                    candidate,
                    "-c",
                    "import sys, sysconfig; print('%d.%d' % sys.version_info[:2]); "
                    "print(sysconfig.get_paths()['include'])",
                ],
                capture_output=True,
                text=True,
                check=False,
            )
            lines = done.stdout.split()
            found = done.returncode == 0 and len(lines) == 2 and lines[0] == minor
            if found and Path(lines[1], "Python.h").is_file():
                return minor, lines[1]
    return None


@pytest.mark.skipif(
    not sys.platform.startswith("linux") or shutil.which("c++") is None,
    reason="no C++ compiler here for the probe against another version's headers "
    "(the Windows stage builds on Linux and only tests under Wine)",
)
def test_a_probe_built_against_another_versions_headers_disagrees(tmp_path: Path) -> None:
    other = other_version_headers()
    if other is None:
        pytest.skip("no other supported CPython with its headers on this machine")
    minor, include = other
    probe = tmp_path / "_pyxll_abi_probe.so"
    subprocess.run(
        [
            *("c++", "-std=c++17", "-shared", "-fPIC", "-fno-exceptions", "-fno-rtti"),
            *("-I", str(REPO_ROOT / "src"), "-isystem", include),
            *(str(REPO_ROOT / "tests" / "native" / "abi_probe.cpp"), "-o", str(probe)),
        ],
        check=True,
        capture_output=True,
    )
    found = disagreements(probe_report(probe, layout_only=True))
    # Every two supported versions differ somewhere in these layouts (3.11 to
    # 3.13 in the type and the code object, 3.14 and 3.15 in the type).
    assert found, f"the probe built with CPython {minor}'s headers agrees with this interpreter"
