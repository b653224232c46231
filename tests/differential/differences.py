"""What mossgrove.pyxll is meant to do differently from its plain-Python twin.

Every intended difference is written once, in DIFFERENCES, with a one-line
reason. The harness applies each of them to every run: the ones marked
"twin" change how the twin is loaded or how a lifecycle step applies to it
(in the child interpreter); the ones marked "observation" turn what the
twin showed into what the module is meant to show (in the parent), before
the two are compared. Anything else that differs fails the comparison.
"""

from __future__ import annotations

import copy
import re
import types
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import Any

from harness.facts import FUNCTIONS, MODULE_NAME, READ_LINE, WITH_OPEN_LINE
from harness.facts import SOURCE_PATH as MODULE_SOURCE_PATH

Json = Any


@dataclass(frozen=True)
class Difference:
    reason: str
    where: str  # "twin" or "observation"


DIFFERENCES: dict[str, Difference] = {
    "entry_names": Difference(
        "the module's traceback entries and code objects name the file 'mossgrove\\pyxll' and "
        "the function 'mossgrove.pyxll.<name>'; the twin's carry its own file and plain names",
        "observation",
    ),
    "unbound_local_text": Difference(
        "the module raises UnboundLocalError with the older text \"local variable 'ribbon_xml' "
        'referenced before assignment"; 3.11 says "cannot access local variable ..."',
        "observation",
    ),
    "open_at_import": Difference(
        "the module calls the built-in open captured at import, not a global read of 'open' at "
        "each call: the twin reads a name bound to the open of its import time",
        "twin",
    ),
    "builtins_by_attribute": Difference(
        "the module reads a global missing from its dictionary as an attribute of the builtins "
        "module (a module __getattr__ included); the twin's reads go through the same attribute read",
        "twin",
    ),
    "block_exit_entry": Difference(
        "when the block's exception leaves the with statement, the module adds a line-38 entry "
        "above its line-39 entry; the interpreter re-raises it with the line-39 entry alone",
        "observation",
    ),
    "context_protocol": Difference(
        "the module looks __exit__ up before __enter__ and a missing one raises AttributeError "
        "naming it (the with statement before 3.11); 3.11 on raise TypeError for either",
        "observation",
    ),
    "argument_error_texts": Difference(
        "the functions are no-argument callables with the texts '<name>() takes no arguments "
        "(N given)' and '<name>() takes no keyword arguments'",
        "observation",
    ),
    "error_context": Difference(
        "the module's NameError carries its message only, and its attribute reads call the type's "
        "own getattr hook directly: neither gets the name/obj that 3.11's reads add for hints",
        "observation",
    ),
    "exec_once": Difference(
        "the exec step on the module object it already made does nothing (a reload runs no "
        "body again), where the twin's body would run again: the step is void for the twin",
        "twin",
    ),
    "one_module_object": Difference(
        "an import after the module left the module table yields the same module object, "
        "where a Python source would make a new one: the twin keeps its module object",
        "twin",
    ),
}


# ------------------------------------------------------------ twin side

# The name under which the twin reads its opener: not an identifier, so no
# step of a scenario can bind, rebind or delete it.
PINNED_OPEN = "open at import"


def pin_open(module: types.ModuleType) -> None:
    import builtins

    ribbon = vars(module)["ribbon"]
    code = ribbon.__code__
    vars(module)[PINNED_OPEN] = builtins.open
    ribbon.__code__ = code.replace(
        co_names=tuple(PINNED_OPEN if name == "open" else name for name in code.co_names)
    )


class BuiltinsByAttribute(dict):  # type: ignore[type-arg]
    """A builtins namespace for the twin's functions that answers each name with the
    attribute of the builtins module, as the module's lookup_builtin does: a missing
    attribute (AttributeError or a subclass) is a missing name, anything else stands."""

    def __getitem__(self, name: str) -> object:
        import builtins

        try:
            return getattr(builtins, name)
        except AttributeError:
            raise KeyError(name) from None


def read_builtins_by_attribute(module: types.ModuleType) -> None:
    # A function's builtins are fixed when it is made, from the globals' __builtins__.
    namespace = vars(module)
    saved = namespace["__builtins__"]
    namespace["__builtins__"] = BuiltinsByAttribute()
    try:
        for name in FUNCTIONS:
            function = namespace[name]
            remade = types.FunctionType(function.__code__, namespace, function.__name__)
            remade.__qualname__ = function.__qualname__
            namespace[name] = remade
    finally:
        namespace["__builtins__"] = saved


TWIN_ADJUSTMENTS: dict[str, Callable[[types.ModuleType], None]] = {
    "open_at_import": pin_open,
    "builtins_by_attribute": read_builtins_by_attribute,
}

# Lifecycle steps that do nothing to the twin.
VOID_TWIN_STEPS: dict[str, str] = {
    "exec_once": "reexec",
    "one_module_object": "reimport",
}


def adjust_twin(module: types.ModuleType, enabled: Iterable[str]) -> None:
    """Applies the enabled twin adjustments to a freshly run twin body, in the mapping's order."""
    chosen = set(enabled)
    for name in DIFFERENCES:
        adjustment = TWIN_ADJUSTMENTS.get(name)
        if adjustment is not None and name in chosen:
            adjustment(module)


def twin_step_is_void(op: str, enabled: Iterable[str]) -> bool:
    return any(VOID_TWIN_STEPS.get(name) == op for name in enabled)


# ----------------------------------------------------- observation side


def exceptions_in(observation: Json) -> Iterable[dict[str, Json]]:
    """Every described exception in one step's observation, nested ones included."""
    if isinstance(observation, dict):
        if "type" in observation and "message" in observation and "entries" in observation:
            yield observation
        for value in observation.values():
            yield from exceptions_in(value)
    elif isinstance(observation, list):
        for value in observation:
            yield from exceptions_in(value)


def raised(observation: Json) -> dict[str, Json] | None:
    if isinstance(observation, dict) and "raised" in observation:
        return observation["raised"]
    return None


def rename_entries(observation: Json) -> None:
    """Renames the twin's entries wherever they appear: in exceptions, in tracebacks
    passed to __exit__, and the file name of its code objects."""
    if isinstance(observation, dict):
        for key, value in observation.items():
            if key in ("entries", "traceback"):
                for entry in value:
                    if entry[2] == "<twin file>":
                        entry[0] = f"{MODULE_NAME}.{entry[0]}"
                        entry[2] = MODULE_SOURCE_PATH
            elif key == "co_filename" and value == "<twin file>":
                observation[key] = MODULE_SOURCE_PATH
            else:
                rename_entries(value)
    elif isinstance(observation, list):
        for value in observation:
            rename_entries(value)


UNBOUND_TEXT_311 = re.compile(
    r"^cannot access local variable '(\w+)' where it is not associated with a value$"
)


def older_unbound_text(step: Json) -> None:
    for error in exceptions_in(step):
        match = UNBOUND_TEXT_311.match(error["message"])
        if error["type"] == "builtins.UnboundLocalError" and match:
            error["message"] = f"local variable '{match.group(1)}' referenced before assignment"


def escaped_exceptions(observation: Json) -> Iterable[dict[str, Json]]:
    """The exceptions that left a call of the subject, calls made from inside callees included."""
    if isinstance(observation, dict):
        if isinstance(observation.get("raised"), dict):
            yield observation["raised"]
        for value in observation.values():
            yield from escaped_exceptions(value)
    elif isinstance(observation, list):
        for value in observation:
            yield from escaped_exceptions(value)


def add_block_exit_entry(step: Json) -> None:
    # Each line-39 entry of an escaped exception is a call whose block's exception left its
    # with statement: the interpreter gives one frame one entry, so a line-38 entry just
    # above it belongs to an outer call (whose __exit__ called ribbon() again and raised
    # what that call raised), never to this call.
    for error in escaped_exceptions(step):
        adjusted: list[Json] = []
        for entry in error["entries"]:
            if entry[1] == READ_LINE and entry[0] in ("ribbon", f"{MODULE_NAME}.ribbon"):
                adjusted.append([entry[0], WITH_OPEN_LINE, entry[2]])
            adjusted.append(entry)
        error["entries"] = adjusted


# 3.11 to 3.13 name the missing __exit__ alone; 3.14 names either, and the
# type by its qualified name.
CONTEXT_PROTOCOL_TEXT = re.compile(
    r"^'[\w.]+' object does not support the context manager protocol"
    r"( \(missed __(exit|enter)__ method\))?$"
)


def attribute_error_for_missing_method(step: Json) -> None:
    error = raised(step)
    if error is None or error["type"] != "builtins.TypeError":
        return
    if not CONTEXT_PROTOCOL_TEXT.match(error["message"]):
        return
    opened = [entry for entry in step.get("log", []) if "opened" in entry]
    lacks = opened[-1]["type_lacks"] if opened else []
    name = "__exit__" if "__exit__" in lacks else "__enter__"
    error.update(
        type="builtins.AttributeError",
        message=name,
        name=None,
        obj="NoneType",
        obj_getattr="generic",
        raised_by_own_read=True,
    )


POSITIONAL_TEXT_311 = re.compile(
    r"^(\w+)\(\) takes 0 positional arguments but (\d+) (?:was|were) given$"
)
KEYWORD_TEXT_311 = re.compile(r"^(\w+)\(\) got an unexpected keyword argument '\w+'$")


def no_argument_texts(step: Json) -> None:
    error = raised(step)
    if error is None or error["type"] != "builtins.TypeError":
        return
    positional = POSITIONAL_TEXT_311.match(error["message"])
    keyword = KEYWORD_TEXT_311.match(error["message"])
    if positional:
        error["message"] = (
            f"{positional.group(1)}() takes no arguments ({positional.group(2)} given)"
        )
    elif keyword:
        error["message"] = f"{keyword.group(1)}() takes no keyword arguments"


def without_error_context(step: Json) -> None:
    for error in exceptions_in(step):
        if error["type"] not in ("builtins.NameError", "builtins.AttributeError"):
            continue
        if not error["raised_by_own_read"]:
            continue  # raised by a read in a callee's code, which sets them on both sides
        if error["type"] == "builtins.NameError":
            error["name"] = None
        elif error["type"] == "builtins.AttributeError" and error["obj_getattr"] == "own":
            # The generic getattr of object sets both itself; other hooks leave them to the caller.
            error.update(name=None, obj="NoneType", obj_getattr="generic")


OBSERVATION_ADJUSTMENTS: dict[str, Callable[[Json], None]] = {
    "entry_names": rename_entries,
    "unbound_local_text": older_unbound_text,
    "block_exit_entry": add_block_exit_entry,
    "context_protocol": attribute_error_for_missing_method,
    "argument_error_texts": no_argument_texts,
    "error_context": without_error_context,
}


def twin_as_module_sees_it(twin_steps: list[Json], enabled: Iterable[str]) -> list[Json]:
    """The twin's observations with the enabled observation differences applied, step by step."""
    adjusted = copy.deepcopy(twin_steps)
    chosen = [name for name in DIFFERENCES if name in set(enabled)]
    for step in adjusted:
        for name in chosen:
            adjustment = OBSERVATION_ADJUSTMENTS.get(name)
            if adjustment is not None:
                adjustment(step)
    return adjusted
