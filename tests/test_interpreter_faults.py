"""The interpreter's own faults and quirks that the fault tests meet, each
shown without mossgrove by a script of tests/interpreter_faults/ run in this
interpreter: where a script finds the fault is where the fault tests make
room for it (harness.judges, the skips of the sweeps), and nowhere else."""

from __future__ import annotations

import sys
from typing import Any

import pytest

from harness.facts import TESTS_DIR
from harness.processes import needs_fork, run_python

SCRIPTS = TESTS_DIR / "interpreter_faults"
MICRO = sys.version_info[:3]


def run_script(name: str) -> Any:
    return run_python((SCRIPTS / name).read_text(encoding="utf-8"), timeout=600).json()


def test_a_function_keeps_one_block_at_most_at_its_first_run_after_a_profile_function() -> None:
    """What the leak hunts' extra round without calls stands on (harness.faults.measure_rounds)."""
    first, second = run_script("first_run_after_profiling.py")
    assert first in (0, 1) and second == 0, [first, second]


# The SystemErrors that a profiled call under allocation failure raises, by
# micro release; none elsewhere. The profiled sweeps meet the first
# (harness.judges.PROFILED_SYSTEM_ERRORS), never 3.13.0's second, which comes
# from a process's first sys.setprofile: the sweeps' parent has made one.
PROFILED_FAULTS = {
    (3, 12, 1): ["Missing frame when calling profile function."],
    (3, 13, 0): [
        "<built-in function setprofile> returned a result with an exception set",
        "Missing frame when calling profile function.",
    ],
    (3, 14, 10): ["Missing frame when calling profile function."],
    # 3.15.2 also dies at one failure point (SIGSEGV), which the profiled
    # sweeps' trials meet as a crash of their own fork.
    (3, 15, 2): ["Missing frame when calling profile function.", "the child died: status 11"],
}


@needs_fork
def test_a_profiled_call_under_allocation_failure_raises_system_errors_where_judged_so() -> None:
    from harness.judges import PROFILED_SYSTEM_ERRORS

    found = run_script("profiled_call_under_allocation_failure.py")
    assert found == PROFILED_FAULTS.get(MICRO, [])
    assert set(found) >= PROFILED_SYSTEM_ERRORS


# The blocks that a round of profiled calls keeps of the measurement's own, by
# micro release; none elsewhere. The profiled leak hunts measure against a
# baseline of such rounds (harness.faults.measure_rounds), which this shows
# to hold no call of the module.
ROUND_BLOCKS = {(3, 14, 10): 1, (3, 15, 2): 1}


def test_a_round_of_profiled_calls_keeps_a_block_only_where_the_hunts_baseline_says() -> None:
    found = run_script("rounds_of_profiled_calls.py")
    assert found == [ROUND_BLOCKS.get(MICRO, 0)] * 6


@needs_fork
def test_an_extension_import_under_allocation_failure_dies_only_where_the_sweep_is_skipped() -> (
    None
):
    died = run_script("extension_import_under_allocation_failure.py")
    if MICRO == (3, 13, 0):
        assert died, "3.13.0 ran every failure point of the import without dying"
    else:
        assert died == [], f"the interpreter died at the failure points {died}"


@pytest.mark.parametrize("name", sorted(path.name for path in SCRIPTS.glob("[!_]*.py")))
def test_each_reproduction_is_run_by_a_test(name: str) -> None:
    source = (TESTS_DIR / "test_interpreter_faults.py").read_text(encoding="utf-8")
    assert f'"{name}"' in source
