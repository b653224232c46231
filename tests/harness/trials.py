"""Runs the fault trials of harness.faults (the allocation-failure sweeps and
the leak hunts) in a child interpreter, and the leak hunts' settings."""

from __future__ import annotations

import json
import sys
from pathlib import Path
from typing import Any

import pytest

from harness.facts import TESTS_DIR
from harness.judges import check_hunt_designed, check_references
from harness.paths import FAILING_EXEC, PATHS, REIMPORT
from harness.processes import environment_value_or_skip, run_python


def fault_trial_code(call: str, hooks_dir: Path | None = None) -> str:
    """Code for a child interpreter that runs harness.faults.<call>, the tests'
    folder on sys.path and, when given, the test-hooks module's folder."""
    folders = [str(TESTS_DIR)] if hooks_dir is None else [str(TESTS_DIR), str(hooks_dir)]
    return (
        f"import json, sys; sys.path[:0] = {folders!r}; from harness import faults; faults.{call}"
    )


def run_fault_trial(
    call: str,
    *,
    timeout: float,
    hooks_dir: Path | None = None,
    interpreter: str | None = None,
) -> Any:
    """Runs harness.faults.<call> (a sweep or a leak hunt) in a fresh interpreter,
    this one or the interpreter given, and returns what it emitted. UTF-8 mode:
    the undecodable document is undecodable whatever the locale."""
    code = fault_trial_code(call, hooks_dir)
    return run_python(code, args=("-X", "utf8"), timeout=timeout, interpreter=interpreter).json()


# Each ribbon() call opens a file, which on Windows (under Wine here) costs a
# hundred times more: a leak per call still shows at once in 1,000 calls, and
# the rounds that may still settle (below) follow a shorter warm-up.
WARMUP_CALLS = 500 if sys.platform == "win32" else 2_000
CALLS_PER_ROUND = 1_000 if sys.platform == "win32" else 10_000
ROUNDS = 6
# The first rounds may still fill the interpreter's free lists and caches;
# the last ones must not grow at all.
FLAT_ROUNDS = 3
# Reference counts need no settling: a leak of one reference shows at once.
REFCOUNT_CALLS = 1_000


def uses_pymalloc() -> bool:
    """Allocated-block counts come from the interpreter's own allocator; under
    PYTHONMALLOC=malloc (valgrind, the sanitizers) they are always 0."""
    done = run_python("import sys; print(sys.getallocatedblocks())")
    return int(done.stdout.strip()) > 0


def entry_point_call(
    path_id: str, calls: int, rounds: int, warmup: int, hooks_dir: Path | None
) -> str:
    config = json.dumps(json.dumps(PATHS[path_id].harness_config(hooks_dir)))
    return f"run_entry_point_leak_hunt(json.loads({config}), {warmup}, {rounds}, {calls})"


def hooks_dir_for(path_id: str, request: pytest.FixtureRequest) -> Path | None:
    """The test hooks' folder, built only for a path whose callee is in it."""
    path = PATHS.get(path_id)
    if path is None or not path.needs_hooks:
        return None
    hooks_dir: Path = request.getfixturevalue("hooks_dir")
    return hooks_dir


def leak_hunt_call(
    path_id: str, calls: int, rounds: int, warmup: int, hooks_dir: Path | None = None
) -> str:
    if path_id == FAILING_EXEC:
        # An exec step costs far more than a call: fewer repetitions per round.
        return f"run_failing_exec_leak_hunt({warmup // 10}, {rounds}, {calls // 10})"
    if path_id == REIMPORT:
        return f"run_reimport_leak_hunt({warmup // 10}, {rounds}, {calls // 10})"
    return entry_point_call(path_id, calls, rounds, warmup, hooks_dir)


def debug_python() -> str:
    """The debug interpreter with the module installed, or a skip saying why not."""
    version = f"{sys.version_info.major}.{sys.version_info.minor}"
    return environment_value_or_skip(
        "MOSSGROVE_DEBUG_PYTHON",
        f"no debug build of CPython {version} given (MOSSGROVE_DEBUG_PYTHON); "
        "scripts/run_debug_refcounts.sh makes one from the system's python3.11-dbg"
        + (
            ""
            if version == "3.11"
            else " (3.11's alone: Debian 12 has no debug build of " + version + ")"
        )
        + "; the release-build checks above stand alone",
    )


def debug_leak_hunt(interpreter: str, path_id: str, call: str) -> dict[str, Any]:
    """Runs harness.faults.<call>, a leak hunt of path_id, under the debug
    interpreter, checks the path's outcome and references, and returns the
    measures, the total reference count's growth per round among them."""
    measured: dict[str, Any] = run_fault_trial(call, timeout=900, interpreter=interpreter)
    check_hunt_designed(path_id, measured)
    check_references(measured)
    assert measured["total_refcount_growth"] is not None, (
        "the interpreter given is not a debug build"
    )
    return measured
