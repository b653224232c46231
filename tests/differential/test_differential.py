"""mossgrove.pyxll behaves like its own Python source.

Every scenario runs in a fresh interpreter against the compiled module and
in another against reference/pyxll_twin.py, the module's source as plain Python, with
the same setup: results and their types, exceptions (type, message,
context, the lines of the functions' own traceback entries), what every
callee received, and sys.exc_info() during __exit__ and after the call must
agree once the intended differences of differences.py are applied.
"""

from __future__ import annotations

import ast
import os
from pathlib import Path
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from harness.facts import FUNCTIONS
from harness.facts import TWIN_PATH as TWIN_FILE
from harness.processes import run_python

from differential.differences import (
    DIFFERENCES,
    OBSERVATION_ADJUSTMENTS,
    TWIN_ADJUSTMENTS,
    VOID_TWIN_STEPS,
)
from differential.parent import ALL_DIFFERENCES, Outcome, Scenario, observe, report, run_both

Json = Any


def ribbon(**options: Json) -> Json:
    return {"op": "call", "function": "ribbon", **options}


def modules(**options: Json) -> Json:
    return {"op": "call", "function": "modules", **options}


def set_global(name: str, value: str) -> Json:
    return {"op": "set_global", "name": name, "value": value}


def del_global(name: str) -> Json:
    return {"op": "del_global", "name": name}


def set_builtin(name: str, value: str) -> Json:
    return {"op": "set_builtin", "name": name, "value": value}


def del_builtin(name: str) -> Json:
    return {"op": "del_builtin", "name": name}


def set_attribute(target: str, name: str, value: str) -> Json:
    return {"op": "set_module_attribute", "target": target, "name": name, "value": value}


def write(kind: str) -> Json:
    return {"op": "write_ribbon", "kind": kind}


INSPECT = {"op": "inspect"}
GENERATOR_CONTEXTS = (
    "generator",
    "generator_under_handling",
    "generator_handling",
    "handling_generator_handling",
)
READ_RAISES = {"read": "raises"}

SCENARIOS: list[Scenario] = [
    # The document and the file system.
    Scenario(
        "document: read, then both functions",
        (INSPECT, ribbon(), modules(), ribbon(), modules()),
        exercises=("entry_names",),
    ),
    Scenario("document: empty", (ribbon(),), {"ribbon": "empty"}),
    Scenario("document: large", (ribbon(), ribbon()), {"ribbon": "large"}),
    Scenario(
        "document: undecodable",
        (ribbon(),),
        {"ribbon": "undecodable"},
        exercises=("block_exit_entry", "entry_names"),
    ),
    Scenario(
        "document: a directory", (ribbon(),), {"ribbon": "directory"}, exercises=("entry_names",)
    ),
    Scenario("document: missing", (ribbon(),), {"ribbon": "missing"}, exercises=("entry_names",)),
    Scenario("document: no ribbon folder", (ribbon(),), {"ribbon": "no_folder"}),
    Scenario(
        "document: rewritten between calls",
        (
            ribbon(),
            write("rewritten"),
            ribbon(),
            write("empty"),
            ribbon(),
            write("missing"),
            ribbon(),
            write("undecodable"),
            ribbon(),
            write("directory"),
            ribbon(),
            write("text"),
            ribbon(),
        ),
    ),
    Scenario(
        "document: the plain built-in open, no test opener",
        (
            ribbon(),
            write("undecodable"),
            ribbon(),
            write("missing"),
            ribbon(),
            write("large"),
            ribbon(),
        ),
        {"opener": None},
        exercises=("block_exit_entry",),
    ),
    # Global reads of os and __file__.
    Scenario(
        "globals: os deleted, then found in builtins, then rebound",
        (
            del_global("os"),
            ribbon(),
            set_builtin("os", "real_os"),
            ribbon(),
            set_builtin("os", "recording_os"),
            ribbon(),
            del_builtin("os"),
            ribbon(),
            set_global("os", "recording_os"),
            ribbon(),
            set_global("os", "real_os"),
            ribbon(),
        ),
        exercises=("error_context",),
    ),
    Scenario(
        "globals: os rebound to stand-ins that lack what line 35 reads",
        (
            set_global("os", "module_without_path"),
            ribbon(),
            set_global("os", "os_path_without_join"),
            ribbon(),
            set_global("os", "none"),
            ribbon(),
            set_global("os", "int"),
            ribbon(),
            set_global("os", "real_os"),
            ribbon(),
        ),
        exercises=("error_context",),
    ),
    Scenario(
        "globals: __file__ deleted, then found in builtins only",
        (
            del_global("__file__"),
            ribbon(),
            set_builtin("__file__", "file_in_alternative"),
            ribbon(),
            del_builtin("__file__"),
            ribbon(),
            set_global("__file__", "file_in_alternative"),
            ribbon(),
        ),
        exercises=("error_context",),
    ),
    Scenario(
        "globals: __file__ rebound to values dirname refuses or elsewhere",
        (
            set_global("__file__", "none"),
            ribbon(),
            set_global("__file__", "int"),
            ribbon(),
            set_global("__file__", "bytes_file"),
            ribbon(),
            set_global("__file__", "file_in_nowhere"),
            ribbon(),
            set_global("__file__", "file_in_alternative"),
            ribbon(),
        ),
    ),
    Scenario(
        "globals: the same binding read again after each kind of change",
        (
            ribbon(),
            ribbon(),
            set_global("os", "recording_os"),
            ribbon(),
            ribbon(),
            del_global("os"),
            set_builtin("os", "recording_os"),
            ribbon(),
            set_builtin("os", "real_os"),
            ribbon(),
            set_global("os", "real_os"),
            del_builtin("os"),
            ribbon(),
            set_global("unrelated", "int"),
            ribbon(),
        ),
    ),
    Scenario(
        "globals: __builtins__ rebound, which the functions' reads ignore",
        (
            set_global("__builtins__", "none"),
            del_global("os"),
            ribbon(),
            set_builtin("os", "recording_os"),
            ribbon(),
            INSPECT,
        ),
        exercises=("error_context",),
    ),
    Scenario(
        "builtins: a module __getattr__ of builtins",
        (
            set_builtin("__getattr__", "getattr_hook_os"),
            del_global("os"),
            ribbon(),
            ribbon(context="handling"),
            set_builtin("__getattr__", "getattr_hook_raises_subclass"),
            ribbon(),
            set_builtin("__getattr__", "getattr_hook_raises_other"),
            ribbon(context="handling"),
            del_builtin("__getattr__"),
            ribbon(),
        ),
        exercises=("builtins_by_attribute",),
    ),
    Scenario(
        "globals: changed by a callee between the reads of line 35",
        (
            set_global("os", "os_deleting_itself"),
            ribbon(),
            set_builtin("os", "real_os"),
            set_global("os", "os_deleting_itself"),
            ribbon(),
            ribbon(),
            set_global("os", "os_rebinding_file"),
            ribbon(),
            ribbon(),
        ),
        exercises=("error_context",),
    ),
    Scenario(
        "attributes: os.path, join and dirname changed on the modules between calls",
        (
            ribbon(),
            set_attribute("os.path", "join", "replaced"),
            ribbon(),
            ribbon(),
            set_attribute("os.path", "dirname", "replaced"),
            ribbon(),
            set_attribute("os.path", "join", "deleted"),
            ribbon(),
            set_attribute("os.path", "join", "original"),
            ribbon(),
            set_attribute("os", "path", "recording_path"),
            ribbon(),
            ribbon(),
            set_attribute("os", "path", "deleted"),
            ribbon(),
            set_attribute("os", "path", "original"),
            set_attribute("os.path", "dirname", "original"),
            ribbon(),
        ),
        exercises=("error_context",),
    ),
    Scenario(
        "attributes: os.path changed on os, which is also rebound",
        (
            ribbon(),
            set_global("os", "recording_os"),
            ribbon(),
            set_attribute("os", "path", "recording_path"),
            set_global("os", "real_os"),
            ribbon(),
            set_attribute("os", "path", "original"),
            ribbon(),
        ),
    ),
    Scenario(
        "globals: dirname and join as bound methods",
        (set_global("os", "bound_methods_os"), ribbon()),
    ),
    # The opener.
    Scenario(
        "open: builtins.open replaced after import",
        (set_builtin("open", "other_opener"), ribbon()),
        exercises=("open_at_import",),
    ),
    Scenario(
        "open: a global open bound in the module",
        (set_global("open", "other_opener"), ribbon(), del_global("open"), ribbon()),
        exercises=("open_at_import",),
    ),
    Scenario(
        "open: builtins.open deleted after import",
        (del_builtin("open"), ribbon()),
        exercises=("open_at_import",),
    ),
    Scenario(
        "open: a test opener installed before import",
        (ribbon(), write("undecodable"), ribbon()),
        {"opener": {}},
        exercises=("block_exit_entry",),
    ),
    # Handled exceptions around the call.
    Scenario(
        "handled: success and failures inside an except block",
        (
            ribbon(context="handling"),
            write("missing"),
            ribbon(context="handling"),
            write("undecodable"),
            ribbon(context="handling"),
            del_global("os"),
            ribbon(context="handling"),
        ),
        exercises=("block_exit_entry",),
    ),
    Scenario(
        "handled: __exit__ suppresses inside an except block",
        (ribbon(context="handling"),),
        {"opener": {"read": "raises", "exit": "suppress"}},
        exercises=("unbound_local_text",),
    ),
    *(
        Scenario(
            f"generator: {context}, the block's exception propagates",
            (ribbon(context=context),),
            {"opener": READ_RAISES},
            exercises=("block_exit_entry",),
        )
        for context in GENERATOR_CONTEXTS
    ),
    *(
        Scenario(
            f"generator: {context}, __exit__ suppresses",
            (ribbon(context=context),),
            {"opener": {"read": "raises", "exit": "suppress"}},
            exercises=("unbound_local_text",),
        )
        for context in GENERATOR_CONTEXTS
    ),
    Scenario(
        "generator: success and a failure before the block",
        tuple(ribbon(context=context) for context in GENERATOR_CONTEXTS)
        + (write("missing"),)
        + tuple(ribbon(context=context) for context in GENERATOR_CONTEXTS),
    ),
    # Argument errors.
    Scenario(
        "arguments: positional and keyword",
        (
            ribbon(args=1),
            ribbon(args=3),
            ribbon(keyword=True),
            ribbon(args=2, keyword=True),
            modules(args=1),
            modules(keyword=True),
            modules(args=1, keyword=True),
            ribbon(context="handling", args=1),
        ),
        exercises=("argument_error_texts",),
    ),
    Scenario(
        "arguments: bound as a method of an instance",
        (ribbon(as_method=True), modules(as_method=True), ribbon(as_method=True, keyword=True)),
        exercises=("argument_error_texts",),
    ),
    # The with block: __exit__.
    Scenario(
        "exit: suppresses the block's exception",
        (ribbon(),),
        {"opener": {"read": "raises", "exit": "suppress"}},
        exercises=("unbound_local_text",),
    ),
    Scenario(
        "exit: a true value that is not a bool suppresses",
        (ribbon(),),
        {"opener": {"read": "raises", "exit": "truthy"}},
        exercises=("unbound_local_text",),
    ),
    Scenario(
        "exit: returns a true value at the normal end", (ribbon(),), {"opener": {"exit": "truthy"}}
    ),
    Scenario(
        "exit: raises at the normal end",
        (ribbon(), ribbon(context="handling")),
        {"opener": {"exit": "raise"}},
    ),
    Scenario(
        "exit: raises in the exception branch",
        (ribbon(), ribbon(context="handling")),
        {"opener": {"read": "raises", "exit": "raise"}},
        exercises=("entry_names",),
    ),
    Scenario(
        "exit: its result's truth test raises",
        (ribbon(), ribbon(context="generator_handling")),
        {"opener": {"read": "raises", "exit": "bad_truth"}},
    ),
    Scenario(
        "exit: a result without truth at the normal end is ignored",
        (ribbon(),),
        {"opener": {"exit": "bad_truth"}},
    ),
    Scenario(
        "exit: on the instance only",
        (ribbon(),),
        {"opener": {"exit": "instance_only"}},
        exercises=("context_protocol",),
    ),
    Scenario(
        "exit: a plain callable on the type, without __get__",
        (ribbon(),),
        {"opener": {"exit": "plain_callable"}},
    ),
    Scenario(
        "exit: a plain callable on the type in the exception branch",
        (ribbon(),),
        {"opener": {"exit": "plain_callable", "read": "raises"}},
        exercises=("block_exit_entry",),
    ),
    Scenario(
        "exit: missing",
        (ribbon(),),
        {"opener": {"exit": "missing"}},
        exercises=("context_protocol",),
    ),
    # The with block: __enter__ and read.
    Scenario(
        "read: the interpreter's own file object",
        (ribbon(), ribbon(), write("undecodable"), ribbon()),
        {"opener": {"raw": True}},
        exercises=("block_exit_entry",),
    ),
    Scenario(
        "read: the file object's read shadowed by an instance attribute",
        (ribbon(), ribbon()),
        {"opener": {"raw": True, "read": "instance_shadow"}},
    ),
    Scenario(
        "enter: raises", (ribbon(), ribbon(context="handling")), {"opener": {"enter": "raises"}}
    ),
    Scenario(
        "enter: missing",
        (ribbon(),),
        {"opener": {"enter": "missing"}},
        exercises=("context_protocol",),
    ),
    Scenario(
        "enter: missing together with exit",
        (ribbon(),),
        {"opener": {"enter": "missing", "exit": "missing"}},
        exercises=("context_protocol",),
    ),
    Scenario("enter: a staticmethod", (ribbon(),), {"opener": {"enter": "static"}}),
    Scenario(
        "enter: returns another object, which read is taken from",
        (ribbon(),),
        {"opener": {"enter": "other"}},
    ),
    Scenario(
        "read: fh has no read",
        (ribbon(), ribbon(context="handling")),
        {"opener": {"read": "missing"}},
        exercises=("block_exit_entry",),
    ),
    Scenario(
        "read: raises, the error reaches __exit__ and the caller",
        (ribbon(),),
        {"opener": READ_RAISES},
        exercises=("block_exit_entry",),
    ),
    Scenario(
        "read: raises a BaseException that is no Exception",
        (ribbon(context="handling"),),
        {"opener": {"read": "raises_base"}},
        exercises=("block_exit_entry",),
    ),
    Scenario(
        "read: raises a BaseException that __exit__ suppresses",
        (ribbon(context="generator_handling"),),
        {"opener": {"read": "raises_base", "exit": "suppress"}},
        exercises=("unbound_local_text",),
    ),
    Scenario(
        "read: returns bytes, which are returned as they are",
        (ribbon(), ribbon()),
        {"opener": {"read": "returns_bytes"}},
    ),
    # Calls of ribbon() from inside its own callees.
    Scenario(
        "reentry: read calls ribbon(), whose block fails inside",
        (ribbon(), ribbon(context="handling"), ribbon(context="generator_under_handling")),
        {"opener": {"read": "reenters"}},
        exercises=("block_exit_entry",),
    ),
    Scenario(
        "reentry: __exit__ of the exception branch calls ribbon()",
        (ribbon(context="handling"), ribbon(context="handling_generator_handling")),
        {"opener": {"read": "reenters", "exit": "reenters"}},
        exercises=("block_exit_entry",),
    ),
    Scenario(
        # The inner call's KeyboardInterrupt passes the callee's except Exception and leaves
        # the outer __exit__: the outer call's line-38 entry stands above the inner call's
        # own line-38 and line-39 entries.
        "reentry: __exit__ calls ribbon(), whose BaseException leaves both blocks",
        (ribbon(), ribbon(context="handling"), ribbon(context="generator_under_handling")),
        {"opener": {"read": "raises_base", "exit": "reenters"}},
        exercises=("block_exit_entry",),
    ),
    Scenario(
        "reentry: __exit__ suppresses after calling ribbon()",
        (ribbon(context="generator_handling"),),
        {"opener": {"read": "raises", "exit": "reenters_and_suppresses"}},
    ),
    # Python's tools on the functions.
    Scenario(
        "tools: pickling, copying, update_wrapper, autospec",
        ({"op": "tools"}, ribbon(), modules(), INSPECT),
    ),
    # The module's lifecycle.
    Scenario(
        "lifecycle: the exec step again runs no body",
        (del_global("os"), {"op": "reexec"}, ribbon(), INSPECT),
        exercises=("exec_once",),
    ),
    Scenario(
        "lifecycle: imported again after leaving the module table",
        (set_global("__file__", "file_in_alternative"), {"op": "reimport"}, ribbon(), INSPECT),
        exercises=("one_module_object",),
    ),
]


@pytest.fixture(scope="session")
def outcomes(installed_module: Path) -> dict[str, Outcome]:
    """Each scenario's observations, made once and shared by the tests below."""
    return {}


def outcome_of(scenario: Scenario, outcomes: dict[str, Outcome], module_file: Path) -> Outcome:
    if scenario.name not in outcomes:
        outcomes[scenario.name] = run_both(scenario, module_file)
    return outcomes[scenario.name]


def test_scenario_names_are_unique() -> None:
    names = [scenario.name for scenario in SCENARIOS]
    assert len(names) == len(set(names))


@pytest.mark.parametrize("scenario", SCENARIOS, ids=[scenario.name for scenario in SCENARIOS])
def test_module_agrees_with_its_twin(
    scenario: Scenario, outcomes: dict[str, Outcome], installed_module: Path
) -> None:
    outcome = outcome_of(scenario, outcomes, installed_module)
    found = outcome.disagreements()
    assert not found, report(scenario, outcome, found)


class TestTwin:
    """The twin is the module's source: statements at the module's lines, same docstrings."""

    # The lines that the module's traceback entries and code objects report,
    # written out here: the host's contract, which harness.facts reads back
    # from the twin for every other test (a test of the facts' own source
    # cannot take its expectation from them).
    EXPECTED_LINES = {
        "import os": 14,
        "def modules": 21,
        "return of modules": 23,
        "def ribbon": 32,
        "ribbon_file =": 35,
        "with open(ribbon_file) as fh": 38,
        "ribbon_xml = fh.read()": 39,
        "return of ribbon": 42,
    }

    def test_statements_stand_at_the_lines_the_module_reports(self) -> None:
        tree = ast.parse(TWIN_FILE.read_text())
        importing = tree.body[0]
        assert isinstance(importing, ast.Import)
        defs = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
        modules_def, ribbon_def = defs["modules"], defs["ribbon"]
        _, modules_return = modules_def.body
        _, path_line, with_block, ribbon_return = ribbon_def.body
        assert isinstance(with_block, ast.With)
        (read_line,) = with_block.body
        found = {
            "import os": importing.lineno,
            "def modules": modules_def.lineno,
            "return of modules": modules_return.lineno,
            "def ribbon": ribbon_def.lineno,
            "ribbon_file =": path_line.lineno,
            "with open(ribbon_file) as fh": with_block.lineno,
            "ribbon_xml = fh.read()": read_line.lineno,
            "return of ribbon": ribbon_return.lineno,
        }
        assert found == self.EXPECTED_LINES
        assert ast.unparse(path_line) == (
            "ribbon_file = os.path.join(os.path.dirname(__file__), 'ribbon', 'ribbon.xml')"
        )
        assert (
            ast.unparse(with_block) == "with open(ribbon_file) as fh:\n    ribbon_xml = fh.read()"
        )
        assert ast.unparse(ribbon_return) == "return (ribbon_file, ribbon_xml)"

    def test_docstrings_are_the_modules(self) -> None:
        import mossgrove.pyxll as pyxll

        tree = ast.parse(TWIN_FILE.read_text())
        assert ast.get_docstring(tree) is None and pyxll.__doc__ is None
        docstrings = {
            node.name: ast.get_docstring(node)
            for node in tree.body
            if isinstance(node, ast.FunctionDef)
        }
        assert docstrings == {name: getattr(pyxll, name).__doc__ for name in FUNCTIONS}


class TestDifferences:
    """The mapping of intended differences: each one reasoned, applied, and needed."""

    def test_each_difference_has_a_one_line_reason_and_one_application(self) -> None:
        twin_side = set(TWIN_ADJUSTMENTS) | set(VOID_TWIN_STEPS)
        observation_side = set(OBSERVATION_ADJUSTMENTS)
        assert not twin_side & observation_side
        assert twin_side | observation_side == set(DIFFERENCES)
        for name, difference in DIFFERENCES.items():
            assert difference.reason.strip() and "\n" not in difference.reason, name
            assert name in (twin_side if difference.where == "twin" else observation_side), name

    def test_the_table_exercises_every_difference(self) -> None:
        exercised = {name for scenario in SCENARIOS for name in scenario.exercises}
        assert exercised == set(DIFFERENCES)

    @pytest.mark.parametrize(
        ("scenario", "left_out"),
        [(scenario, name) for scenario in SCENARIOS for name in scenario.exercises],
        ids=[
            f"{scenario.name} without {name}"
            for scenario in SCENARIOS
            for name in scenario.exercises
        ],
    )
    def test_a_difference_left_out_of_the_mapping_fails_the_comparison(
        self,
        scenario: Scenario,
        left_out: str,
        outcomes: dict[str, Outcome],
        installed_module: Path,
    ) -> None:
        outcome = outcome_of(scenario, outcomes, installed_module)
        enabled = ALL_DIFFERENCES - {left_out}
        if DIFFERENCES[left_out].where == "twin":
            outcome = Outcome(
                module=outcome.module, twin=observe(scenario, "twin", installed_module, enabled)
            )
        assert outcome.disagreements(enabled), f"{scenario.name!r} agrees even without {left_out!r}"


# ---------------------------------------------------------- the call log

# A child with the path recorders in place and the stand-in of the given kind
# made; the call runs with the log on and the log is printed. folder is the
# package folder, the strings are made before the log starts.
RECORDER_SCRIPT = """
import json, os, sys, tempfile
from pathlib import Path
sys.path[:0] = [{differential!r}, {tests!r}]
import child
folder = Path(tempfile.mkdtemp())
document = str(folder / "pyxll.so")
recorder = child.Recorder(folder)
child.install_path_recorders(recorder)
namespace = {{}}
recorder.subject_globals = lambda: namespace
recorder.subject_ribbon = lambda: os.path.join(str(folder), "ribbon")
stand_in = child.make_global_value(recorder, folder, {kind!r})
recorder.active = True
{call}
recorder.active = False
print(json.dumps(recorder.log))
"""


# The document's path and the joined one as the platform's os.path writes them.
IN_PKG_MODULE = os.path.join("<pkg>", "pyxll.so")
IN_PKG_RIBBON = os.path.join("<pkg>", "ribbon")


def logged_join(via: str, *parts: str) -> Json:
    return {"callee": "join", "via": via, "args": [{"str": part} for part in parts]}


# The subject's own calls are logged once each; a stand-in's own work (a
# Path's str, which calls os.path.join from 3.12 on; the real os.path that a
# stand-in hands on to) is not.
LOG_CASES = {
    "the subject's call of os.path.join": (
        "real_os",
        "stand_in.path.join(document, 'ribbon')",
        [logged_join("os.path", IN_PKG_MODULE, "ribbon")],
    ),
    "a recording os whose dirname makes a Path's str": (
        "recording_os",
        "stand_in.path.dirname(document)",
        [
            {"getattr": "os.path"},
            {"getattr": "path.dirname"},
            {"callee": "dirname", "via": "recording_os", "args": [{"str": IN_PKG_MODULE}]},
        ],
    ),
    "bound methods that call the real os.path": (
        "bound_methods_os",
        "stand_in.path.join(document, 'ribbon')",
        [{**logged_join("bound method", IN_PKG_MODULE, "ribbon"), "self": "PathFunctions"}],
    ),
    "an os that rebinds __file__ to a Path's str": (
        "os_rebinding_file",
        "stand_in.path",
        [{"getattr": "os.path", "read": 0}],
    ),
    "a call of the subject from a stand-in's own work": (
        "real_os",
        "with recorder.own_work():\n    recorder.reenter('read')",
        [
            logged_join("os.path", "<pkg>", "ribbon"),
            {"reentered from": "read", "returned": {"str": IN_PKG_RIBBON}, "handled_after": None},
        ],
    ),
}


@pytest.mark.parametrize(("kind", "call", "expected"), LOG_CASES.values(), ids=list(LOG_CASES))
def test_the_log_holds_the_subjects_calls_alone(kind: str, call: str, expected: Json) -> None:
    here = Path(__file__).resolve().parent
    script = RECORDER_SCRIPT.format(
        differential=str(here), tests=str(here.parent), kind=kind, call=call
    )
    assert run_python(script).json() == expected


# ------------------------------------------------------------ generated runs

GLOBAL_VALUES = {
    "os": (
        "real_os",
        "recording_os",
        "module_without_path",
        "os_path_without_join",
        "none",
        "bound_methods_os",
        "os_deleting_itself",
        "os_rebinding_file",
    ),
    "__file__": ("file_in_alternative", "file_in_nowhere", "none", "int", "bytes_file"),
    "open": ("other_opener",),
}
CONTEXTS = ("plain", "handling", *GENERATOR_CONTEXTS)


def binding_steps() -> st.SearchStrategy[Json]:
    def for_name(name: str) -> st.SearchStrategy[Json]:
        values = st.sampled_from(GLOBAL_VALUES[name])
        return st.one_of(
            values.map(lambda value: set_global(name, value)),
            values.map(lambda value: set_builtin(name, value)),
            st.just(del_global(name)),
            st.just(del_builtin(name)),
        )

    hooks = st.sampled_from(
        ["getattr_hook_os", "getattr_hook_raises_subclass", "getattr_hook_raises_other"]
    )
    builtins_hook = st.one_of(
        hooks.map(lambda value: set_builtin("__getattr__", value)),
        st.just(del_builtin("__getattr__")),
    )
    attribute_changes = st.one_of(
        st.tuples(
            st.just("os.path"),
            st.sampled_from(["join", "dirname"]),
            st.sampled_from(["replaced", "deleted", "original"]),
        ),
        st.tuples(
            st.just("os"),
            st.just("path"),
            st.sampled_from(["recording_path", "deleted", "original"]),
        ),
    ).map(lambda change: set_attribute(*change))
    return st.one_of(*(for_name(name) for name in GLOBAL_VALUES), builtins_hook, attribute_changes)


def call_steps() -> st.SearchStrategy[Json]:
    return st.one_of(
        st.sampled_from(CONTEXTS).map(lambda context: ribbon(context=context)),
        st.just(modules()),
        st.sampled_from([ribbon(args=1), ribbon(keyword=True), ribbon(as_method=True)]),
    )


def scenarios() -> st.SearchStrategy[Scenario]:
    opener = st.one_of(
        st.none(),
        st.sampled_from([{"raw": True}, {"raw": True, "read": "instance_shadow"}]),
        st.fixed_dictionaries(
            {},
            optional={
                "enter": st.sampled_from(["normal", "raises", "missing", "other", "static"]),
                "exit": st.sampled_from(
                    [
                        "normal",
                        "suppress",
                        "raise",
                        "bad_truth",
                        "truthy",
                        "missing",
                        "instance_only",
                        "plain_callable",
                        "reenters",
                    ]
                ),
                "read": st.sampled_from(
                    ["normal", "raises", "raises_base", "returns_bytes", "reenters", "missing"]
                ),
            },
        ),
    )
    documents = st.sampled_from(
        ["text", "empty", "undecodable", "directory", "missing", "rewritten"]
    )
    setup = st.fixed_dictionaries(
        {"ribbon": documents.filter(lambda kind: kind != "rewritten"), "opener": opener}
    )
    step = st.one_of(binding_steps(), call_steps(), call_steps(), documents.map(write))
    steps = st.lists(step, min_size=1, max_size=10)
    return st.builds(
        lambda setup, steps, last: Scenario("generated", (*steps, last), setup),
        setup,
        steps,
        st.sampled_from(CONTEXTS).map(lambda context: ribbon(context=context)),
    )


def generated_run_settings() -> settings:
    """The same 30 sequences on every run, so that the suite's verdict does not depend on
    chance; MOSSGROVE_EXPLORE_EXAMPLES=N draws N fresh ones instead (a dedicated run:
    MOSSGROVE_EXPLORE_EXAMPLES=3000 bash scripts/run_tests.sh tests/differential -k generated)."""
    explore = os.environ.get("MOSSGROVE_EXPLORE_EXAMPLES")
    return settings(
        max_examples=int(explore) if explore else 30,
        derandomize=not explore,
        deadline=None,
        database=None,
        suppress_health_check=[HealthCheck.too_slow],
    )


@generated_run_settings()
@given(scenario=scenarios())
def test_generated_sequences_of_bindings_and_calls_agree(
    scenario: Scenario, installed_module: Path
) -> None:
    outcome = run_both(scenario, installed_module)
    found = outcome.disagreements()
    assert not found, report(scenario, outcome, found)
