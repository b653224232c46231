"""The facts about mossgrove.pyxll that the tests share, each written once.

The functions come from pyproject.toml's pyxll entry points (what the host
finds); every source line and the package modules come from the plain-Python
twin (reference/pyxll_twin.py), whose statements stand at the lines
the module reports; the strings the module makes at import come from its
string table (MOSSGROVE_STRINGS in src/module/module_state.hpp) and from each
entry point's record (FUNCTION_STRINGS in its file of src/entry_points/); the rest are
the names the module gives its traceback entries and the wheel's files.
"""

from __future__ import annotations

import ast
import re
import tomllib
from pathlib import Path
from types import TracebackType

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


def _entry_point_functions() -> tuple[str, ...]:
    with open(REPO_ROOT / "pyproject.toml", "rb") as file:
        entry_points = tomllib.load(file)["project"]["entry-points"]["pyxll"]
    return tuple(entry_points)


# The functions that the host calls, in pyproject.toml's order.
FUNCTIONS = _entry_point_functions()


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


def _twin_facts() -> tuple[dict[str, int], dict[str, dict[str, int]], tuple[str, ...]]:
    tree = ast.parse(TWIN_PATH.read_text(encoding="utf-8"))
    module_lines: dict[str, int] = {}
    lines: dict[str, dict[str, int]] = {}
    package_modules: tuple[str, ...] = ()

    def record(function: str, statement: str, line: int) -> None:
        own = lines[function]
        assert statement not in own, f"two statements of {function}() are keyed {statement}"
        own[statement] = line

    for node in tree.body:
        if isinstance(node, ast.Import):
            module_lines["import_os"] = node.lineno
        elif isinstance(node, ast.FunctionDef):
            lines[node.name] = {"def": node.lineno}
            for statement in ast.walk(node):
                if isinstance(statement, ast.Return):
                    record(node.name, "return", statement.lineno)
                    if isinstance(statement.value, ast.List):
                        package_modules = tuple(
                            ast.literal_eval(element) for element in statement.value.elts
                        )
                elif isinstance(statement, ast.Assign):
                    (target,) = statement.targets
                    assert isinstance(target, ast.Name)
                    record(node.name, target.id, statement.lineno)
                elif isinstance(statement, ast.With):
                    record(node.name, "with_open", statement.lineno)
    return module_lines, lines, package_modules


# The module body's source lines by statement (import_os), and each
# function's by statement: "def", "return", the assigned local's name for an
# assignment (ribbon_file, ribbon_xml) and "with_open" for its with
# statement, as in LINES["ribbon"]["with_open"].
MODULE_LINES, LINES, PACKAGE_MODULES = _twin_facts()
# What modules() returns.
MODULE_NAMES = list(PACKAGE_MODULES)
IMPORT_OS_LINE = MODULE_LINES["import_os"]
FIRST_LINES = {function: LINES[function]["def"] for function in FUNCTIONS}
MODULES_RETURN_LINE = LINES["modules"]["return"]
RIBBON_FILE_LINE = LINES["ribbon"]["ribbon_file"]
WITH_OPEN_LINE = LINES["ribbon"]["with_open"]
READ_LINE = LINES["ribbon"]["ribbon_xml"]
RIBBON_RETURN_LINE = LINES["ribbon"]["return"]


def _twin_functions() -> tuple[dict[str, str | None], dict[str, tuple[str, ...]]]:
    source = TWIN_PATH.read_text(encoding="utf-8")
    tree = ast.parse(source)
    docstrings = {
        node.name: ast.get_docstring(node)
        for node in tree.body
        if isinstance(node, ast.FunctionDef)
    }
    code = compile(source, str(TWIN_PATH), "exec")
    local_names = {
        const.co_name: const.co_varnames
        for const in code.co_consts
        if hasattr(const, "co_varnames")
    }
    return docstrings, local_names


# Each function's docstring and local names, as the twin's def gives them.
DOCSTRINGS, LOCAL_NAMES = _twin_functions()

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


def _record_strings() -> dict[str, dict[str, tuple[str, bool]]]:
    records = {}
    for source in sorted((REPO_ROOT / "src" / "entry_points").glob("*.cpp")):
        rows = _macro_rows(source.read_text(encoding="utf-8"), "FUNCTION_STRINGS", {})
        records[rows["name"][0]] = rows
    assert set(records) == set(FUNCTIONS), "each function that the host calls has its record"
    return records


# Each entry point's list of strings, from its record (FUNCTION_STRINGS in
# its file of src/entry_points/): function -> index -> (text, interned).
RECORD_STRINGS = _record_strings()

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
