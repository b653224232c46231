"""The function objects modules and ribbon: attributes, code objects, argument checks, binding."""

from __future__ import annotations

import ctypes
import inspect
import types
from collections.abc import Callable
from typing import Any

import pytest

import mossgrove.pyxll as pyxll
from harness.facts import DOCSTRINGS, FIRST_LINES, LOCAL_NAMES, SOURCE_PATH
from harness.facts import FUNCTIONS as FUNCTION_NAMES
from harness.processes import ENTRY_HELPERS, run_python

FUNCTIONS = {
    name: (DOCSTRINGS[name], FIRST_LINES[name], LOCAL_NAMES[name]) for name in FUNCTION_NAMES
}


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_function_attributes(name: str) -> None:
    doc, _, _ = FUNCTIONS[name]
    function = getattr(pyxll, name)
    assert function.__name__ == name
    assert function.__qualname__ == name
    assert function.__module__ == "mossgrove.pyxll"
    assert function.__doc__ == doc
    assert function.__globals__ is vars(pyxll)
    assert function.__defaults__ is None
    assert function.__kwdefaults__ is None
    assert function.__closure__ is None
    assert inspect.signature(function) == inspect.Signature()


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_annotations_and_dict_are_made_once_and_kept(name: str) -> None:
    function = getattr(pyxll, name)
    assert function.__annotations__ == {}
    assert function.__annotations__ is function.__annotations__
    function.__dict__["marker"] = name
    assert function.__dict__ is function.__dict__
    assert function.marker == name


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_code_object(name: str) -> None:
    _, first_line, local_names = FUNCTIONS[name]
    code = getattr(pyxll, name).__code__
    assert isinstance(code, types.CodeType)
    assert (code.co_name, code.co_qualname, code.co_filename) == (name, name, SOURCE_PATH)
    assert code.co_firstlineno == first_line
    assert code.co_varnames == local_names
    assert code.co_nlocals == len(local_names)
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (0, 0, 0)
    assert code.co_flags == inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS
    assert (code.co_consts, code.co_names, code.co_freevars, code.co_cellvars) == ((),) * 4


def test_both_functions_share_one_type_that_cannot_be_instantiated() -> None:
    function_type = type(pyxll.modules)
    assert type(pyxll.ribbon) is function_type
    with pytest.raises(TypeError):
        function_type()


def _call(function: Callable[..., Any], args: tuple[Any, ...], kwargs: dict[str, Any]) -> str:
    with pytest.raises(TypeError) as raised:
        function(*args, **kwargs)
    # The argument checks run before the body: no entry of the module.
    tb = raised.value.__traceback__
    while tb is not None:
        assert tb.tb_frame.f_code.co_filename != SOURCE_PATH
        tb = tb.tb_next
    return str(raised.value)


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((1,), {}, "{}() takes no arguments (1 given)"),
        ((1, 2, 3), {}, "{}() takes no arguments (3 given)"),
        ((), {"x": 1}, "{}() takes no keyword arguments"),
        ((1,), {"x": 1}, "{}() takes no keyword arguments"),
    ],
    ids=["one-positional", "three-positional", "keyword", "keyword-first"],
)
def test_argument_checks(
    name: str, args: tuple[Any, ...], kwargs: dict[str, Any], message: str
) -> None:
    assert _call(getattr(pyxll, name), args, kwargs) == message.format(name)


def test_argument_checks_through_tp_call_and_empty_keyword_mapping() -> None:
    # functools.partial and the like call through the type's call slot.
    import functools

    assert functools.partial(pyxll.modules)() == pyxll.modules()
    assert pyxll.modules(*[], **{}) == pyxll.modules()  # noqa: PIE804 - the empty ** is the case
    assert _call(functools.partial(pyxll.modules, 1), (), {}) == (
        "modules() takes no arguments (1 given)"
    )
    assert _call(functools.partial(pyxll.modules, key=1), (), {}) == (
        "modules() takes no keyword arguments"
    )


def test_empty_keyword_names_tuple_counts_as_no_keywords() -> None:
    # The vector call's convention: keyword names may be null or an empty
    # tuple when there are no keywords; C callers pass either.
    vectorcall = ctypes.pythonapi.PyObject_Vectorcall
    vectorcall.restype = ctypes.py_object
    vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
    assert vectorcall(pyxll.modules, None, 0, ()) == pyxll.modules()
    one_argument = (ctypes.py_object * 1)(1)
    with pytest.raises(TypeError) as raised:
        vectorcall(pyxll.modules, ctypes.cast(one_argument, ctypes.c_void_p), 1, ())
    assert str(raised.value) == "modules() takes no arguments (1 given)"


def test_binds_like_a_method_on_instances_but_not_on_the_class() -> None:
    class Holder:
        function = pyxll.modules

    holder = Holder()
    bound = holder.function
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is holder and bound.__func__ is pyxll.modules
    assert Holder.function is pyxll.modules
    assert Holder.__dict__["function"].__get__(None, Holder) is pyxll.modules
    # Bound to an instance it receives that instance, and so refuses the call.
    assert _call(holder.function, (), {}) == "modules() takes no arguments (1 given)"
    assert _call(bound, (), {}) == "modules() takes no arguments (1 given)"


def test_descriptor_slot_given_none_as_the_instance_returns_the_function() -> None:
    # C callers reach the slot with None itself (__get__ from Python turns
    # None into no instance first); a Python function's slot is the reference.
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype = ctypes.c_void_p
    get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
    slot_type = ctypes.PYFUNCTYPE(
        ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object
    )
    py_tp_descr_get = 54

    def plain() -> None:
        pass

    for function in (plain, pyxll.modules):
        descr_get = slot_type(get_slot(type(function), py_tp_descr_get))
        assert descr_get(function, None, type(None)) is function
        assert descr_get(function, 1, int).__self__ == 1


def test_weak_references_and_repr() -> None:
    import weakref

    assert weakref.ref(pyxll.ribbon)() is pyxll.ribbon
    assert repr(pyxll.ribbon).startswith("<function ribbon at 0x")


def test_repr_shows_the_qualified_name_as_a_python_functions_does() -> None:
    result = run_python(
        ENTRY_HELPERS
        + r"""
import re
import mossgrove.pyxll as m
def python_function():
    pass
shown = []
for function in (m.ribbon, python_function):
    function.__name__, function.__qualname__ = "short", "Outer.long"
    shown.append(re.sub(r" at 0x[0-9a-fA-F]+>$", " at ...>", repr(function)))
emit(shown)
"""
    ).json()
    assert result == ["<function Outer.long at ...>"] * 2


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


@pytest.mark.parametrize("attribute", ["__name__", "__qualname__"])
def test_name_attributes_take_a_str_subclass_as_a_python_functions_do(attribute: str) -> None:
    result = run_python(
        ENTRY_HELPERS
        + f"""
import mossgrove.pyxll as m
class Name(str):
    pass
def python_function():
    pass
seen = []
for function in (m.ribbon, python_function):
    setattr(function, {attribute!r}, Name("renamed"))
    value = getattr(function, {attribute!r})
    seen.append([type(value).__name__, value])
emit(seen)
"""
    ).json()
    # The module's function first, then the Python function.
    assert result == [["Name", "renamed"], ["Name", "renamed"]]


def test_collector_finds_a_cycle_through_a_name_attribute() -> None:
    # A str subclass instance as __qualname__ that refers back to the function:
    # once the module lets go of the function, only the collector can free the
    # two, and only if the function reports its reference to its name.
    result = run_python(
        ENTRY_HELPERS
        + r"""
import gc, weakref
import mossgrove.pyxll as m
class Name(str):
    pass
function = m.ribbon
name = Name("ribbon")
name.owner = function
function.__qualname__ = name
reported = any(referent is name for referent in gc.get_referents(function))
alive = weakref.ref(function)
del m.ribbon, function, name
gc.collect()
emit([reported, alive() is None])
"""
    ).json()
    assert result == [True, True]


def test_freeing_a_function_clears_its_weak_references_and_calls_their_callbacks() -> None:
    result = run_python(
        ENTRY_HELPERS
        + r"""
import gc, weakref
import mossgrove.pyxll as m
called = []
reference = weakref.ref(m.modules, lambda dead: called.append(dead is reference))
proxy = weakref.proxy(m.modules)
del m.modules
gc.collect()
try:
    proxy()
except ReferenceError:
    proxy_dead = True
else:
    proxy_dead = False
emit([reference() is None, called, proxy_dead])
"""
    ).json()
    assert result == [True, [True], True]
