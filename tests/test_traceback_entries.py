"""Traceback entries of failures inside the module, and the code objects behind them."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

from harness.facts import (
    MODULES_RETURN_LINE,
    PACKAGE_MODULES,
    RIBBON_FILE_LINE,
    SOURCE_PATH,
    WITH_OPEN_LINE,
    entry,
    function_name,
)
from harness.processes import ENTRY_HELPERS, run_python


def test_entry_of_a_ribbon_failure_describes_the_line_and_the_module() -> None:
    result = run_python(
        ENTRY_HELPERS
        + r"""
import mossgrove.pyxll as m
m.__file__ = "/nonexistent/pyxll.so"
try:
    m.ribbon()
except FileNotFoundError as error:
    tb = error.__traceback__.tb_next
    code = tb.tb_frame.f_code
    emit({
        "entries": module_entries(error.__traceback__),
        "co_name": code.co_name,
        "co_filename": code.co_filename,
        "co_firstlineno": code.co_firstlineno,
        "f_lineno": tb.tb_frame.f_lineno,
        "tb_lineno": tb.tb_lineno,
        "globals": tb.tb_frame.f_globals is vars(m),
        "locals": tb.tb_frame.f_locals,
        "last": tb.tb_next is None,
    })
"""
    ).json()
    assert result == {
        "entries": [entry("ribbon", WITH_OPEN_LINE)],
        "co_name": function_name("ribbon"),
        "co_filename": SOURCE_PATH,
        "co_firstlineno": WITH_OPEN_LINE,
        "f_lineno": WITH_OPEN_LINE,
        "tb_lineno": WITH_OPEN_LINE,
        "globals": True,
        "locals": {},
        "last": True,
    }


def test_printed_traceback_reads_like_python() -> None:
    done = run_python(
        r"""
import mossgrove.pyxll as m
del m.__dict__["__file__"]
m.ribbon()
""",
        check=False,
    )
    assert done.returncode == 1
    assert done.stderr.splitlines()[-2:] == [
        f'  File "{SOURCE_PATH}", line {RIBBON_FILE_LINE}, in {function_name("ribbon")}',
        "NameError: name '__file__' is not defined",
    ]


def test_repeated_failure_at_one_line_reuses_the_code_object() -> None:
    result = run_python(
        ENTRY_HELPERS
        + r"""
import mossgrove.pyxll as m
m.__file__ = "/nonexistent/pyxll.so"
codes, frames = [], []
for _ in range(3):
    try:
        m.ribbon()
    except OSError as error:
        codes.append(error.__traceback__.tb_next.tb_frame.f_code)
        frames.append(error.__traceback__.tb_next.tb_frame)
emit([all(code is codes[0] for code in codes), len({id(f) for f in frames})])
"""
    ).json()
    assert result == [True, 3]


# Run with the test-hooks module (run_with_hooks), whose failing allocator it uses.
MEMORY_ERROR_AT_RETURN = r"""
import mossgrove.pyxll as m
def failing_call():
    hooks.set_nomemory(0, 1)  # the list is the call's first allocation
    try:
        m.modules()
    except MemoryError as error:
        return error
    finally:
        hooks.remove_mem_hooks()
first, second = failing_call(), failing_call()
codes = [e.__traceback__.tb_next.tb_frame.f_code for e in (first, second)]
emit([module_entries(first.__traceback__), module_entries(second.__traceback__),
      codes[0] is codes[1], m.modules()[0]])
"""


def test_memory_error_in_modules_carries_one_entry_at_the_return_line_each_time(
    hooks_dir: Path,
) -> None:
    at_return = entry("modules", MODULES_RETURN_LINE)
    expected = [[at_return], [at_return], True, PACKAGE_MODULES[0]]
    assert run_with_hooks(hooks_dir, MEMORY_ERROR_AT_RETURN) == expected


# The test-only module _pyxll_test_hooks reaches what no public path does: the
# version test under another version and the cache past its first array.


def run_with_hooks(hooks_dir: Path, code: str) -> object:
    return run_python(
        ENTRY_HELPERS
        + f"sys.path.insert(0, {str(hooks_dir)!r})\nimport _pyxll_test_hooks as hooks\n"
        + code
    ).json()


def hex_version(major: int, minor: int, low: int = 0xF0) -> int:
    """A version laid out like Py_Version: major, minor, then micro, level and serial."""
    return (major << 24) | (minor << 16) | low


# The installed build is the running interpreter's: its own version is the one
# it was compiled for.
BUILT = sys.version_info[:2]
BUILT_TEXT = "{}.{}".format(*BUILT)


def other_versions() -> dict[str, int]:
    """Versions the build must warn under, by the text that names them: the
    minor versions beside its own, 3.10, and its minor number under another
    major (the minor number alone is not the version: major and minor are
    compared together)."""
    major, minor = BUILT
    shown = [(major, minor + 1), (major, minor - 1), (3, 10), (4, 0), (4, minor), (2, minor)]
    return {f"{a}.{b}": hex_version(a, b, 0x0BF0 if (a, b) == (3, 10) else 0xF0) for a, b in shown}


class TestVersionCheck:
    MESSAGE = (
        f"compile time Python version {BUILT_TEXT} of module 'mossgrove.pyxll' does not match "
        "runtime version {}"
    )

    @pytest.mark.parametrize(
        ("version", "shown"),
        [(version, shown) for shown, version in other_versions().items()],
        ids=list(other_versions()),
    )
    def test_other_versions_warn_once_and_go_on(
        self, hooks_dir: Path, version: int, shown: str
    ) -> None:
        result = run_with_hooks(
            hooks_dir,
            f"""
import warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    hooks.check_version({version})
emit([[w.category.__name__, str(w.message)] for w in caught])
""",
        )
        assert result == [["RuntimeWarning", self.MESSAGE.format(shown)]]

    def test_warning_as_error_fails_the_check(self, hooks_dir: Path) -> None:
        major, minor = BUILT
        result = run_with_hooks(
            hooks_dir,
            f"""
import warnings
warnings.simplefilter("error")
try:
    hooks.check_version({hex_version(major, minor + 1)})
except RuntimeWarning as error:
    emit([str(error), module_entries(error.__traceback__)])
""",
        )
        assert result == [self.MESSAGE.format(f"{major}.{minor + 1}"), []]

    # Any release of the build's own version: micro, level and serial ignored.
    @pytest.mark.parametrize("low", [0x0000, 0x07F0, 0x00A1, 0xFFFF])
    def test_any_release_of_its_own_version_passes_silently(
        self, hooks_dir: Path, low: int
    ) -> None:
        result = run_with_hooks(
            hooks_dir,
            f"""
import warnings
warnings.simplefilter("error")
hooks.check_version({hex_version(*BUILT, low)})
emit("passed")
""",
        )
        assert result == "passed"


class TestCodeObjectCache:
    def test_keys_stay_ordered_and_the_array_grows_by_64(self, hooks_dir: Path) -> None:
        result = run_with_hooks(
            hooks_dir,
            """
import random
lines = list(range(1, 131))
random.Random(7).shuffle(lines)
capacities = []
for line in lines:
    hooks.add_entry("f", line, RuntimeError())
    capacities.append(hooks.cache_state()[0])
capacity, keys, codes = hooks.cache_state()
emit({
    "keys": keys,
    "first_lines": [c.co_firstlineno for c in codes],
    "capacity_at": {n: capacities[n - 1] for n in (1, 64, 65, 128, 129, 130)},
})
""",
        )
        assert result["keys"] == list(range(1, 131))
        assert result["first_lines"] == list(range(1, 131))
        assert result["capacity_at"] == {
            "1": 64,
            "64": 64,
            "65": 128,
            "128": 128,
            "129": 192,
            "130": 192,
        }

    @pytest.mark.parametrize(
        "order",
        ["ascending", "descending", "interleaved"],
    )
    def test_a_known_line_reuses_its_code_object_whatever_the_order(
        self, hooks_dir: Path, order: str
    ) -> None:
        result = run_with_hooks(
            hooks_dir,
            f"""
lines = list(range(10, 90))
if {order!r} == "descending":
    lines.reverse()
elif {order!r} == "interleaved":
    lines = lines[::2] + lines[1::2]
first = {{}}
for line in lines:
    error = hooks.add_entry("f", line, RuntimeError())
    first[line] = error.__traceback__.tb_frame.f_code
again = [hooks.add_entry("g", line, ValueError()).__traceback__.tb_frame.f_code
         for line in lines]
capacity, keys, codes = hooks.cache_state()
emit([keys == sorted(set(lines)), all(a is first[l] for a, l in zip(again, lines)),
      sorted({{c.co_name for c in again}}), capacity])
""",
        )
        # The key is the line only: a later name at a known line reuses the code object.
        assert result == [True, True, ["f"], 128]

    def test_insertion_under_an_existing_key_replaces_its_code_object(
        self, hooks_dir: Path
    ) -> None:
        result = run_with_hooks(
            hooks_dir,
            """
for line in (5, 1, 9):
    hooks.add_entry("f", line, RuntimeError())
replaced = hooks.cache_state()[2][1]
replacement = compile("pass", "replacement", "exec")
counts_before = [sys.getrefcount(replaced), sys.getrefcount(replacement)]
hooks.insert_code(replacement, 5)
counts_after = [sys.getrefcount(replaced), sys.getrefcount(replacement)]
capacity, keys, codes = hooks.cache_state()
error = hooks.add_entry("f", 5, RuntimeError())
emit([keys, codes[1] is replacement, error.__traceback__.tb_frame.f_code is replacement,
      [after - before for before, after in zip(counts_before, counts_after)]])
""",
        )
        # The cache gives up its reference to the code object it replaced
        # and holds one of the replacement.
        assert result == [[1, 5, 9], True, True, [-1, 1]]

    def test_entry_keeps_the_exception_and_prepends_to_its_traceback(self, hooks_dir: Path) -> None:
        result = run_with_hooks(
            hooks_dir,
            """
try:
    raise KeyError("original")
except KeyError as caught:
    error = caught
earlier = error.__traceback__
returned = hooks.add_entry("mossgrove.pyxll.ribbon", 38, error)
tb = returned.__traceback__
emit([returned is error, type(returned).__name__, tb.tb_lineno,
      tb.tb_frame.f_code.co_name, tb.tb_next is earlier,
      tb.tb_frame.f_globals is vars(hooks)])
""",
        )
        assert result == [True, "KeyError", 38, "mossgrove.pyxll.ribbon", True, True]

    def test_code_object_that_cannot_be_made_gives_memory_error_and_no_entry(
        self, hooks_dir: Path
    ) -> None:
        result = run_with_hooks(
            hooks_dir,
            """
lost = KeyError("lost")
hooks.set_nomemory(0, 1)  # the code object's first allocation
try:
    error = hooks.add_entry("f", 77, lost)
finally:
    hooks.remove_mem_hooks()
emit([type(error).__name__, error.__traceback__ is None, hooks.cache_state()[1]])
""",
        )
        assert result == ["MemoryError", True, []]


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
