"""Importing mossgrove.pyxll: the create and exec steps, the module table, reload,
sub-interpreters and the failures of the exec step."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

from harness.child_code import ALIAS_MODULE
from harness.facts import (
    FUNCTIONS,
    IMPORT_OS_LINE,
    MODULE_BODY_NAME,
    MODULE_START_LINE,
    PACKAGE_MODULES,
    SOURCE_PATH,
)
from harness.processes import ENTRY_HELPERS, TESTS_DIR, run_python

# Runs the module definition's create and exec steps on a spec of the test's
# choosing, through the interpreter's own calls for that.
SLOT_RUNNER = (
    ENTRY_HELPERS
    + f"""
import importlib.util, sys, types
sys.path.insert(0, {str(TESTS_DIR)!r})
from harness.definition_steps import DefinitionSteps
_steps = DefinitionSteps()
create, execute = _steps.create, _steps.execute
"""
)


def test_module_attributes_after_import() -> None:
    result = run_python(
        ENTRY_HELPERS
        + r"""
import builtins, importlib.util, os
import mossgrove.pyxll as m
spec = importlib.util.find_spec("mossgrove.pyxll")
emit({
    "doc": m.__doc__,
    "file_is_origin": m.__file__ == spec.origin,
    "loader_is_spec_loader": m.__loader__ is spec.loader,
    "package": m.__package__,
    "has_path": hasattr(m, "__path__"),
    "builtins": m.__builtins__ is builtins,
    "os": m.os is os,
    "names": sorted(k for k in vars(m) if not k.startswith("__")),
    "registered": sys.modules["mossgrove.pyxll"] is m,
})
"""
    ).json()
    assert result == {
        "doc": None,
        "file_is_origin": True,
        "loader_is_spec_loader": True,
        "package": "mossgrove",
        "has_path": False,
        "builtins": True,
        "os": True,
        "names": sorted(["os", *FUNCTIONS]),
        "registered": True,
    }


def test_no_version_warning_under_its_own_version_even_with_warnings_as_errors() -> None:
    done = run_python(
        "import warnings, mossgrove.pyxll as m; print(m.modules()[0])",
        args=("-W", "error"),
    )
    assert done.stdout.strip() == PACKAGE_MODULES[0]
    assert "RuntimeWarning" not in done.stderr


class TestOneObjectPerProcess:
    def test_delete_and_reimport_gives_the_same_object_and_runs_nothing_again(self) -> None:
        result = run_python(
            ENTRY_HELPERS
            + r"""
import importlib
import mossgrove.pyxll as first
functions = (first.modules, first.ribbon)
first.user_attribute = "kept"
first.os = "rebound by the user"
del sys.modules["mossgrove.pyxll"]
second = importlib.import_module("mossgrove.pyxll")
emit({
    "same": second is first,
    "registered_again": sys.modules["mossgrove.pyxll"] is first,
    "functions_kept": (second.modules, second.ribbon) == functions,
    "user_attribute": second.user_attribute,
    "os": second.os,
})
"""
        ).json()
        assert result == {
            "same": True,
            "registered_again": True,
            "functions_kept": True,
            "user_attribute": "kept",
            "os": "rebound by the user",
        }

    def test_reload_runs_nothing_again(self) -> None:
        result = run_python(
            ENTRY_HELPERS
            + r"""
import importlib
import mossgrove.pyxll as m
modules_function = m.modules
m.os = "rebound by the user"
m.marker = 1
reloaded = importlib.reload(m)
emit([reloaded is m, m.modules is modules_function, m.os, m.marker])
"""
        ).json()
        assert result == [True, True, "rebound by the user", 1]

    def test_exec_on_a_second_module_object_fails_with_runtime_error(self) -> None:
        result = run_python(
            SLOT_RUNNER
            + r"""
spec = importlib.util.find_spec("mossgrove.pyxll")
first, second = create(spec), create(spec)
execute(first)
try:
    execute(second)
except RuntimeError as error:
    emit([first is not second, str(error), module_entries(error.__traceback__),
          sys.modules["mossgrove.pyxll"] is first, first.modules()[0]])
"""
        ).json()
        assert result == [
            True,
            "Module 'pyxll' has already been imported. Re-initialisation is not supported.",
            [],
            True,
            PACKAGE_MODULES[0],
        ]

    def test_second_interpreter_gets_import_error_and_the_first_keeps_working(
        self, hooks_dir: Path
    ) -> None:
        result = run_python(
            f"import sys; sys.path.insert(0, {str(hooks_dir)!r})\n"
            + ENTRY_HELPERS
            + r"""
import os, tempfile
import _pyxll_test_hooks as hooks
import mossgrove.pyxll as m
report = os.path.join(tempfile.mkdtemp(), "report")
status = hooks.run_in_subinterpreter(f'''
try:
    import mossgrove.pyxll
except ImportError as error:
    message = type(error).__name__ + ": " + str(error)
else:
    message = "imported"
with open({report!r}, "w") as out:
    out.write(message)
''')
with open(report) as f:
    message = f.read()
emit([status, message, m.modules(), m.ribbon()[0] == os.path.join(os.path.dirname(m.__file__), "ribbon", "ribbon.xml")])
"""
        ).json()
        assert result == [
            0,
            "ImportError: Interpreter change detected - this module can only be loaded "
            "into one interpreter per process.",
            list(PACKAGE_MODULES),
            True,
        ]


# The interpreters the interpreter's own module for them makes: _interpreters
# from 3.13, _xxsubinterpreters before. Each case: the code that makes one,
# and whether it has a lock of its own, which the import system refuses the
# module for before its create step (3.12's Py_mod_multiple_interpreters);
# one that shares the main lock meets the module's one-interpreter rule, as
# every interpreter does under 3.11.
REFUSED_BY_THE_MODULE = (
    "ImportError: Interpreter change detected - this module can only be loaded "
    "into one interpreter per process."
)
REFUSED_BY_THE_IMPORT_SYSTEM = (
    "ImportError: module mossgrove.pyxll does not support loading in subinterpreters"
)
if sys.version_info >= (3, 13):
    INTERPRETER_CASES = {
        "isolated": ("xi.create('isolated')", REFUSED_BY_THE_IMPORT_SYSTEM),
        "isolated-sharing-the-lock": (
            "xi.create(xi.new_config('isolated', gil='shared'))",
            REFUSED_BY_THE_MODULE,
        ),
        "legacy": ("xi.create('legacy')", REFUSED_BY_THE_MODULE),
    }
elif sys.version_info >= (3, 12):
    INTERPRETER_CASES = {
        "isolated": ("xi.create(isolated=True)", REFUSED_BY_THE_IMPORT_SYSTEM),
        "legacy": ("xi.create(isolated=False)", REFUSED_BY_THE_MODULE),
    }
else:
    INTERPRETER_CASES = {"default": ("xi.create()", REFUSED_BY_THE_MODULE)}


@pytest.mark.parametrize("case", list(INTERPRETER_CASES))
def test_an_interpreter_of_the_interpreters_module_is_refused(case: str) -> None:
    facility = "_interpreters" if sys.version_info >= (3, 13) else "_xxsubinterpreters"
    try:
        __import__(facility)
    except ImportError:
        pytest.skip(f"this interpreter has no {facility} module")
    make, expected = INTERPRETER_CASES[case]
    result = run_python(
        ENTRY_HELPERS
        + f"""
import os, tempfile
import {facility} as xi
import mossgrove.pyxll as m
report = os.path.join(tempfile.mkdtemp(), "report")
interpreter = {make}
xi.run_string(interpreter, f'''
try:
    import mossgrove.pyxll
except ImportError as error:
    message = type(error).__name__ + ": " + str(error)
else:
    message = "imported"
with open({{report!r}}, "w") as out:
    out.write(message)
''')
xi.destroy(interpreter)
with open(report) as f:
    emit([f.read(), m.modules()])
"""
    ).json()
    assert result == [expected, list(PACKAGE_MODULES)]


class TestSpecVariants:
    """The create step copies loader, origin, parent and submodule_search_locations."""

    @pytest.mark.parametrize(
        ("spec_fields", "expected"),
        [
            pytest.param(
                {"loader": "L", "parent": "P"},
                {
                    "__loader__": "L",
                    "__package__": "P",
                    "__file__": "<absent>",
                    "__path__": "<absent>",
                },
                id="no-origin",
            ),
            pytest.param(
                {
                    "loader": None,
                    "origin": None,
                    "parent": None,
                    "submodule_search_locations": None,
                },
                {"__loader__": None, "__package__": None, "__file__": None, "__path__": "<absent>"},
                id="all-none",
            ),
            pytest.param(
                {
                    "loader": "L",
                    "origin": "/x/pyxll.so",
                    "parent": "P",
                    "submodule_search_locations": ["/x"],
                },
                {
                    "__loader__": "L",
                    "__package__": "P",
                    "__file__": "/x/pyxll.so",
                    "__path__": ["/x"],
                },
                id="all-given",
            ),
        ],
    )
    def test_spec_attributes_become_module_attributes(
        self, spec_fields: dict[str, object], expected: dict[str, object]
    ) -> None:
        result = run_python(
            SLOT_RUNNER
            + f"""
spec = types.SimpleNamespace(name="mossgrove.pyxll", **{spec_fields!r})
module = create(spec)
execute(module)
emit({{key: module.__dict__.get(key, "<absent>") for key in {sorted(expected)!r}}}
     | {{"modules": module.modules()[-1]}})
"""
        ).json()
        assert result == expected | {"modules": PACKAGE_MODULES[-1]}

    def test_spec_without_name_fails_the_create_step(self) -> None:
        result = run_python(
            SLOT_RUNNER
            + r"""
try:
    create(types.SimpleNamespace(origin="/x"))
except AttributeError as error:
    first = [type(error).__name__, "name" in str(error)]
module = create(types.SimpleNamespace(name="mossgrove.pyxll", origin="/x/m.so"))
execute(module)
emit(first + [module.__file__])
"""
        ).json()
        assert result == ["AttributeError", True, "/x/m.so"]

    def test_spec_attribute_raising_other_than_attribute_error_fails_the_create_step(
        self,
    ) -> None:
        result = run_python(
            SLOT_RUNNER
            + r"""
class Spec:
    name = "mossgrove.pyxll"
    loader = None
    @property
    def origin(self):
        raise KeyError("origin broken")
class MissingOrigin(Spec):
    @property
    def origin(self):
        raise type("OwnAttributeError", (AttributeError,), {})("no origin")
try:
    create(Spec())
except KeyError as error:
    first = repr(error)
module = create(MissingOrigin())
execute(module)
emit([first, "__file__" in vars(module)])
"""
        ).json()
        assert result == ["KeyError('origin broken')", False]

    @pytest.mark.parametrize(
        ("taken_by", "expected_entry"),
        [(None, "alias"), ("other object", "other object")],
        ids=["key-free", "key-taken"],
    )
    def test_other_spec_name_is_also_registered_under_the_full_name(
        self, taken_by: str | None, expected_entry: str
    ) -> None:
        result = run_python(
            ENTRY_HELPERS
            + f"""
import importlib.util
origin = importlib.util.find_spec("mossgrove.pyxll").origin
if {taken_by!r} is not None:
    sys.modules["mossgrove.pyxll"] = {taken_by!r}
spec = importlib.util.spec_from_file_location("alias.pyxll", origin)
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
entry = sys.modules["mossgrove.pyxll"]
emit([module.__name__, "alias" if entry is module else entry, module.modules()[1]])
"""
        ).json()
        assert result == ["alias.pyxll", expected_entry, PACKAGE_MODULES[1]]


class TestExecFailures:
    def test_builtins_without_open_fails_at_the_start_line_and_a_later_import_succeeds(
        self,
    ) -> None:
        result = run_python(
            ENTRY_HELPERS
            + r"""
import builtins, importlib
saved_open = builtins.open
del builtins.open
try:
    import mossgrove.pyxll
except NameError as error:
    failure = [str(error), module_entries(error.__traceback__),
               "mossgrove.pyxll" in sys.modules]
builtins.open = saved_open
module = importlib.import_module("mossgrove.pyxll")
emit(failure + [module.modules()[0], module.ribbon()[1].startswith("<?xml")])
"""
        ).json()
        assert result == [
            "name 'open' is not defined",
            [[MODULE_BODY_NAME, MODULE_START_LINE, SOURCE_PATH]],
            False,
            PACKAGE_MODULES[0],
            True,
        ]

    def test_failed_import_of_os_is_reported_at_the_import_line(self) -> None:
        result = run_python(
            ENTRY_HELPERS
            + r"""
import importlib
real_os = sys.modules["os"]
sys.modules["os"] = None
try:
    import mossgrove.pyxll
except ImportError as error:
    failure = [type(error).__name__, str(error), module_entries(error.__traceback__)]
sys.modules["os"] = real_os
module = importlib.import_module("mossgrove.pyxll")
emit(failure + [module.os is real_os])
"""
        ).json()
        assert result == [
            "ModuleNotFoundError",
            "import of os halted; None in sys.modules",
            [[MODULE_BODY_NAME, IMPORT_OS_LINE, SOURCE_PATH]],
            True,
        ]

    def test_failure_under_another_name_leaves_no_module_registered(self) -> None:
        result = run_python(
            ENTRY_HELPERS
            + ALIAS_MODULE
            + r"""
import builtins
saved_open = builtins.open
del builtins.open
try:
    spec.loader.exec_module(module)
except NameError as error:
    failure = [str(error), "mossgrove.pyxll" in sys.modules]
builtins.open = saved_open
emit(failure)
"""
        ).json()
        assert result == ["name 'open' is not defined", False]


class TestImportOfOs:
    """The import of os reuses a finished module of the module table."""

    # The module table's own look-up reads the flag once and the module once;
    # a full import reads it once more. The flag counts by its truth value
    # (True, False and None as they are). A flag whose truth value raises
    # does what it does to the import statement of that version: up to 3.12
    # it counts as finished, its error dropped; from 3.13 the import raises
    # it, here with the entry of the module body's import of os.
    @pytest.mark.parametrize(
        ("flag", "expected_flag_reads"),
        [
            pytest.param("True", 3, id="initializing"),
            pytest.param("False", 2, id="finished"),
            pytest.param(None, 2, id="no-flag"),
            pytest.param("None", 2, id="none"),
            pytest.param("1", 3, id="one"),
            pytest.param("0", 2, id="zero"),
            pytest.param("'yes'", 3, id="non-empty-string"),
            pytest.param("''", 2, id="empty-string"),
            pytest.param("TrueByBool()", 3, id="bool-returns-true"),
            pytest.param("FalseByBool()", 2, id="bool-returns-false"),
            pytest.param("RaisingBool()", 2, id="bool-raises"),
        ],
    )
    def test_module_table_entry_is_taken_unless_it_is_still_initializing(
        self, flag: str | None, expected_flag_reads: int
    ) -> None:
        # flag: the source of the spec's _initializing, None for a spec without one.
        result = run_python(
            ENTRY_HELPERS
            + f"""
import types
class TrueByBool:
    def __bool__(self):
        return True
class FalseByBool:
    def __bool__(self):
        return False
class RaisingBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")
flag_reads = []
class Spec:
    def __getattr__(self, name):
        if name == "_initializing":
            flag_reads.append(name)
            if {flag is not None!r}:
                return {flag}
        raise AttributeError(name)
fake_os = types.ModuleType("os")
fake_os.__spec__ = Spec()
import mossgrove  # the package first: only the module's own reads count
real_os = sys.modules["os"]
sys.modules["os"] = fake_os
try:
    exec("import os", {{}})
except ZeroDivisionError as error:
    statement = [type(error).__name__, str(error)]
else:
    statement = "imported"
del flag_reads[:]
try:
    import mossgrove.pyxll as m
except ZeroDivisionError as error:
    outcome = [type(error).__name__, str(error), module_entries(error.__traceback__)]
else:
    outcome = "imported" if m.os is fake_os else "another os"
sys.modules["os"] = real_os
emit([statement, outcome, len(flag_reads)])
"""
        ).json()
        statement, outcome, flag_reads = result
        if statement == "imported":
            assert outcome == "imported"
        else:
            assert outcome == [*statement, [[MODULE_BODY_NAME, IMPORT_OS_LINE, SOURCE_PATH]]]
        assert flag_reads == expected_flag_reads

    def test_module_without_spec_is_taken_as_it_is(self) -> None:
        result = run_python(
            ENTRY_HELPERS
            + r"""
import types
spec_reads = []
class CountingModule(types.ModuleType):
    def __getattribute__(self, name):
        if name == "__spec__":
            spec_reads.append(name)
        return super().__getattribute__(name)
fake_os = CountingModule("os")
del fake_os.__spec__
import mossgrove  # the package first: only the module's own reads count
real_os = sys.modules["os"]
sys.modules["os"] = fake_os
import mossgrove.pyxll as m
sys.modules["os"] = real_os
emit([m.os is fake_os, len(spec_reads)])
"""
        ).json()
        # One read by the module table's look-up, one by the module; none more.
        assert result == [True, 2]


def _other_micro_releases() -> list[str]:
    """Interpreters on this machine of the test's own minor version but another
    micro release that load the same build of the module (the same ABI tag)."""
    import shutil
    import subprocess
    import sys
    import sysconfig

    ours = [*map(str, sys.version_info[:3]), sysconfig.get_config_var("SOABI")]
    name = "python{}.{}".format(*sys.version_info[:2])
    found = []
    system_interpreter = f"/usr/bin/{name}" if sys.platform != "win32" else None
    for candidate in (system_interpreter, shutil.which(name)):
        if not candidate or not os.path.exists(candidate):
            continue
        theirs = subprocess.run(
            [
                candidate,
                "-c",
                "import sys, sysconfig; print(*sys.version_info[:3], sysconfig.get_config_var('SOABI'))",
            ],
            capture_output=True,
            text=True,
        ).stdout.split()
        if theirs[:2] == ours[:2] and theirs[2] != ours[2] and theirs[3:] == ours[3:]:
            found.append(candidate)
    return sorted(set(found))


@pytest.mark.parametrize("interpreter", _other_micro_releases() or [None])
def test_another_micro_release_of_its_version_imports_without_a_warning(
    interpreter: str | None,
) -> None:
    import subprocess
    import sysconfig

    if interpreter is None:
        pytest.skip("no other {}.{} micro release on this machine".format(*sys.version_info[:2]))
    site_packages = sysconfig.get_paths()["purelib"]
    done = subprocess.run(
        [
            interpreter,
            "-W",
            "error",
            "-P",
            "-c",
            f"import sys; sys.path.insert(0, {site_packages!r}); "
            "import mossgrove.pyxll as m; print(sys.version_info[2], m.modules()[0])",
        ],
        capture_output=True,
        text=True,
        cwd="/",
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[1] == PACKAGE_MODULES[0]
