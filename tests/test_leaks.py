"""No path of the module leaks: each path of modules() and ribbon(), and the
failing exec step, repeated many thousands of times after a warm-up, leaves
the interpreter's allocated-block count and the reference counts of the
objects the module touches where they started; under a debug build of the
interpreter (MOSSGROVE_DEBUG_PYTHON, see scripts/run_debug_refcounts.sh) the
total reference count stays flat too.

Each path runs in a child interpreter; harness.faults measures, and
harness.judges judges. The
figures are printed (pytest -rP).
"""

from __future__ import annotations

import pytest

from harness.facts import TESTS_DIR
from harness.judges import check_hunt_designed, check_references
from harness.paths import LEAK_PATHS
from harness.processes import run_python
from harness.trials import (
    CALLS_PER_ROUND,
    FLAT_ROUNDS,
    REFCOUNT_CALLS,
    ROUNDS,
    WARMUP_CALLS,
    debug_leak_hunt,
    debug_python,
    hooks_dir_for,
    leak_hunt_call,
    run_fault_trial,
    uses_pymalloc,
)


@pytest.mark.parametrize("path_id", LEAK_PATHS)
def test_allocated_blocks_stay_flat(path_id: str, request: pytest.FixtureRequest) -> None:
    if not uses_pymalloc():
        pytest.skip(
            "allocated-block counts need the interpreter's own allocator "
            "(PYTHONMALLOC is set); the reference-count test still runs"
        )
    measured = run_fault_trial(
        leak_hunt_call(
            path_id, CALLS_PER_ROUND, ROUNDS, WARMUP_CALLS, hooks_dir_for(path_id, request)
        ),
        timeout=900,
    )
    check_hunt_designed(path_id, measured)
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
    measured = run_fault_trial(
        leak_hunt_call(path_id, REFCOUNT_CALLS, 1, 10, hooks_dir_for(path_id, request)),
        timeout=900,
    )
    check_hunt_designed(path_id, measured)
    check_references(measured)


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


# The hunt's measure of a plain-Python call under a profile function, set and
# removed around each call as the profiled hunts do, against the same baseline
# (profiled calls of harness.faults.NO_CALL), in a child without the module:
# flat for a call that keeps nothing, one block a call for a call that keeps a
# new object.
PROFILED_MEASURE = """
import functools, json, sys
sys.path.insert(0, {tests!r})
from harness import faults
kept = []
calls = {{"keeps nothing": lambda: len(()), "keeps an object": lambda: kept.append(object())}}
call = calls[{case!r}]
install = functools.partial(sys.setprofile, faults.quiet_profile)
remove = functools.partial(sys.setprofile, None)
def profiled_of(operation):
    def profiled():
        install()
        try:
            return operation()
        finally:
            remove()
    return profiled
measured = faults.measure_rounds(
    profiled_of(call), {warmup}, {rounds}, {calls}, lambda: {{}}, profiled_of(faults.NO_CALL)
)
print(json.dumps(measured["block_growth"]))
"""


@pytest.mark.parametrize(
    ("case", "growth_per_call"), [("keeps nothing", 0), ("keeps an object", 1)]
)
def test_the_measure_under_a_profile_function_sees_a_leak_and_nothing_else(
    case: str, growth_per_call: int
) -> None:
    if not uses_pymalloc():
        pytest.skip(
            "allocated-block counts need the interpreter's own allocator (PYTHONMALLOC is set)"
        )
    code = PROFILED_MEASURE.format(
        tests=str(TESTS_DIR), case=case, warmup=WARMUP_CALLS, rounds=ROUNDS, calls=CALLS_PER_ROUND
    )
    growth = run_python(code, timeout=900).json()
    assert growth == [growth_per_call * CALLS_PER_ROUND] * ROUNDS
