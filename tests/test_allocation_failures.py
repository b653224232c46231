"""Every allocation of the import, of modules() and of ribbon() made to fail in
turn: the outcome is the right result or an exception with the module's
traceback entries, never a crash or a SystemError, and the module works
afterwards.

tests/fault_harness.py runs each sweep in a child interpreter (one forked
process per failing allocation, or a new interpreter per failing allocation
where there is no fork), with the failing allocator of the test-hooks module;
this file judges every trial it reports.
The number of failure points tried per operation is printed (pytest -rP).
"""

from __future__ import annotations

import json
import sys
from pathlib import Path
from typing import Any

import pytest

from entry_point_paths import PATHS, Path_
from module_facts import FIRST_LINES, IMPORT_OS_LINE, MODULE_START_LINE, SOURCE_PATH, entry
from support import fault_harness_code, run_python

# What the interpreter raises when an allocation of its own fails: MemoryError,
# or the RuntimeError of a lock that cannot be allocated (the import system's
# module locks, the buffered reader's lock).
ALLOCATION_RUNTIME_ERRORS = {"can't allocate lock", "can't allocate read lock"}

Record = dict[str, Any]

# On Windows, os.path.dirname is ntpath's, which calls split (posixpath's calls
# nothing). ntpath.dirname(None) alone, with one of its allocations failing,
# raises this SystemError in dirname's frame (seen under Wine with 3.11.6, no
# module involved): the interpreter loses its own exception. The file-none
# paths reach it; the module's entry is still there.
INTERPRETER_SYSTEM_ERRORS = (
    [{"message": "error return without exception set", "raised_in": ["<frozen ntpath>", "dirname"]}]
    if sys.platform == "win32"
    else []
)


def run_harness(hooks_dir: Path, call: str, timeout: float = 1800) -> Any:
    """Runs fault_harness.<call> in a fresh interpreter that finds the test-hooks
    module, in UTF-8 mode (the undecodable document is undecodable whatever the
    locale), and returns what it emitted."""
    code = f"import sys; sys.path.insert(0, {str(hooks_dir)!r}); " + fault_harness_code(call)
    return run_python(code, args=("-X", "utf8"), timeout=timeout).json()


def is_allocation_failure(raised: Record) -> bool:
    return (
        raised["type"] == "MemoryError"
        or (raised["type"] == "RuntimeError" and raised["message"] in ALLOCATION_RUNTIME_ERRORS)
        or (
            raised["type"] == "SystemError" and raised["system_errors"] == INTERPRETER_SYSTEM_ERRORS
        )
    )


def one_missing(entries: list[list[object]]) -> list[list[list[object]]]:
    """entries with one of them left out: an entry whose frame could not be made."""
    return [entries[:i] + entries[i + 1 :] for i in range(len(entries))]


def summary(outcome: Record) -> Record:
    """An outcome as type, message and entries, or the result."""
    if "raised" not in outcome:
        return {"result": outcome["result"]}
    raised = outcome["raised"]
    return {"raised": [raised["type"], raised["message"], raised["entries"]]}


def check_common(record: Record, problems: list[str]) -> None:
    """What holds at every trial, whatever its outcome."""
    n = record.get("n")
    for bad in ("crashed", "harness_error", "unsettled"):
        if bad in record:
            problems.append(f"n={n}: {bad}: {record[bad]}")
            return
    if not record["handled_kept"]:
        problems.append(f"n={n}: the caller's handled exception was changed")
    raised = record.get("raised")
    if raised is not None:
        for system_error in raised["system_errors"]:
            if system_error in INTERPRETER_SYSTEM_ERRORS:
                continue
            problems.append(f"n={n}: SystemError {system_error}: {raised}")
        if record["refcount"] != 2:
            problems.append(f"n={n}: exception held {record['refcount'] - 2} times more")
    before, after = record["descriptors"]
    if before != after:
        problems.append(f"n={n}: open file descriptors went from {before} to {after}")
    if record.get("refcounts_changed"):
        problems.append(f"n={n}: reference counts changed: {record['refcounts_changed']}")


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


def test_import_survives_each_allocation_failure_and_imports_again(hooks_dir: Path) -> None:
    records: list[Record] = run_harness(hooks_dir, "run_import_sweep()")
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


def expected_result(path: Path_, header: Record) -> list[Any]:
    if path.result is not None:
        return path.result
    if path.config.get("document") == "text":
        return [header["document"], "<customUI/>"]
    installed: list[Any] = header["installed_result"]
    return installed


def check_designed(path: Path_, header: Record) -> Record:
    """The path without a fault is what the table says, at every call."""
    designed: Record = header["designed"][0]
    assert all(outcome == designed for outcome in header["designed"]), header["designed"]
    if path.raises is None:
        assert designed == {"result": expected_result(path, header)}
        return designed
    raised = designed["raised"]
    assert raised["type"] == path.raises, raised
    if path.message is not None:
        assert raised["message"] == path.message, raised
    assert raised["entries"] == [entry(path.function, line) for line in path.lines], raised
    return designed


def judge(path: Path_, warm: bool, designed: Record, record: Record, problems: list[str]) -> None:
    n = record["n"]
    afterwards = record["afterwards"]
    if summary(afterwards["again"]) != summary(designed):
        problems.append(f"n={n}: the same call afterwards gave {afterwards['again']}")
    if not (afterwards["ribbon_works"] and afterwards["modules_works"]):
        problems.append(f"n={n}: the module does not work afterwards: {afterwards}")
    if afterwards["live_handles"]:
        problems.append(f"n={n}: {afterwards['live_handles']} file handles outlived the call")
    outcome = summary(record)
    if outcome == summary(designed):
        return
    if not record["reached"]:
        problems.append(f"n={n}: no allocation failed, yet the outcome was {outcome}")
        return
    raised = record.get("raised")
    if raised is None:
        problems.append(f"n={n}: result {record['result']!r} where {designed} was due")
        return
    designed_raised = designed.get("raised")
    if not raised["caller_traceback"]:
        # The operation had returned; the allocation that failed was the
        # interpreter's traceback record for the calling frame.
        context = raised["context"]
        if (
            raised["type"] != "MemoryError"
            or designed_raised is None
            or context != {key: designed_raised[key] for key in ("type", "message", "entries")}
        ):
            problems.append(f"n={n}: after the call: {raised}")
        return
    entries = raised["entries"]
    # The exception the path raises; without its message when the message
    # could not be made (PyErr_Format then raises the type with no value).
    if (
        designed_raised is not None
        and raised["type"] == designed_raised["type"]
        and raised["message"] in (designed_raised["message"], "")
    ):
        # The exception the path raises, with one entry short: that entry's
        # frame or traceback record could not be made.
        if entries != designed_raised["entries"] and entries not in one_missing(
            designed_raised["entries"]
        ):
            problems.append(f"n={n}: {raised['type']} with entries {entries}")
        return
    if not is_allocation_failure(raised):
        problems.append(f"n={n}: unexpected {raised['type']}: {raised}")
        return
    allowed = [[entry(path.function, line) for line in lines] for lines in path.memory_lines]
    if entries in allowed:
        return
    # The code object for the path's reporting line could not be made (only
    # before the line has reported once): MemoryError replaces the exception,
    # with no entry.
    if not warm and not entries and raised["type"] == "MemoryError" and path.lines:
        return
    problems.append(f"n={n}: {raised['type']} with entries {entries}")


@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
@pytest.mark.parametrize("path_id", list(PATHS))
def test_entry_point_survives_each_allocation_failure(
    hooks_dir: Path, path_id: str, warm: bool
) -> None:
    path = PATHS[path_id]
    config = json.dumps(json.dumps(path.harness_config(hooks_dir)))
    swept = run_harness(hooks_dir, f"run_entry_point_sweep(json.loads({config}), {warm})")
    header, records = swept["header"], swept["records"]
    designed = check_designed(path, header)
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
