"""What differs between the CPython versions the module is built for, as the
tests expect it of the running one: each fact written once, with the version
that brought it (the module's own home of these is
src/module/interpreter_api.hpp)."""

from __future__ import annotations

import sys

RUNNING = sys.version_info[:2]

# The attributes that Python functions gained, by the version that brought them.
FUNCTION_ATTRIBUTES_SINCE = {
    "__type_params__": (3, 12),  # PEP 695
    "__annotate__": (3, 14),  # PEP 649
}
HAS_TYPE_PARAMS = FUNCTION_ATTRIBUTES_SINCE["__type_params__"] <= RUNNING
HAS_ANNOTATE = FUNCTION_ATTRIBUTES_SINCE["__annotate__"] <= RUNNING


def _empty_code_body() -> list[tuple[str, int | None]]:
    """The instructions of the interpreter's own empty code object, as
    dis.get_instructions lists them (cache units left out)."""
    if RUNNING >= (3, 14):
        # LOAD_ASSERTION_ERROR is gone; 3.15's RESUME has a cache unit after it.
        return [("RESUME", 0), ("LOAD_COMMON_CONSTANT", 0), ("RAISE_VARARGS", 1)]
    return [("RESUME", 0), ("LOAD_ASSERTION_ERROR", None), ("RAISE_VARARGS", 1)]


EMPTY_CODE_BODY = _empty_code_body()
# Its code units, cache units included.
EMPTY_CODE_UNITS = 4 if RUNNING >= (3, 15) else 3


def module_not_found_hint(suggestion: str) -> str:
    """What the text of a ModuleNotFoundError gains from 3.15: a suggestion of
    a sibling module whose name is close (the package's own, here)."""
    return f". Did you mean: '{suggestion}'?" if RUNNING >= (3, 15) else ""
