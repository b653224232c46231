"""The module table after a failed exec step: the step takes back only the
entry that it made itself."""

from __future__ import annotations

from harness.child_code import ALIAS_MODULE
from harness.processes import ENTRY_HELPERS, run_python


def test_failed_exec_step_leaves_an_entry_that_others_put_in_its_place() -> None:
    # Under another spec name the exec step enters the module under its full
    # name itself. The import of os then replaces that entry and fails: the
    # replacement is not the exec step's to remove.
    result = run_python(
        ENTRY_HELPERS
        + ALIAS_MODULE
        + r"""
class ReplacingFinder:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name != "os":
            return None
        sys.modules["mossgrove.pyxll"] = "put in its place"
        raise ImportError("os refused")
real_os = sys.modules.pop("os")
sys.meta_path.insert(0, ReplacingFinder)
try:
    spec.loader.exec_module(module)
except ImportError as error:
    failure = str(error)
sys.meta_path.remove(ReplacingFinder)
sys.modules["os"] = real_os
emit([failure, sys.modules.get("mossgrove.pyxll", "<absent>")])
"""
    ).json()
    assert result == ["os refused", "put in its place"]


def test_failed_exec_step_leaves_the_entry_that_its_caller_made() -> None:
    # importlib's recipe for a module from a spec: the caller enters the module
    # before its exec step, and after a failure that entry is the caller's to
    # take back, as after a failed exec of a Python module.
    result = run_python(
        ENTRY_HELPERS
        + r"""
import builtins, importlib.util
spec = importlib.util.find_spec("mossgrove.pyxll")
module = importlib.util.module_from_spec(spec)
sys.modules["mossgrove.pyxll"] = module
saved_open = builtins.open
del builtins.open
try:
    spec.loader.exec_module(module)
except NameError as error:
    failure = str(error)
builtins.open = saved_open
emit([failure, sys.modules.get("mossgrove.pyxll") is module])
"""
    ).json()
    assert result == ["name 'open' is not defined", True]
