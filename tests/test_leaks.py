"""No path of the module leaks: each path of modules() and ribbon(), and the
failing exec step, repeated many thousands of times after a warm-up, leaves
the interpreter's allocated-block count and the reference counts of the
objects the module touches where they started; under a debug build of the
interpreter (MOSSGROVE_DEBUG_PYTHON, see scripts/run_debug_refcounts.sh) the
total reference count stays flat too.

Each path runs in a child interpreter; tests/fault_harness.py measures. The
figures are printed (pytest -rP).
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any

import pytest

from entry_point_paths import PATHS
from module_facts import MODULE_BODY_NAME, MODULE_START_LINE, SOURCE_PATH
from support import environment_value_or_skip, fault_harness_code, run_fault_harness, run_python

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


def run_harness(call: str) -> Any:
    return run_fault_harness(call, timeout=900)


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


FAILING_EXEC = "failing-exec-step"
REIMPORT = "import-after-leaving-the-module-table"
LEAK_PATHS = [*PATHS, FAILING_EXEC, REIMPORT]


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


def check_designed(path_id: str, measured: dict[str, Any]) -> None:
    """The repeated path is the path meant (its outcome without a fault)."""
    designed = measured["designed"]
    if path_id == FAILING_EXEC:
        assert designed["raised"]["type"] == "NameError"
        expected = [[MODULE_BODY_NAME, MODULE_START_LINE, SOURCE_PATH]]
        assert designed["raised"]["entries"] == expected
        return
    if path_id == REIMPORT:
        assert designed == {"result": "same module"}, designed
        return
    path = PATHS[path_id]
    if path.raises is None:
        assert "result" in designed, designed
    else:
        assert designed["raised"]["type"] == path.raises, designed


def check_references(measured: dict[str, Any]) -> None:
    assert measured["refcounts_changed"] == {}, measured["refcounts_changed"]
    before, after = measured["descriptors"]
    assert before == after, f"open file descriptors went from {before} to {after}"
    assert not measured.get("live_handles"), f"{measured['live_handles']} handles outlived"


@pytest.mark.parametrize("path_id", LEAK_PATHS)
def test_allocated_blocks_stay_flat(path_id: str, request: pytest.FixtureRequest) -> None:
    if not uses_pymalloc():
        pytest.skip(
            "allocated-block counts need the interpreter's own allocator "
            "(PYTHONMALLOC is set); the reference-count test still runs"
        )
    measured = run_harness(
        leak_hunt_call(
            path_id, CALLS_PER_ROUND, ROUNDS, WARMUP_CALLS, hooks_dir_for(path_id, request)
        )
    )
    check_designed(path_id, measured)
    check_references(measured)
    growth = measured["block_growth"]
    calls = measured["calls_per_round"]
    print(f"{path_id}: block growth per round of {calls} calls: {growth}")
    assert growth[-FLAT_ROUNDS:] == [0] * FLAT_ROUNDS, (
        f"blocks still growing after {ROUNDS - FLAT_ROUNDS} rounds of {calls} calls: {growth}"
    )


@pytest.mark.parametrize("path_id", LEAK_PATHS)
def test_reference_counts_return_to_where_they_started(
    path_id: str, request: pytest.FixtureRequest
) -> None:
    measured = run_harness(
        leak_hunt_call(path_id, REFCOUNT_CALLS, 1, 10, hooks_dir_for(path_id, request))
    )
    check_designed(path_id, measured)
    check_references(measured)


def debug_python() -> str:
    """The debug interpreter with the module installed, or a skip saying why not."""
    return environment_value_or_skip(
        "MOSSGROVE_DEBUG_PYTHON",
        "no debug build of CPython 3.11 given (MOSSGROVE_DEBUG_PYTHON); "
        "scripts/run_debug_refcounts.sh makes one from the system's python3.11-dbg; "
        "the release-build checks above stand alone",
    )


def debug_leak_hunt(interpreter: str, path_id: str, call: str) -> dict[str, Any]:
    """Runs fault_harness.<call>, a leak hunt of path_id, under the debug
    interpreter, checks the path's outcome and references, and returns the
    measures, the total reference count's growth per round among them."""
    with tempfile.TemporaryDirectory() as cwd:
        done = subprocess.run(
            [interpreter, "-P", "-X", "utf8", "-c", fault_harness_code(call)],
            check=False,
            cwd=cwd,
            capture_output=True,
            text=True,
            timeout=900,
            env={key: value for key, value in os.environ.items() if key != "PYTHONPATH"},
        )
    assert done.returncode == 0, done.stderr
    measured: dict[str, Any] = json.loads(done.stdout.strip().splitlines()[-1])
    check_designed(path_id, measured)
    check_references(measured)
    assert measured["total_refcount_growth"] is not None, (
        "the interpreter given is not a debug build"
    )
    return measured


@pytest.mark.parametrize("path_id", LEAK_PATHS)
def test_total_reference_count_stays_flat_under_a_debug_build(
    path_id: str, request: pytest.FixtureRequest
) -> None:
    interpreter = debug_python()
    hooks_dir = hooks_dir_for(path_id, request)
    call = leak_hunt_call(path_id, CALLS_PER_ROUND // 10, ROUNDS, 200, hooks_dir)
    measured = debug_leak_hunt(interpreter, path_id, call)
    growth = measured["total_refcount_growth"]
    print(
        f"{path_id}: total reference count growth per round of "
        f"{measured['calls_per_round']} calls: {growth}"
    )
    assert growth[-FLAT_ROUNDS:] == [0] * FLAT_ROUNDS, growth
