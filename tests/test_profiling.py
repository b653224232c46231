"""What profilers see of modules() and ribbon(): each call reports c_call, then
c_return or c_exception, to the thread's profile function, as the
interpreter's own built-in functions do, and from 3.13 a start event, then a
return or unwind event, for the function's code object to sys.monitoring's
profiler tool alone, as for a Python function; so that cProfile and profile
list both functions with their call counts and charge ribbon() with what it
calls, while no other monitoring tool sees anything more.

Profile functions and monitoring tools are process-wide state: every test
runs in a child interpreter.
"""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any

import pytest

from harness import judges, trials
from harness.facts import FIRST_LINES, RIBBON_FILE_LINE, WITH_OPEN_LINE
from harness.paths import PATHS
from harness.processes import (
    ENTRY_HELPERS,
    SOURCE_PATH,
    needs_fork,
    run_python,
)

# Records the C-call events of the module's functions with the name of the
# frame they come with and a description of their argument; calls fn() from
# call_it under the recorder and tells the events, the outcome and the
# module's own traceback entries.
RECORDER = (
    ENTRY_HELPERS
    + r"""
import mossgrove.pyxll as pyxll

def describe(arg):
    if arg is None:
        return None
    return [type(arg).__name__, getattr(arg, "__module__", None),
            getattr(arg, "__qualname__", None), getattr(arg, "__self__", "no self")]

def record(fn):
    events, args = [], []
    def profile(frame, event, arg):
        if event.startswith("c_") and getattr(arg, "__module__", None) == "mossgrove.pyxll":
            events.append([event, describe(arg), frame.f_code.co_name])
            args.append(arg)
    def call_it():
        return fn()
    sys.setprofile(profile)
    try:
        call_it()
    except Exception as error:
        outcome = [type(error).__name__, str(error), module_entries(error.__traceback__)]
    else:
        outcome = "returned"
    sys.setprofile(None)
    # c_call, c_return and c_exception name one object.
    same = all(arg is args[0] for arg in args)
    return {"events": events, "outcome": outcome, "same_object": same}
"""
)


def builtin(name: str) -> list[object]:
    """How the recorder describes the built-in function object that names a call."""
    return ["builtin_function_or_method", "mossgrove.pyxll", name, None]


def entry(function: str, line: int) -> list[object]:
    return [f"mossgrove.pyxll.{function}", line, SOURCE_PATH]


# name: (the call, its outcome, its end event). The failures carry the same
# entries as without a profiler (tests/test_ribbon.py, test_function_objects.py).
CALLS = {
    "modules": ("pyxll.modules", "returned", "c_return", "modules"),
    "ribbon": ("pyxll.ribbon", "returned", "c_return", "ribbon"),
    "modules-with-an-argument": (
        "lambda: pyxll.modules(1)",
        ["TypeError", "modules() takes no arguments (1 given)", []],
        "c_exception",
        "modules",
    ),
    "ribbon-without-os": (
        "(vars(pyxll).pop('os'), pyxll.ribbon)[1]",
        ["NameError", "name 'os' is not defined", [entry("ribbon", RIBBON_FILE_LINE)]],
        "c_exception",
        "ribbon",
    ),
    "ribbon-without-its-document": (
        (
            "(vars(pyxll).__setitem__('__file__', __import__('os').path.join("
            "__import__('tempfile').mkdtemp(), 'pyxll.so')), pyxll.ribbon)[1]"
        ),
        ["FileNotFoundError", None, [entry("ribbon", WITH_OPEN_LINE)]],
        "c_exception",
        "ribbon",
    ),
}


@pytest.mark.parametrize("case", list(CALLS))
def test_profile_function_sees_start_and_end_of_each_call(case: str) -> None:
    call, outcome, end, name = CALLS[case]
    done = run_python(
        RECORDER
        + f"""
fn = {call}
first = record(fn)
unprofiled = None
try:
    fn()
except Exception as error:
    unprofiled = [type(error).__name__, str(error), module_entries(error.__traceback__)]
emit([first, unprofiled])
"""
    )
    recorded, unprofiled = done.json()  # type: ignore[misc]
    # The frame is the caller's: call_it's, or the lambda's that makes the call.
    caller = "<lambda>" if call.startswith("lambda") else "call_it"
    assert recorded["events"] == [["c_call", builtin(name), caller], [end, builtin(name), caller]]
    assert recorded["same_object"]
    if outcome == "returned":
        assert recorded["outcome"] == "returned"
        assert unprofiled is None
        return
    kind, message, entries = outcome
    assert recorded["outcome"][0] == kind
    if message is not None:
        assert recorded["outcome"][1] == message
    assert recorded["outcome"][2] == entries
    # Exactly what the same call raises with no profile function set.
    assert recorded["outcome"] == unprofiled


def test_calls_inside_ribbon_are_reported_between_its_start_and_end() -> None:
    done = run_python(
        ENTRY_HELPERS
        + r"""
import mossgrove.pyxll as pyxll
events = []
def profile(frame, event, arg):
    if event in ("call", "return"):
        events.append([event, frame.f_code.co_name,
                       frame.f_back.f_code.co_name if frame.f_back else None])
    elif getattr(arg, "__module__", None) == "mossgrove.pyxll":
        events.append([event, arg.__name__, frame.f_code.co_name])
def call_it():
    pyxll.ribbon()
sys.setprofile(profile)
call_it()
sys.setprofile(None)
emit(events)
"""
    )
    events = done.json()
    assert isinstance(events, list)
    start = events.index(["c_call", "ribbon", "call_it"])
    end = events.index(["c_return", "ribbon", "call_it"])
    inner_calls = [event for event in events[start + 1 : end] if event[0] == "call"]
    # os.path.dirname and os.path.join, called by ribbon() from call_it's frame.
    assert ["call", "dirname", "call_it"] in inner_calls
    assert ["call", "join", "call_it"] in inner_calls
    assert not [event for event in events if event[0] == "call" and event[1] == "ribbon"]


# The profile function raises at one event; the interpreter's own built-in len
# in the same situation is the model: the profile function is removed and its
# exception propagates, replacing the call's own.
RAISING_CASES = {
    "at-c_call": ("c_call", "pyxll.modules", "lambda: len([1])"),
    "at-c_return": ("c_return", "pyxll.ribbon", "lambda: len([1])"),
    "at-c_exception": ("c_exception", "lambda: pyxll.modules(1)", "lambda: len(1)"),
}


@pytest.mark.parametrize("case", list(RAISING_CASES))
def test_profile_function_that_raises_is_handled_as_the_interpreter_does(case: str) -> None:
    event, module_call, builtin_call = RAISING_CASES[case]
    done = run_python(
        ENTRY_HELPERS
        + f"""
import mossgrove.pyxll as pyxll
def attempt(fn, is_target):
    seen = []
    def profile(frame, event, arg):
        if is_target(arg):
            seen.append(event)
            if event == {event!r}:
                raise KeyError("raised by the profile function")
    sys.setprofile(profile)
    try:
        fn()
    except BaseException as error:
        outcome = [type(error).__name__, str(error), error.__context__ is None,
                   module_entries(error.__traceback__)]
    else:
        outcome = None
    removed = sys.getprofile() is None
    sys.setprofile(None)
    return [seen, outcome, removed]
ours = attempt({module_call}, lambda arg: getattr(arg, "__module__", None) == "mossgrove.pyxll")
interpreters = attempt({builtin_call}, lambda arg: arg is len)
emit([ours, interpreters])
"""
    )
    ours, interpreters = done.json()  # type: ignore[misc]
    assert ours == interpreters
    seen, outcome, removed = ours
    assert seen[-1] == event
    assert outcome == ["KeyError", "'raised by the profile function'", True, []]
    assert removed


# While a profile function runs for a built-in's event, the thread state
# names that event, and after it the event before it again; a frame's line
# number can be written only at a trace function's line event, and the
# refusal's text depends on the event named. Each probe writes f_lineno
# before the call, at its events (a trace function set too) and after it;
# the module's calls are probed first, in the state a fresh thread starts with.
TRACING_STATE_CASES = {
    "returns": ("pyxll.modules", "lambda: len([1])"),
    "ribbon-returns": ("pyxll.ribbon", "lambda: len([1])"),
    "raises": ("lambda: pyxll.modules(1)", "lambda: len(1)"),
}


@pytest.mark.parametrize("case", list(TRACING_STATE_CASES))
def test_thread_state_names_the_event_while_the_profile_function_runs(case: str) -> None:
    module_call, builtin_call = TRACING_STATE_CASES[case]
    done = run_python(
        ENTRY_HELPERS
        + f"""
import mossgrove.pyxll as pyxll
def write_line_number(frame):
    try:
        frame.f_lineno = frame.f_lineno
    except ValueError as error:
        return str(error)
    return "written"
def probe(fn, is_target):
    seen = [["before", write_line_number(sys._getframe())]]
    def profile(frame, event, arg):
        if is_target(arg):
            seen.append([event, write_line_number(frame)])
    def trace(frame, event, arg):
        return trace
    sys.settrace(trace)
    sys.setprofile(profile)
    try:
        fn()
    except TypeError:
        pass
    sys.setprofile(None)
    sys.settrace(None)
    seen.append(["after", write_line_number(sys._getframe())])
    return seen
ours = probe({module_call}, lambda arg: getattr(arg, "__module__", None) == "mossgrove.pyxll")
interpreters = probe({builtin_call}, lambda arg: arg is len)
emit([ours, interpreters])
"""
    )
    ours, interpreters = done.json()  # type: ignore[misc]
    end = "c_exception" if case == "raises" else "c_return"
    assert [event for event, _ in interpreters] == ["before", "c_call", end, "after"]
    assert ours == interpreters
    assert ours[0][1] == ours[-1][1]


def run_profiler(profiler: str, tmp_path: Path) -> str:
    """The output of `python -m <profiler> -s calls` of a script that calls
    modules() three times and ribbon() twice."""
    script = tmp_path / "host_start.py"
    script.write_text(
        textwrap.dedent(
            """\
            import mossgrove.pyxll as pyxll

            def start() -> None:
                for _ in range(3):
                    pyxll.modules()
                for _ in range(2):
                    pyxll.ribbon()

            start()
            """
        )
    )
    proc = subprocess.run(
        [sys.executable, "-P", "-m", profiler, "-s", "calls", str(script)],
        check=False,
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    assert not proc.stderr, proc.stderr
    return proc.stdout


def listed_calls(output: str, label: str) -> list[int]:
    """The call counts of the rows of a profiler's table that end with label."""
    counts = []
    for line in output.splitlines():
        fields = line.split()
        if fields and fields[-1] == label:
            counts.append(int(fields[0].split("/")[0]))
    return counts


# How cProfile names each function: 3.11's cProfile is a profile function and
# takes them for built-in functions; from 3.12 it is sys.monitoring's
# profiler tool, to which 3.12 has no C API to hand an event (it lists
# neither: docs/design.md), and from 3.13 the module hands it the events of
# a Python function's call, for the function's code object.
CPROFILE_IS_A_PROFILE_FUNCTION = sys.version_info < (3, 12)
CPROFILE_SEES_THEM = sys.version_info < (3, 12) or sys.version_info >= (3, 13)
needs_monitoring = pytest.mark.skipif(
    sys.version_info < (3, 12), reason="sys.monitoring is new in 3.12"
)
needs_monitoring_c_api = pytest.mark.skipif(
    sys.version_info < (3, 13), reason="the C API that fires monitoring events is new in 3.13"
)


def with_arguments(script: str, *arguments: str) -> str:
    """The script with its arguments bound to ARGUMENTS."""
    return f"ARGUMENTS = {list(arguments)!r}\n{script}"


def cprofile_key(function: str) -> list[object]:
    """The key of a function in cProfile's statistics."""
    if CPROFILE_IS_A_PROFILE_FUNCTION:
        return ["~", 0, f"<mossgrove.pyxll.{function}>"]
    return [SOURCE_PATH, FIRST_LINES[function], function]


def cprofile_label(function: str) -> str:
    """The last column of a function's row in `python -m cProfile`'s table."""
    if CPROFILE_IS_A_PROFILE_FUNCTION:
        return f"{{mossgrove.pyxll.{function}}}"
    return f"{SOURCE_PATH}:{FIRST_LINES[function]}({function})"


@pytest.mark.parametrize(
    ("profiler", "modules_label", "ribbon_label"),
    [
        ("cProfile", cprofile_label("modules"), cprofile_label("ribbon")),
        ("profile", ":0(modules)", ":0(ribbon)"),
    ],
    ids=["cProfile", "profile"],
)
def test_command_line_profilers_list_both_functions(
    profiler: str, modules_label: str, ribbon_label: str, tmp_path: Path
) -> None:
    output = run_profiler(profiler, tmp_path)
    if profiler == "cProfile" and not CPROFILE_SEES_THEM:
        assert listed_calls(output, modules_label) == [], output
        assert listed_calls(output, ribbon_label) == [], output
        assert "pyxll" not in output, output
        return
    assert listed_calls(output, modules_label) == [3], output
    assert listed_calls(output, ribbon_label) == [2], output


# The statistics a profiler keeps: the key of ribbon() and the callers of
# os.path.dirname, which only ribbon() calls in the profiled code.
STATS_SCRIPT = r"""
import json, os, pstats, sys
import {profiler} as profiling
import mossgrove.pyxll as pyxll
profiler = profiling.Profile()
profiler.runcall(lambda: [pyxll.ribbon() for _ in range(2)])
stats = pstats.Stats(profiler).stats
ribbon = [key for key in stats if key[2] in ("<mossgrove.pyxll.ribbon>", "ribbon")]
dirname = [key for key in stats if key[2] == "dirname"]
print(json.dumps({{
    "ribbon": [[list(key), stats[key][1]] for key in ribbon],
    "dirname_callers": [list(caller) for key in dirname for caller in stats[key][4]],
}}))
"""


@pytest.mark.parametrize(
    ("profiler", "ribbon_key"),
    [("cProfile", cprofile_key("ribbon")), ("profile", ["", 0, "ribbon"])],
    ids=["cProfile", "profile"],
)
def test_profilers_charge_ribbon_with_what_it_calls(
    profiler: str, ribbon_key: list[object]
) -> None:
    found = run_python(STATS_SCRIPT.format(profiler=profiler)).json()
    assert isinstance(found, dict)
    if profiler == "cProfile" and not CPROFILE_SEES_THEM:
        # dirname is still listed, charged to the Python caller of ribbon().
        assert found["ribbon"] == []
        assert found["dirname_callers"]
        assert ribbon_key not in found["dirname_callers"]
        return
    assert found["ribbon"] == [[ribbon_key, 2]]
    assert found["dirname_callers"] == [ribbon_key]


# Each profiler with another at once: a profile function (sys.setprofile's,
# or profile's, which sets one) sees one c_call and one c_return per call and
# never a Python call of the module's code, and cProfile (where it is not
# itself the thread's one profile function) counts each call once.
AT_ONCE_SCRIPT = r"""
import cProfile, json, profile, pstats, sys
import mossgrove.pyxll as pyxll
codes = {pyxll.modules.__code__: "modules", pyxll.ribbon.__code__: "ribbon"}
seen = {}
def record(frame, event, arg):
    if event.startswith("c_") and getattr(arg, "__module__", None) == "mossgrove.pyxll":
        key = f"{event} {arg.__name__}"
    elif event in ("call", "return") and frame.f_code in codes:
        key = f"{event} {codes[frame.f_code]}"
    else:
        return
    seen[key] = seen.get(key, 0) + 1
def start():
    for _ in range(3):
        pyxll.modules()
    for _ in range(2):
        pyxll.ribbon()
def counts(stats):
    return {key[2]: stats[key][1] for key in stats if key[2] in ("modules", "ribbon")
            or key[2].startswith("<mossgrove.pyxll.")}
with_cprofile, profile_function = ARGUMENTS[0] == "yes", ARGUMENTS[1]
outer = cProfile.Profile() if with_cprofile else None
def profiled():
    # cProfile started inside: profile's runcall started under a running
    # cProfile fails on its own return ("Bad return", 3.12 and 3.13, with or
    # without the module).
    if outer:
        outer.enable()
    start()
    if outer:
        outer.disable()
inner_counts = None
if profile_function == "sys.setprofile":
    sys.setprofile(record)
    profiled()
    sys.setprofile(None)
else:
    inner = profile.Profile()
    inner.runcall(profiled)
    inner_counts = counts(pstats.Stats(inner).stats)
print(json.dumps({
    "seen": seen,
    "profile": inner_counts,
    "cProfile": counts(pstats.Stats(outer).stats) if outer else None,
}))
"""

AT_ONCE_CASES = {
    "sys.setprofile": ("no", "sys.setprofile"),
    "sys.setprofile-with-cProfile": ("yes", "sys.setprofile"),
    "profile-with-cProfile": ("yes", "profile"),
}


@pytest.mark.parametrize("case", list(AT_ONCE_CASES))
def test_profilers_at_once_see_each_call_once(case: str) -> None:
    with_cprofile, profile_function = AT_ONCE_CASES[case]
    if with_cprofile == "yes" and CPROFILE_IS_A_PROFILE_FUNCTION:
        pytest.skip("3.11's cProfile is the thread's one profile function: another replaces it")
    found = run_python(with_arguments(AT_ONCE_SCRIPT, with_cprofile, profile_function)).json()
    assert isinstance(found, dict)
    if profile_function == "sys.setprofile":
        assert found["seen"] == {
            "c_call modules": 3,
            "c_return modules": 3,
            "c_call ribbon": 2,
            "c_return ribbon": 2,
        }
    else:
        assert found["profile"] == {"modules": 3, "ribbon": 2}
    if with_cprofile == "yes":
        expected = {"modules": 3, "ribbon": 2} if CPROFILE_SEES_THEM else {}
        assert found["cProfile"] == expected


# A coverage-like tool in its own slot, listening for every event of a call,
# sees the same with cProfile running as without: the module's events go to
# the profiler tool alone.
OTHER_TOOL_SCRIPT = r"""
import cProfile, json, sys
import mossgrove.pyxll as pyxll
monitoring = sys.monitoring
events = monitoring.events
TOOL = monitoring.COVERAGE_ID
codes = {pyxll.modules.__code__: "modules", pyxll.ribbon.__code__: "ribbon"}
seen = []
def name_of(code):
    return codes.get(code, code.co_name)
def recorder(event):
    def record(code, offset, *rest):
        if code is observe.__code__:
            return  # the tool's own switching on and off
        entry = [event, name_of(code)]
        if event in ("CALL", "C_RETURN", "C_RAISE"):
            entry.append(getattr(rest[0], "__name__", type(rest[0]).__name__))
        seen.append(entry)
    return record
LISTENED = ("PY_START", "PY_RETURN", "PY_UNWIND", "CALL", "C_RETURN", "C_RAISE", "RAISE")
monitoring.use_tool_id(TOOL, "coverage-like")
for event in LISTENED:
    monitoring.register_callback(TOOL, getattr(events, event), recorder(event))
def start():
    pyxll.modules()
    pyxll.ribbon()
    try:
        pyxll.modules(1)
    except TypeError:
        pass
def observe(with_cprofile):
    seen.clear()
    profiler = cProfile.Profile() if with_cprofile else None
    if profiler:
        profiler.enable()
    mask = 0
    for event in LISTENED:
        mask |= getattr(events, event)
    monitoring.set_events(TOOL, mask)
    start()
    monitoring.set_events(TOOL, 0)
    if profiler:
        profiler.disable()
    return list(seen)
print(json.dumps({"without": observe(False), "with": observe(True),
                  "without_again": observe(False)}))
"""


@needs_monitoring
def test_another_monitoring_tool_sees_the_same_with_cprofile_running() -> None:
    found = run_python(OTHER_TOOL_SCRIPT).json()
    assert isinstance(found, dict)
    without, with_cprofile = found["without"], found["with"]
    # The tool saw the calls: the caller's CALL events of both functions.
    assert ["CALL", "start", "modules"] in without
    assert ["CALL", "start", "ribbon"] in without
    assert ["PY_START", "dirname"] in without
    assert with_cprofile == without
    assert found["without_again"] == without
    assert not [
        entry for entry in without if entry[:2] in (["PY_START", "modules"], ["PY_START", "ribbon"])
    ]


# cProfile started after the module's functions ran unprofiled, stopped, and
# started again: each profiler counts the calls made while it ran, no more.
RESTARTED_SCRIPT = r"""
import cProfile, json, pstats
import mossgrove.pyxll as pyxll
def counted(profiler):
    stats = pstats.Stats(profiler).stats
    return {key[2]: stats[key][1] for key in stats if key[2] in ("modules", "ribbon")}
for _ in range(5):
    pyxll.modules()
first = cProfile.Profile()
first.enable()
for _ in range(3):
    pyxll.modules()
pyxll.ribbon()
first.disable()
for _ in range(2):
    pyxll.modules()
    pyxll.ribbon()
second = cProfile.Profile()
second.enable()
pyxll.modules()
second.disable()
pyxll.modules()
print(json.dumps([counted(first), counted(second)]))
"""


@needs_monitoring_c_api
def test_cprofile_counts_the_calls_made_while_it_runs() -> None:
    first, second = run_python(RESTARTED_SCRIPT).json()  # type: ignore[misc]
    assert first == {"modules": 3, "ribbon": 1}
    assert second == {"modules": 1}


# A tool in the profiler slot whose callback raises at one event: the call
# goes as a Python function's call goes under the same tool (the reference):
# a start event that raises stops the call before its body, a return event
# that raises replaces the result, and the unwind event follows either.
RAISING_TOOL_SCRIPT = r"""
import functools, json, sys
import mossgrove.pyxll as pyxll
monitoring = sys.monitoring
events = monitoring.events
def python_returns():
    return [1]
def python_raises():
    raise TypeError("raised by the function")
def attempt(fn, code, raise_at):
    seen = []
    monitoring.use_tool_id(monitoring.PROFILER_ID, "raising profiler")
    def recorder(event):
        def record(code_seen, offset, *rest):
            if code_seen is code:
                seen.append(event)
                if event == raise_at:
                    raise KeyError("raised by the tool")
        return record
    for event in ("PY_START", "PY_RETURN", "PY_UNWIND"):
        monitoring.register_callback(monitoring.PROFILER_ID, getattr(events, event),
                                     recorder(event))
    monitoring.set_events(monitoring.PROFILER_ID, events.PY_START | events.PY_RETURN
                          | events.PY_UNWIND)
    try:
        fn()
    except Exception as error:
        outcome = [type(error).__name__, str(error)]
    else:
        outcome = "returned"
    monitoring.set_events(monitoring.PROFILER_ID, 0)
    monitoring.free_tool_id(monitoring.PROFILER_ID)
    return [seen, outcome]
function, raise_at = ARGUMENTS[0], ARGUMENTS[1] or None
module_call = {
    "modules": (pyxll.modules, pyxll.modules.__code__),
    "ribbon": (pyxll.ribbon, pyxll.ribbon.__code__),
    "modules-with-an-argument": (functools.partial(pyxll.modules, 1), pyxll.modules.__code__),
}[function]
python_function = python_raises if function.endswith("argument") else python_returns
print(json.dumps([attempt(*module_call, raise_at),
                  attempt(python_function, python_function.__code__, raise_at)]))
"""

RAISING_TOOL_CASES = {
    "modules": ("modules", ""),
    "ribbon": ("ribbon", ""),
    "a-failing-call": ("modules-with-an-argument", ""),
    "raising-at-start": ("ribbon", "PY_START"),
    "raising-at-return": ("modules", "PY_RETURN"),
    "raising-at-unwind": ("modules-with-an-argument", "PY_UNWIND"),
}


@needs_monitoring_c_api
@pytest.mark.parametrize("case", list(RAISING_TOOL_CASES))
def test_profiler_tool_sees_a_call_as_of_a_python_function(case: str) -> None:
    function, raise_at = RAISING_TOOL_CASES[case]
    ours, pythons = run_python(with_arguments(RAISING_TOOL_SCRIPT, function, raise_at)).json()  # type: ignore[misc]
    seen, outcome = ours
    reference_seen, reference_outcome = pythons
    assert seen == reference_seen
    assert seen[0] == "PY_START"
    if raise_at:
        assert outcome == ["KeyError", "'raised by the tool'"]
    elif function.endswith("argument"):
        assert outcome == ["TypeError", "modules() takes no arguments (1 given)"]
    assert (outcome == "returned") == (reference_outcome == "returned")
    if outcome != "returned":
        assert outcome[0] == reference_outcome[0]


# --- the fault sweep and the leak hunt under a profile function ---------------
# harness.faults runs them with profiled=True; the judges (harness.judges) are
# those of the sweep and the hunt without a profile function.


def harness_call(function: str, path_id: str, hooks_dir: Path | None, *arguments: object) -> str:
    config = json.dumps(json.dumps(PATHS[path_id].harness_config(hooks_dir)))
    rest = "".join(f", {argument!r}" for argument in arguments)
    return f"{function}(json.loads({config}){rest}, profiled=True)"


# The paths that call a function: the others (pickling, attribute writes)
# make no call for a profile function to see.
CALL_PATHS = [path_id for path_id in PATHS if "operation" not in PATHS[path_id].config]


def failed_around_the_call(record: dict[str, Any], designed: dict[str, Any]) -> bool:
    """The call raised what it raises without a fault, and the traceback record
    of the harness's frame around it (which sets the profile function) could
    not be made: a MemoryError with the call's exception as its context."""
    raised, designed_raised = record.get("raised"), designed.get("raised")
    return bool(
        raised is not None
        and designed_raised is not None
        and raised["type"] == "MemoryError"
        and raised["entries"] == []
        and raised["context"]
        == {key: designed_raised[key] for key in ("type", "message", "entries")}
    )


def profile_failed(record: dict[str, Any]) -> bool:
    """The profile function's own call failed at one of the module's events and
    it was removed: its MemoryError replaced the call's outcome, with no entry
    of the module (the interpreter's behaviour for its own built-in functions)."""
    raised = record.get("raised")
    return bool(
        record.get("profile_removed")
        and raised is not None
        and raised["type"] == "MemoryError"
        and raised["entries"] == []
        and raised["caller_traceback"]
    )


@needs_fork
@pytest.mark.parametrize("path_id", CALL_PATHS)
def test_each_allocation_failure_under_a_profile_function(path_id: str, hooks_dir: Path) -> None:
    path = PATHS[path_id]
    swept = trials.run_fault_trial(
        harness_call("run_entry_point_sweep", path_id, hooks_dir, True),
        hooks_dir=hooks_dir,
        timeout=600,
    )
    assert isinstance(swept, dict)
    header, records = swept["header"], swept["records"]
    # Under the profile function, the path gives what it gives without one.
    designed = judges.check_sweep_designed(path, header)
    problems: list[str] = []
    for record in records:
        judges.check_common(record, problems)
        if any(bad in record for bad in ("crashed", "harness_error", "unsettled")):
            continue
        if profile_failed(record) or failed_around_the_call(record, designed):
            afterwards = record["afterwards"]
            if judges.summary(afterwards["again"]) != judges.summary(designed):
                problems.append(f"n={record['n']}: the same call afterwards gave {afterwards}")
            continue
        judges.judge(path, True, designed, record, problems)
    assert not problems, "\n".join(problems)
    failed = sum(1 for record in records if profile_failed(record))
    assert failed, "no failing allocation reached the profile function at the module's events"
    reached = sum(1 for record in records if record.get("reached"))
    print(
        f"{path_id} (profiled): {reached} failure points tried, "
        f"{failed} failed the profile function"
    )


@pytest.mark.parametrize("path_id", CALL_PATHS)
def test_no_growth_under_a_profile_function(path_id: str, request: pytest.FixtureRequest) -> None:
    hooks_dir = trials.hooks_dir_for(path_id, request)
    pymalloc = trials.uses_pymalloc()
    calls = trials.CALLS_PER_ROUND if pymalloc else trials.REFCOUNT_CALLS
    rounds = trials.ROUNDS if pymalloc else 1
    measured = trials.run_fault_trial(
        harness_call(
            "run_entry_point_leak_hunt", path_id, hooks_dir, trials.WARMUP_CALLS, rounds, calls
        ),
        timeout=900,
    )
    assert isinstance(measured, dict)
    judges.check_hunt_designed(path_id, measured)
    judges.check_references(measured)
    growth = measured["block_growth"]
    print(f"{path_id} (profiled): block growth per round of {calls} calls: {growth}")
    if pymalloc:
        flat = trials.FLAT_ROUNDS
        assert growth[-flat:] == [0] * flat, growth


@pytest.mark.parametrize("path_id", CALL_PATHS)
def test_total_reference_count_flat_under_a_profile_function(
    path_id: str, request: pytest.FixtureRequest
) -> None:
    interpreter = trials.debug_python()
    call = harness_call(
        "run_entry_point_leak_hunt",
        path_id,
        trials.hooks_dir_for(path_id, request),
        200,
        trials.ROUNDS,
        trials.CALLS_PER_ROUND // 10,
    )
    growth = trials.debug_leak_hunt(interpreter, path_id, call)["total_refcount_growth"]
    print(f"{path_id} (profiled): total reference count growth per round: {growth}")
    flat = trials.FLAT_ROUNDS
    assert growth[-flat:] == [0] * flat, growth


# The calls' events cost no memory that stays: under a tool in the profiler
# slot, rounds of calls that return and fail leave the allocated blocks as
# they were, give or take the interpreter's own few (a reference kept per
# call would leave thousands), and the code objects' reference counts alone.
LISTENING_ROUNDS_SCRIPT = r"""
import functools, gc, json, sys
import mossgrove.pyxll as pyxll
monitoring = sys.monitoring
events = monitoring.events
monitoring.use_tool_id(monitoring.PROFILER_ID, "counting profiler")
seen = [0]
def count(*arguments):
    seen[0] += 1
for event in (events.PY_START, events.PY_RETURN, events.PY_UNWIND):
    monitoring.register_callback(monitoring.PROFILER_ID, event, count)
monitoring.set_events(monitoring.PROFILER_ID, events.PY_START | events.PY_RETURN
                      | events.PY_UNWIND)
failing = functools.partial(pyxll.modules, 1)
codes = (pyxll.modules.__code__, pyxll.ribbon.__code__)
def calls(count):
    for _ in range(count):
        pyxll.modules()
        pyxll.ribbon()
        try:
            failing()
        except TypeError:
            pass
calls(2000)
references = [sys.getrefcount(code) for code in codes]
growth = []
for _ in range(5):
    gc.collect()
    before = sys.getallocatedblocks()
    calls(CALLS)
    gc.collect()
    growth.append(sys.getallocatedblocks() - before)
monitoring.set_events(monitoring.PROFILER_ID, 0)
print(json.dumps({"growth": growth, "seen": seen[0],
                  "references": [references, [sys.getrefcount(code) for code in codes]]}))
"""


@needs_monitoring_c_api
def test_no_growth_while_the_profiler_tool_listens() -> None:
    calls = 2000
    found = run_python(f"CALLS = {calls}\n{LISTENING_ROUNDS_SCRIPT}", timeout=300).json()
    assert isinstance(found, dict)
    # Each round's calls reached the tool: a start and an end event of each
    # module call, besides those of the Python functions ribbon() calls.
    assert found["seen"] >= 6 * calls * 6
    before, after = found["references"]
    assert after == before
    assert sum(found["growth"][1:]) < calls // 10, found["growth"]
