"""What Python's tools expect of a function, asked of modules and ribbon: their
code objects executed, pickling and copying, writable attributes compared with
a Python function's, and the signature that unittest.mock's autospec reads."""

from __future__ import annotations

import concurrent.futures
import copy
import ctypes
import dis
import json
import multiprocessing
import pickle
import types
from typing import Any
from unittest import mock

import pytest

import mossgrove.pyxll as pyxll
from harness.facts import FIRST_LINES, FUNCTIONS, MODULE_NAMES, SOURCE_PATH, TWIN_PATH
from harness.processes import ENTRY_HELPERS, run_python
from harness.versions import EMPTY_CODE_BODY, EMPTY_CODE_UNITS, HAS_ANNOTATE, HAS_TYPE_PARAMS

# --- executing a function's code object ---------------------------------------


def empty_code_of_the_interpreter(first_line: int) -> types.CodeType:
    """The interpreter's own empty code object (PyCode_NewEmpty)."""
    new_empty = ctypes.pythonapi.PyCode_NewEmpty
    new_empty.restype = ctypes.py_object
    new_empty.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    code: types.CodeType = new_empty(SOURCE_PATH.encode(), b"name", first_line)
    return code


@pytest.mark.parametrize("name", sorted(FIRST_LINES))
def test_code_body_is_the_interpreters_empty_body(name: str) -> None:
    code = getattr(pyxll, name).__code__
    first_line = FIRST_LINES[name]
    own = empty_code_of_the_interpreter(first_line)
    assert (code.co_code, code.co_linetable, code.co_exceptiontable, code.co_stacksize) == (
        own.co_code,
        own.co_linetable,
        own.co_exceptiontable,
        own.co_stacksize,
    )
    assert [(i.opname, i.arg) for i in dis.get_instructions(code)] == EMPTY_CODE_BODY
    assert len(code.co_code) == 2 * EMPTY_CODE_UNITS
    assert list(code.co_lines()) == [(0, len(code.co_code), first_line)]


RUNNERS = {
    "exec": "exec(code, vars(m))",
    "eval": "eval(code, vars(m))",
    "function": "types.FunctionType(code, vars(m))()",
    "replaced-code": "types.FunctionType(code.replace(co_name='clone'), {})()",
}


@pytest.mark.parametrize("name", sorted(FIRST_LINES))
@pytest.mark.parametrize("runner", list(RUNNERS))
def test_executing_the_code_object_raises_assertion_error(name: str, runner: str) -> None:
    # In a child: the unmended module crashes the interpreter here.
    result = run_python(
        ENTRY_HELPERS
        + f"""
import types
import mossgrove.pyxll as m
code = m.{name}.__code__
try:
    {RUNNERS[runner]}
except AssertionError as error:
    emit([repr(error), module_entries(error.__traceback__)])
"""
    ).json()
    function_name = "clone" if runner == "replaced-code" else name
    assert result == ["AssertionError()", [[function_name, FIRST_LINES[name], SOURCE_PATH]]]


# --- pickling and copying -----------------------------------------------------


@pytest.mark.parametrize("name", sorted(FIRST_LINES))
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickles_by_reference(name: str, protocol: int) -> None:
    function = getattr(pyxll, name)
    data = pickle.dumps(function, protocol)
    assert pickle.loads(data) is function
    # A fresh interpreter finds it by module and qualified name.
    found = run_python(
        f"import pickle; function = pickle.loads({data!r}); "
        "import mossgrove.pyxll as m; "
        f"print(function is m.{name}, function.__qualname__)"
    ).stdout.split()
    assert found == ["True", name]


@pytest.mark.parametrize("name", sorted(FIRST_LINES))
def test_copies_are_the_function_itself(name: str) -> None:
    function = getattr(pyxll, name)
    assert copy.copy(function) is function
    nested = copy.deepcopy({"entry": [function]})
    assert nested["entry"][0] is function
    assert function.__reduce__() == name


# After a rewrite of a name attribute, pickle and copy must do what they do
# with a Python function that lives in the module under the same names: the
# same bytes at every protocol (pickled by __module__ and __qualname__, never
# __name__), the same error where the names find nothing. Each side runs in a
# child of its own; the Python side's module stands in for mossgrove.pyxll.
RENAME_SCRIPT = r"""
import copy, json, pickle, sys, types
attribute, value, alias = json.loads(CASE_TEXT)
if SIDE == "module":
    import mossgrove.pyxll as module
    function = module.ribbon
else:
    import mossgrove
    module = types.ModuleType("mossgrove.pyxll")
    sys.modules["mossgrove.pyxll"] = module
    exec("def ribbon():\n    pass\n", vars(module))
    function = module.ribbon
elsewhere = types.ModuleType("mossgrove_elsewhere")
sys.modules["mossgrove_elsewhere"] = elsewhere
elsewhere.ribbon = function
if alias:
    setattr(module, alias, function)
setattr(function, attribute, value)
found = []
for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
    try:
        data = pickle.dumps(function, protocol)
    except Exception as error:
        found.append([type(error).__name__, str(error).replace(repr(function), "<function>")])
    else:
        found.append([data.hex(), pickle.loads(data) is function])
found.append([copy.copy(function) is function, copy.deepcopy([function])[0] is function])
found.append([function.__name__, function.__qualname__, function.__module__])
print(json.dumps(found))
"""

# (attribute, new value, another module attribute bound to the function or None)
RENAME_CASES = [
    ("__name__", "renamed", None),
    ("__name__", "renamed", "renamed"),
    ("__qualname__", "alias", "alias"),
    ("__qualname__", "Outer.renamed", None),
    ("__qualname__", "renamed", None),
    ("__module__", "mossgrove_elsewhere", None),
    ("__module__", "mossgrove_nowhere", None),
]


def renamed_outcome(side: str, case: tuple[str, str, str | None]) -> Any:
    return run_python(f"CASE_TEXT = {json.dumps(case)!r}\nSIDE = {side!r}\n" + RENAME_SCRIPT).json()


@pytest.mark.parametrize(
    "case",
    RENAME_CASES,
    ids=[f"{a}={v}" + (f", bound as {alias}" if alias else "") for a, v, alias in RENAME_CASES],
)
def test_pickling_and_copying_after_a_rename_as_for_a_python_function(
    case: tuple[str, str, str | None],
) -> None:
    module_side = renamed_outcome("module", case)
    assert module_side == renamed_outcome("python", case)
    # The rename took, and the case pickled or failed as it was meant to.
    attribute, value, _ = case
    names = dict(zip(["__name__", "__qualname__", "__module__"], module_side[-1]))
    assert names[attribute] == value


def test_process_pool_runs_the_function_in_another_process() -> None:
    # spawn: the worker imports the module afresh, as on Windows.
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
        assert pool.submit(pyxll.modules).result(timeout=300) == MODULE_NAMES


# --- attributes, against a Python function ---------------------------------

DELETE = "<delete>"
A_TUPLE = "<a tuple>"  # JSON has no tuple: the child writes (int, str) for it
# The values JSON cannot carry either, which the child makes.
A_TUPLE_SUBCLASS = "<a tuple subclass>"
A_CALLABLE = "<a callable>"
A_CALLABLE_OF_A_LIST = "<a callable of a list>"
A_RAISING_CALLABLE = "<a raising callable>"
A_DICT_AFTER_ANNOTATE = "<a dict after an __annotate__>"

# (attribute, value to set or DELETE)
ATTRIBUTE_CASES = [
    ("__name__", "renamed"),
    ("__name__", 1),
    ("__name__", None),
    ("__name__", DELETE),
    ("__qualname__", "Outer.renamed"),
    ("__qualname__", 1),
    ("__qualname__", DELETE),
    ("__module__", "elsewhere"),
    ("__module__", 1),
    ("__module__", None),
    ("__module__", DELETE),
    ("__doc__", "another text"),
    ("__doc__", 1),
    ("__doc__", DELETE),
    ("__annotations__", {"return": "str"}),
    ("__annotations__", 1),
    ("__annotations__", None),
    ("__annotations__", DELETE),
    ("__dict__", {"marker": 1}),
    ("__dict__", 1),
    ("__dict__", DELETE),
    ("__builtins__", {}),
    ("__builtins__", DELETE),
    ("__globals__", {}),
    ("__globals__", DELETE),
]
# 3.12's functions carry the type parameters of a generic def (PEP 695): a
# tuple or a subclass of it, () for any other def, never deleted.
if HAS_TYPE_PARAMS:
    ATTRIBUTE_CASES += [
        ("__type_params__", A_TUPLE),
        ("__type_params__", A_TUPLE_SUBCLASS),
        ("__type_params__", [1]),
        ("__type_params__", None),
        ("__type_params__", DELETE),
    ]
# 3.14's carry __annotate__ (PEP 649): a callable or None, never deleted;
# a callable drops the annotations made so far, and __annotations__ is then
# what it returns for format 1 (a dict, else TypeError).
if HAS_ANNOTATE:
    ATTRIBUTE_CASES += [
        ("__annotate__", A_CALLABLE),
        ("__annotate__", A_CALLABLE_OF_A_LIST),
        ("__annotate__", A_RAISING_CALLABLE),
        ("__annotate__", None),
        ("__annotate__", 1),
        ("__annotate__", DELETE),
        ("__annotations__", A_DICT_AFTER_ANNOTATE),
    ]

# Run in a child for each side: the writes change the module's functions.
ATTRIBUTE_SCRIPT = (
    ENTRY_HELPERS
    + r'''
import builtins, json
CASES = json.loads(CASES_TEXT)
def describe(value, function):
    if isinstance(value, (str, int, type(None))):
        return value
    if value is builtins.__dict__:
        return "the builtins' namespace"
    if value is function.__globals__:
        return "its globals"
    if isinstance(value, dict):
        return {"dict": sorted(map(repr, value.items()))}
    if isinstance(value, tuple):
        return {"tuple": [repr(item) for item in value], "the empty tuple": value is tuple()}
    return type(value).__name__
def subject(side):
    if side == "module":
        import mossgrove.pyxll as m
        return m.ribbon
    def ribbon():
        """Return the ribbon xml documents."""
    ribbon.__module__ = "mossgrove.pyxll"
    ribbon.__qualname__ = "ribbon"
    return ribbon
found = []
for attribute, value in CASES:
    function = subject(SIDE)
    before = describe(getattr(function, attribute), function)
    if value == "<a tuple>":
        value = (int, str)
    elif value == "<a tuple subclass>":
        value = type("Params", (tuple,), {})((int,))
    elif value == "<a callable>":
        value = lambda format: {"x": format}
    elif value == "<a callable of a list>":
        value = lambda format: [format]
    elif value == "<a raising callable>":
        def value(format):
            raise LookupError(format)
    elif value == "<a dict after an __annotate__>":
        function.__annotate__ = lambda format: {"from": "annotate"}
        value = {"set": "directly"}
    try:
        if value == "<delete>":
            delattr(function, attribute)
        else:
            setattr(function, attribute, value)
    except Exception as error:
        outcome = [type(error).__name__, str(error)]
    else:
        outcome = "done"
    after = describe(getattr(function, attribute), function)
    # What the write left of the other annotation attribute, where it has one.
    try:
        others = [describe(getattr(function, name), function)
                  for name in ("__annotations__", "__annotate__") if hasattr(function, name)]
    except Exception as error:
        others = [type(error).__name__, str(error)]
    found.append([before, outcome, after, others])
emit(found)
'''
)


def attribute_outcome(side: str, attribute: str, value: object) -> Any:
    """Before, the write's outcome, after; in a child of its own, so that each
    case starts from the function as imported."""
    cases = json.dumps([[attribute, value]])
    return run_python(f"CASES_TEXT = {cases!r}\nSIDE = {side!r}\n" + ATTRIBUTE_SCRIPT).json()


@pytest.mark.parametrize(
    ("attribute", "value"),
    ATTRIBUTE_CASES,
    ids=[f"{a}-{'delete' if v == DELETE else repr(v)}" for a, v in ATTRIBUTE_CASES],
)
def test_attribute_writes_as_on_a_python_function(attribute: str, value: object) -> None:
    assert attribute_outcome("module", attribute, value) == attribute_outcome(
        "python", attribute, value
    )


def twin_functions() -> dict[str, types.FunctionType]:
    """The twin's functions, defined by this interpreter."""
    namespace: dict[str, Any] = {"__name__": "mossgrove.pyxll", "__file__": str(TWIN_PATH)}
    exec(compile(TWIN_PATH.read_text(encoding="utf-8"), str(TWIN_PATH), "exec"), namespace)
    return {name: namespace[name] for name in FIRST_LINES}


@pytest.mark.parametrize("name", sorted(FIRST_LINES))
def test_carries_the_attributes_of_this_versions_python_functions(name: str) -> None:
    twin = twin_functions()[name]
    ours = getattr(pyxll, name)
    # The special names: other tests of this process write plain ones.
    python_names, module_names = ({a for a in dir(f) if a.startswith("__")} for f in (twin, ours))
    assert python_names - module_names == set()
    assert module_names - python_names == set()
    if HAS_TYPE_PARAMS:
        assert ours.__type_params__ == ()
        assert ours.__type_params__ is twin.__type_params__
    if HAS_ANNOTATE:
        assert ours.__annotate__ is None
        assert twin.__annotate__ is None


def test_update_wrapper_copies_the_attributes_this_version_copies() -> None:
    # Onto the module's function and onto the twin's, from one generic
    # function: the same attributes arrive, __type_params__ among them from 3.12.
    result = run_python(
        ENTRY_HELPERS
        + f"""
import functools
import mossgrove.pyxll as m
namespace = {{"__name__": "mossgrove.pyxll", "__file__": {str(TWIN_PATH)!r}}}
exec(compile(open({str(TWIN_PATH)!r}).read(), {str(TWIN_PATH)!r}, "exec"), namespace)
def other():
    "Other text."
other.__type_params__ = (int, str)
if hasattr(other, "__annotate__"):
    other.__annotate__ = lambda format: {{"return": str}}
copied = []
for target in (m.modules, namespace["modules"]):
    functools.update_wrapper(target, other)
    copied.append([repr(getattr(target, attribute, "<absent>"))
                   for attribute in functools.WRAPPER_ASSIGNMENTS])
emit([copied, list(functools.WRAPPER_ASSIGNMENTS)])
"""
    ).json()
    (ours, twins), assigned = result
    assert ours == twins
    if HAS_TYPE_PARAMS:
        assert ours[assigned.index("__type_params__")] == repr((int, str))
    if HAS_ANNOTATE:
        assert ours[assigned.index("__annotate__")].startswith("<function <lambda> at ")


def test_builtins_is_the_namespace_the_body_runs_with() -> None:
    import builtins

    for function in (getattr(pyxll, name) for name in FUNCTIONS):
        assert function.__builtins__ is builtins.__dict__
        assert function.__builtins__ is vars(vars(pyxll)["__builtins__"])


def test_update_wrapper_copies_onto_the_function_and_calls_keep_the_record_name() -> None:
    result = run_python(
        ENTRY_HELPERS
        + r"""
import functools
import mossgrove.pyxll as m
def other():
    "Other text."
other.__annotations__ = {"return": list}
other.__dict__["tag"] = "kept"
wrapper = functools.update_wrapper(m.modules, other)
try:
    m.modules(1)
except TypeError as error:
    refused = str(error)
emit([wrapper is m.modules, m.modules.__name__, m.modules.__qualname__,
      m.modules.__module__, m.modules.__doc__, repr(m.modules.__annotations__),
      m.modules.tag, m.modules.__wrapped__ is other,
      repr(m.modules).startswith("<function other at "), m.modules()[0], refused])
"""
    ).json()
    assert result == [
        True,
        "other",
        "other",
        "__main__",
        "Other text.",
        # From 3.14 update_wrapper copies __annotate__, which a direct write of
        # __annotations__ left None, in place of __annotations__.
        "{}" if HAS_ANNOTATE else "{'return': <class 'list'>}",
        "kept",
        True,
        True,
        MODULE_NAMES[0],
        "modules() takes no arguments (1 given)",
    ]


# --- unittest.mock's autospec ---------------------------------------------------


def plain() -> None:
    """A Python function with the same signature."""


@pytest.mark.parametrize("name", sorted(FIRST_LINES))
def test_autospec_refuses_arguments_as_for_a_python_function(name: str) -> None:
    for spec in (mock.create_autospec(plain), mock.create_autospec(getattr(pyxll, name))):
        spec()
        with pytest.raises(TypeError):
            spec(1)
        with pytest.raises(TypeError):
            spec(key=1)
    with mock.patch(f"mossgrove.pyxll.{name}", autospec=True) as patched:
        getattr(pyxll, name)()
        with pytest.raises(TypeError):
            getattr(pyxll, name)(1)
        assert patched.call_count == 1


@pytest.mark.parametrize("name", sorted(FIRST_LINES))
def test_call_method_is_the_call(name: str) -> None:
    import inspect

    function = getattr(pyxll, name)
    assert inspect.signature(function.__call__) == inspect.Signature()
    assert function.__call__() == function()
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes no arguments \(1 given\)$"):
        function.__call__(1)
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes no keyword arguments$"):
        function.__call__(key=1)
