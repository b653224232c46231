"""Faults that no ordinary call reaches: a function used after the cycle
collector cleared it, a descriptor that returns null without an exception,
and a traceback entry asked for without a thread state."""

from __future__ import annotations

from pathlib import Path

from support import ENTRY_HELPERS, SOURCE_PATH, run_python

ENTRY_38 = ["mossgrove.pyxll.ribbon", 38, SOURCE_PATH]


def test_cleared_function_keeps_its_names() -> None:
    # The collector's clear step, called as the collector calls it on a cycle;
    # other objects of the cycle may still reach the function afterwards.
    # PYFUNCTYPE: called holding the interpreter lock.
    result = run_python(
        ENTRY_HELPERS
        + r"""
import ctypes
import mossgrove.pyxll as m
get_slot = ctypes.pythonapi.PyType_GetSlot
get_slot.restype = ctypes.c_void_p
get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(m.ribbon), 51))
function = m.ribbon
function.__dict__["tag"] = "cleared"
assert clear(function) == 0
emit([repr(function).startswith("<function ribbon at 0x"), function.__name__,
      function.__qualname__, function.__module__, function.__doc__, function.__globals__,
      function.__builtins__, function.__dict__, function.__code__.co_name])
"""
    ).json()
    assert result == [True, "ribbon", "ribbon", None, None, None, None, {}, "ribbon"]


def test_descriptor_returning_null_without_an_error_gives_system_error(hooks_dir: Path) -> None:
    result = run_python(
        ENTRY_HELPERS
        + f"""
import builtins
sys.path.insert(0, {str(hooks_dir)!r})
import _pyxll_test_hooks as hooks
real_open = builtins.open
class Faulty:
    __exit__ = hooks.null_descriptor
    def __init__(self, path):
        pass
    def __enter__(self):
        return self
builtins.open = Faulty
import mossgrove.pyxll as m
builtins.open = real_open
try:
    m.ribbon()
except SystemError as error:
    emit([str(error), module_entries(error.__traceback__)])
"""
    ).json()
    assert result == ["NULL result without error in PyObject_Call", [ENTRY_38]]


def test_traceback_entry_without_a_thread_state_stops_the_interpreter_loudly(
    hooks_dir: Path,
) -> None:
    done = run_python(
        f"import sys; sys.path.insert(0, {str(hooks_dir)!r}); import _pyxll_test_hooks as hooks; "
        "hooks.add_entry_without_thread_state()",
        check=False,
    )
    assert done.returncode != 0
    assert "Fatal Python error: PyThreadState_Get" in done.stderr, done.stderr
