"""The judges of the fault trials' records: what a trial of the allocation-failure
sweeps (harness.faults, run by harness.trials) or a round of a leak hunt must
show. The sweeps' and hunts' test modules, with and without a profile
function, judge with these."""

from __future__ import annotations

import sys
from typing import Any

from harness.facts import MODULE_BODY_NAME, MODULE_START_LINE, SOURCE_PATH, entry
from harness.paths import FAILING_EXEC, PATHS, REIMPORT, Path_

Record = dict[str, Any]

# --- the allocation-failure sweeps -------------------------------------------

# What the interpreter raises when an allocation of its own fails: MemoryError,
# or the RuntimeError of a lock that cannot be allocated (the import system's
# module locks, the buffered reader's lock).
ALLOCATION_RUNTIME_ERRORS = {"can't allocate lock", "can't allocate read lock"}

# On Windows, os.path.dirname is ntpath's, which calls split (posixpath's calls
# nothing). ntpath.dirname(None) alone, with one of its allocations failing,
# raises this SystemError in dirname's frame (seen under Wine with 3.11.6, no
# module involved): the interpreter loses its own exception. The file-none
# paths reach it; the module's entry is still there.
NTPATH_SYSTEM_ERROR = {
    "message": "error return without exception set",
    "raised_in": ["<frozen ntpath>", "dirname"],
}
# Under a profile function, 3.12.1, 3.13.0, 3.14.10 and 3.15.2 drop the
# MemoryError of the frame object that the profile function is to receive and
# raise this one, in whichever frame called a built-in (posixpath's, the test
# opener's); it shows without the module:
# tests/interpreter_faults/profiled_call_under_allocation_failure.py.
PROFILED_SYSTEM_ERRORS = (
    {"Missing frame when calling profile function."}
    if sys.version_info[:3] in ((3, 12, 1), (3, 13, 0), (3, 14, 10), (3, 15, 2))
    else set()
)


def is_interpreter_system_error(system_error: Record) -> bool:
    """A SystemError that the interpreter raises for a failed allocation of its own."""
    return (sys.platform == "win32" and system_error == NTPATH_SYSTEM_ERROR) or system_error[
        "message"
    ] in PROFILED_SYSTEM_ERRORS


def is_allocation_failure(raised: Record) -> bool:
    return (
        raised["type"] == "MemoryError"
        or (raised["type"] == "RuntimeError" and raised["message"] in ALLOCATION_RUNTIME_ERRORS)
        or (
            raised["type"] == "SystemError"
            and bool(raised["system_errors"])
            and all(is_interpreter_system_error(error) for error in raised["system_errors"])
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
            if is_interpreter_system_error(system_error):
                continue
            problems.append(f"n={n}: SystemError {system_error}: {raised}")
        if record["refcount"] != 2:
            problems.append(f"n={n}: exception held {record['refcount'] - 2} times more")
    before, after = record["descriptors"]
    if before != after:
        problems.append(f"n={n}: open file descriptors went from {before} to {after}")
    if record.get("refcounts_changed"):
        problems.append(f"n={n}: reference counts changed: {record['refcounts_changed']}")


def expected_result(path: Path_, header: Record) -> list[Any]:
    if path.result is not None:
        return path.result
    if path.config.get("document") == "text":
        return [header["document"], "<customUI/>"]
    installed: list[Any] = header["installed_result"]
    return installed


def check_sweep_designed(path: Path_, header: Record) -> Record:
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


# --- the leak hunts -----------------------------------------------------------


def check_hunt_designed(path_id: str, measured: dict[str, Any]) -> None:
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
