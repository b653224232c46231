"""Every allocation of the import, of modules() and of ribbon() made to fail in
turn: the outcome is the right result or an exception with the module's
traceback entries, never a crash or a SystemError, and the module works
afterwards.

harness.faults runs each sweep in a child interpreter (one forked
process per failing allocation, or a new interpreter per failing allocation
where there is no fork), with the failing allocator of the test-hooks module;
harness.judges judges every trial it reports.
The number of failure points tried per operation is printed (pytest -rP).
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

import pytest

from harness.facts import FIRST_LINES, IMPORT_OS_LINE, MODULE_START_LINE, SOURCE_PATH
from harness.judges import (
    Record,
    check_common,
    check_sweep_designed,
    is_allocation_failure,
    judge,
    summary,
)
from harness.paths import PATHS
from harness.processes import run_python
from harness.trials import run_fault_trial

# --- the failing allocator ---------------------------------------------------

# Run after a line that puts the test-hooks module's folder on sys.path.
ALLOCATOR_CHECK = r"""
import json
import _pyxll_test_hooks as hooks

def fails(start, stop):
    # One allocation after the hooks go in: the bytearray object itself.
    hooks.set_nomemory(start, stop)
    try:
        bytearray(8)
    except MemoryError:
        failed = True
    else:
        failed = False
    again = True
    try:
        bytearray(8)
    except MemoryError:
        again = False
    hooks.remove_mem_hooks()
    return [failed, again]

found = {
    "first fails, then no more": fails(0, 1),
    "every one fails": fails(0, 0),
    "none within the start": fails(10**6, 0),
}
hooks.set_nomemory(10**6, 0)
at_start = hooks.allocation_count()
values = [bytearray(8) for _ in range(10)]
hooks.remove_mem_hooks()
at_removal = hooks.allocation_count()
values += [bytearray(8) for _ in range(10)]
found["counted"] = [at_start, at_removal >= 10, hooks.allocation_count() == at_removal]
print(json.dumps(found))
"""


def test_failing_allocator_fails_the_chosen_allocations_and_counts_until_removed(
    hooks_dir: Path,
) -> None:
    """What the sweeps stand on: set_nomemory(start, stop) fails the allocations
    counted past start up to stop (for ever at 0), counts from its call, and
    remove_mem_hooks() gives the interpreter its own allocators back."""
    found = run_python(
        f"import sys; sys.path.insert(0, {str(hooks_dir)!r})" + ALLOCATOR_CHECK
    ).json()
    assert found == {
        "first fails, then no more": [True, True],
        "every one fails": [True, False],
        "none within the start": [False, True],
        "counted": [0, True, True],
    }


# --- the import ------------------------------------------------------------

IMPORT_LINES = {MODULE_START_LINE, IMPORT_OS_LINE, *FIRST_LINES.values()}


@pytest.mark.skipif(
    sys.version_info[:3] == (3, 13, 0),
    reason="3.13.0's own fault: a failed allocation while PyType_Ready fills a new type's "
    "dictionary can leave the dictionary broken and kill the process in the exec step; the "
    "import of the standard library's _csv shows it without mossgrove "
    "(tests/interpreter_faults/extension_import_under_allocation_failure.py)",
)
def test_import_survives_each_allocation_failure_and_imports_again(hooks_dir: Path) -> None:
    records: list[Record] = run_fault_trial("run_import_sweep()", hooks_dir=hooks_dir, timeout=1800)
    problems: list[str] = []
    failing: list[tuple[int, list[list[object]]]] = []
    for record in records:
        check_common(record, problems)
        if "crashed" in record or "harness_error" in record or "unsettled" in record:
            continue
        n = record["n"]
        if record["afterwards"] != {"result": [True, True, True]}:
            problems.append(f"n={n}: the module does not work afterwards: {record['afterwards']}")
        raised = record.get("raised")
        if raised is None:
            continue
        if not record["reached"]:
            problems.append(f"n={n}: raised although no allocation failed: {raised}")
            continue
        entries = raised["entries"]
        if entries:
            if (
                len(entries) != 1
                or entries[0][0] != "init mossgrove.pyxll"
                or entries[0][2] != SOURCE_PATH
                or entries[0][1] not in IMPORT_LINES
            ):
                problems.append(f"n={n}: wrong entries {entries}")
            if raised["type"] != "MemoryError":
                problems.append(f"n={n}: {raised['type']} where an allocation failed: {raised}")
        elif not is_allocation_failure(raised):
            problems.append(f"n={n}: {raised['type']} {raised['message']!r} without entry")
        failing.append((n, entries))
        if record["registered_after_failure"] and entries:
            problems.append(f"n={n}: a failed exec step left the module in sys.modules")

    # The exec step's failures come in the order of its statements: none with
    # an entry before registration, then the lines of IMPORT_LINES, and no failure
    # without an entry in between; a failure after the exec step (the import
    # system's own work) has none again.
    with_entry = [index for index, (_, entries) in enumerate(failing) if entries]
    assert with_entry, "no failure reached the exec step's reported statements"
    lines = [failing[index][1][0][1] for index in with_entry]
    assert lines == sorted(lines), f"lines out of statement order: {lines}"
    reached = {MODULE_START_LINE, *FIRST_LINES.values()}
    assert reached <= set(lines), f"statements never reached by a failure: {set(lines)}"
    gaps = [
        failing[index][0]
        for index in range(with_entry[0], with_entry[-1] + 1)
        if not failing[index][1]
    ]
    assert not gaps, f"exec-step failures without an entry at n={gaps}"
    # A failure before the exec step's reported part never leaves the module behind.
    early = {failing[index][0] for index in range(with_entry[0])}
    left_behind = [r["n"] for r in records if r.get("n") in early and r["registered_after_failure"]]
    assert not left_behind, f"module left in sys.modules after the failures at n={left_behind}"

    assert not problems, "\n".join(problems)
    reached = sum(1 for record in records if record["reached"])
    print(
        f"import: {reached} failure points tried, {len(failing)} raised, "
        f"{len(with_entry)} with an entry of the exec step"
    )


# --- the entry points --------------------------------------------------------


@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
@pytest.mark.parametrize("path_id", list(PATHS))
def test_entry_point_survives_each_allocation_failure(
    hooks_dir: Path, path_id: str, warm: bool
) -> None:
    path = PATHS[path_id]
    config = json.dumps(json.dumps(path.harness_config(hooks_dir)))
    swept = run_fault_trial(
        f"run_entry_point_sweep(json.loads({config}), {warm})", hooks_dir=hooks_dir, timeout=1800
    )
    header, records = swept["header"], swept["records"]
    designed = check_sweep_designed(path, header)
    problems: list[str] = []
    for record in records:
        check_common(record, problems)
        if not any(bad in record for bad in ("crashed", "harness_error", "unsettled")):
            judge(path, warm, designed, record, problems)
    assert not problems, "\n".join(problems)
    reached = [record for record in records if record["reached"]]
    assert reached, "no allocation of the call was reached"
    raised = sum(1 for record in reached if summary(record) != summary(designed))
    print(
        f"{path_id} ({'warm' if warm else 'cold'}): {len(reached)} failure points tried, "
        f"{raised} changed the outcome"
    )
