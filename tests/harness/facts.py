"""The facts about mossgrove.pyxll that the tests share, each written once.

The functions come from pyproject.toml's pyxll entry points (what the host
finds); each function's facts (its docstring, local names, strings and
source lines) from its file of facts, src/entry_points/NAME.toml, read by
the same code that the build makes them into C++ with
(cmake/entry_point_facts.py); the module body's lines from the plain-Python
twin (reference/pyxll_twin.py), whose statements stand at the lines the
module reports (tests/test_entry_point_facts.py holds the twin to the
facts); the strings of the module body and the import come from its string
table (MOSSGROVE_STRINGS in src/module/module_state.hpp); the rest are the
names the module gives its traceback entries and the wheel's files.
"""

from __future__ import annotations

import ast
import importlib.util
import re
import sys
from pathlib import Path
from types import ModuleType, TracebackType

TESTS_DIR = Path(__file__).resolve().parents[1]
REPO_ROOT = TESTS_DIR.parent
TWIN_PATH = REPO_ROOT / "reference" / "pyxll_twin.py"

MODULE_NAME = "mossgrove.pyxll"
# Every traceback entry and code object of the module carries this file name.
SOURCE_PATH = "mossgrove\\pyxll"
# The function name of the entries of a failing import (the module body).
MODULE_BODY_NAME = f"init {MODULE_NAME}"
# The line of the import's set-up before the module body's first statement.
MODULE_START_LINE = 1


def _facts_reader() -> ModuleType:
    path = REPO_ROOT / "cmake" / "entry_point_facts.py"
    spec = importlib.util.spec_from_file_location("entry_point_facts", path)
    assert spec is not None and spec.loader is not None
    reader = importlib.util.module_from_spec(spec)
    # Its dataclasses look their module up by name.
    sys.modules.setdefault(spec.name, reader)
    spec.loader.exec_module(reader)
    return reader


# The build's reader of the entry points' facts.
FACTS_READER = _facts_reader()
# Each function's facts, as the build reads them, in pyproject.toml's order.
ENTRY_POINT_FACTS = FACTS_READER.load_all(REPO_ROOT)
# The functions that the host calls, in pyproject.toml's order.
FUNCTIONS: tuple[str, ...] = tuple(ENTRY_POINT_FACTS)


def function_name(function: str) -> str:
    """The function name that the module's traceback entries of function carry."""
    return f"{MODULE_NAME}.{function}"


def entry(function: str, line: int) -> list[object]:
    """One traceback entry of the module as module_entries lists it."""
    return [function_name(function), line, SOURCE_PATH]


def module_entries(tb: TracebackType | None) -> list[list[object]]:
    """The module's own entries of a traceback as [name, line, file name], outermost first."""
    found: list[list[object]] = []
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == SOURCE_PATH:
            found.append([code.co_name, tb.tb_lineno, code.co_filename])
        tb = tb.tb_next
    return found


def _module_lines() -> dict[str, int]:
    tree = ast.parse(TWIN_PATH.read_text(encoding="utf-8"))
    (import_os,) = (node.lineno for node in tree.body if isinstance(node, ast.Import))
    return {"import_os": import_os}


# The module body's source lines by statement (import_os), from the twin.
MODULE_LINES = _module_lines()
# Each function's source lines by statement, as its facts name them: "def"
# (its first line) and its statements', as in LINES["ribbon"]["with_open"].
LINES: dict[str, dict[str, int]] = {
    function: dict(facts.lines) for function, facts in ENTRY_POINT_FACTS.items()
}
# What modules() returns.
PACKAGE_MODULES: tuple[str, ...] = ENTRY_POINT_FACTS["modules"].returned_texts
MODULE_NAMES = list(PACKAGE_MODULES)
IMPORT_OS_LINE = MODULE_LINES["import_os"]
FIRST_LINES = {function: LINES[function]["def"] for function in FUNCTIONS}
MODULES_RETURN_LINE = LINES["modules"]["modules_return"]
RIBBON_FILE_LINE = LINES["ribbon"]["ribbon_file"]
WITH_OPEN_LINE = LINES["ribbon"]["with_open"]
READ_LINE = LINES["ribbon"]["read"]
RIBBON_RETURN_LINE = LINES["ribbon"]["ribbon_return"]
# Each function's docstring and local names.
DOCSTRINGS = {function: facts.doc for function, facts in ENTRY_POINT_FACTS.items()}
LOCAL_NAMES = {function: facts.local_names for function, facts in ENTRY_POINT_FACTS.items()}
# The texts each function hands back in its result, in their order.
RETURNED_TEXTS = {function: facts.returned_texts for function, facts in ENTRY_POINT_FACTS.items()}

# A C string literal of the module's sources (their texts are ASCII, with
# Python's escapes).
_C_STRING = r'"(?:[^"\\]|\\.)*"'


def _macro_rows(
    source: str, macro: str, named_texts: dict[str, str]
) -> dict[str, tuple[str, bool]]:
    """The rows X(field, text, interned) of the list that #define macro(X) writes in source."""
    definition = source.split(f"#define {macro}(X)", 1)[1]
    # The macro's body: its lines up to the first that does not go on.
    body = []
    for line in definition.splitlines():
        body.append(line)
        if not line.rstrip().endswith("\\"):
            break
    entries = "\n".join(body)
    rows = {}
    for field, text, interned in re.findall(
        rf"X\((\w+),\s*({_C_STRING}|\w+),\s*(true|false)\)", entries
    ):
        assert field not in rows, f"{macro}: two rows are {field}"
        rows[field] = (
            ast.literal_eval(text) if text.startswith('"') else named_texts[text],
            interned == "true",
        )
    assert rows and len(rows) == entries.count("X("), f"an entry of {macro} unread"
    return rows


def _string_table() -> dict[str, tuple[str, bool]]:
    module_sources = REPO_ROOT / "src" / "module"
    named_texts = {
        name: ast.literal_eval(literal)
        for name, literal in re.findall(
            rf"constexpr const char (\w+)\[\] = ({_C_STRING});",
            (module_sources / "source_file.hpp").read_text(encoding="utf-8"),
        )
    }
    header = (module_sources / "module_state.hpp").read_text(encoding="utf-8")
    return _macro_rows(header, "MOSSGROVE_STRINGS", named_texts)


# The string table of the shared machinery: field -> (text, whether it is interned).
STRING_TABLE = _string_table()


# Each entry point's list of strings, from its facts: function -> index ->
# (text, interned).
RECORD_STRINGS = {
    function: {fact.index: (fact.text, fact.interned) for fact in facts.strings}
    for function, facts in ENTRY_POINT_FACTS.items()
}

# The package areas behind the module names (mossgrove.data -> data).
AREAS = tuple(name.removeprefix("mossgrove.") for name in PACKAGE_MODULES)


def wheel_files(built_module: str) -> set[str]:
    """The files of the wheel, built_module being the file name of the built module."""
    return {
        "mossgrove/__init__.py",
        "mossgrove/__main__.py",
        *(
            f"mossgrove/_startup_check/{name}.py"
            for name in (
                "__init__",
                "cli",
                "customui_schema",
                "dlls",
                "environment",
                "host_load",
                "host_startup",
                "pe",
                "progress",
                "report",
                "ribbon_document",
                "ribbon_names",
                "steps",
            )
        ),
        *(f"mossgrove/{area}.py" for area in AREAS),
        "mossgrove/py.typed",
        "mossgrove/pyxll.pyi",
        f"mossgrove/{built_module}",
        "mossgrove/ribbon/ribbon.xml",
    }
