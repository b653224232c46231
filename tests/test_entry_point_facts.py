"""The entry points' facts (src/entry_points/NAME.toml) and what the outside world
holds of each function: the plain-Python twin keeps every statement at the
facts' lines, with the facts' docstring, local names and returned texts; the
stub names each function with the same docstring; pyproject.toml points the
host at each. And the build's reader refuses facts it could not make into
C++, naming the rule.
"""

from __future__ import annotations

import ast
import re
import tomllib
from pathlib import Path
from typing import Any

import pytest

from harness.facts import (
    ENTRY_POINT_FACTS,
    FACTS_READER,
    FUNCTIONS,
    MODULE_LINES,
    MODULE_NAME,
    REPO_ROOT,
    TWIN_PATH,
)

STUB_PATH = REPO_ROOT / "mossgrove" / "pyxll.pyi"


def functions_of(path: Path) -> dict[str, ast.FunctionDef]:
    tree = ast.parse(path.read_text(encoding="utf-8"))
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


TWIN_FUNCTIONS = functions_of(TWIN_PATH)


def statement_lines(function: ast.FunctionDef) -> set[int]:
    """The lines of every statement of function's body but its docstring."""
    body = function.body[1:] if ast.get_docstring(function) is not None else function.body
    return {
        node.lineno
        for statement in body
        for node in ast.walk(statement)
        if isinstance(node, ast.stmt)
    }


def test_twin_and_stub_define_the_functions_of_the_facts() -> None:
    assert list(TWIN_FUNCTIONS) == list(FUNCTIONS)
    assert list(functions_of(STUB_PATH)) == list(FUNCTIONS)


@pytest.mark.parametrize("function", FUNCTIONS)
def test_twin_statements_stand_at_the_facts_lines(function: str) -> None:
    facts = ENTRY_POINT_FACTS[function]
    definition = TWIN_FUNCTIONS[function]
    assert definition.lineno == facts.first_line
    assert statement_lines(definition) == set(facts.lines.values()) - {facts.first_line}


def test_twin_lists_the_lines_it_keeps() -> None:
    """The twin's opening comment names every line of the module's statements."""
    source = TWIN_PATH.read_text(encoding="utf-8")
    listed = re.search(r"^# Lines ([\d, and]+) are the module's statements", source, re.M)
    assert listed, "the twin names the lines it keeps"
    numbers = {int(number) for number in re.findall(r"\d+", listed.group(1))}
    facts_lines = {line for facts in ENTRY_POINT_FACTS.values() for line in facts.lines.values()}
    assert numbers == facts_lines | set(MODULE_LINES.values())


@pytest.mark.parametrize("function", FUNCTIONS)
def test_twin_and_stub_docstrings_are_the_facts(function: str) -> None:
    doc = ENTRY_POINT_FACTS[function].doc
    assert ast.get_docstring(TWIN_FUNCTIONS[function]) == doc
    assert ast.get_docstring(functions_of(STUB_PATH)[function]) == doc


@pytest.mark.parametrize("function", FUNCTIONS)
def test_twin_local_names_are_the_facts(function: str) -> None:
    code = compile(TWIN_PATH.read_text(encoding="utf-8"), str(TWIN_PATH), "exec")
    (own,) = (const for const in code.co_consts if getattr(const, "co_name", None) == function)
    assert own.co_varnames == ENTRY_POINT_FACTS[function].local_names


@pytest.mark.parametrize("function", FUNCTIONS)
def test_twin_returns_the_texts_the_facts_mark_returned(function: str) -> None:
    (returned,) = (
        node.value for node in ast.walk(TWIN_FUNCTIONS[function]) if isinstance(node, ast.Return)
    )
    try:
        value = ast.literal_eval(returned) if returned is not None else None
    except ValueError:
        # Computed at the call: nothing of it is the facts' own texts.
        value = ()
    texts = (value,) if isinstance(value, str) else tuple(value or ())
    assert texts == ENTRY_POINT_FACTS[function].returned_texts


def test_pyproject_points_the_host_at_each_function() -> None:
    with open(REPO_ROOT / "pyproject.toml", "rb") as file:
        entry_points = tomllib.load(file)["project"]["entry-points"]["pyxll"]
    assert entry_points == {function: f"{MODULE_NAME}:{function}" for function in FUNCTIONS}


def test_a_text_the_build_supplies_is_read_like_any_other(tmp_path: Path) -> None:
    path = tmp_path / "probe.toml"
    path.write_text(
        'doc = "d"\nstrings = [{ index = "version", build = "package_version",'
        " interned = false, returned = true }]\n[lines]\ndef = 1\n",
        encoding="utf-8",
    )
    facts = FACTS_READER.load(path, FACTS_READER.build_facts(REPO_ROOT))
    with open(REPO_ROOT / "pyproject.toml", "rb") as file:
        version = tomllib.load(file)["project"]["version"]
    assert facts.returned_texts == (version,)
    assert f'StringFact{{"{version}", false}}' in FACTS_READER.facts_header(facts)


GOOD = {"doc": '"d"', "lines": "[lines]\ndef = 1\n"}

# Facts the exec step or the C++ could not take: what the file says, and the
# rule that the reader names.
BAD_FACTS: dict[str, tuple[dict[str, Any], str]] = {
    "non-ASCII text": (
        {"strings": '[{ index = "t", text = "caf\u00e9", interned = false }]'},
        "not ASCII",
    ),
    "non-ASCII docstring": ({"doc": '"caf\u00e9"'}, "doc is an ASCII text"),
    "index twice": (
        {
            "strings": '[{ index = "t", text = "a", interned = true }, '
            '{ index = "t", text = "b", interned = true }]'
        },
        "two strings are indexed t",
    ),
    "index the name's": (
        {"strings": '[{ index = "name", text = "a", interned = true }]'},
        "two strings are indexed name",
    ),
    "index a C++ word": (
        {"strings": '[{ index = "return", text = "a", interned = true }]'},
        "is reserved",
    ),
    "index count": ({"sites": '["count"]'}, "is reserved"),
    "builtin not a string": ({"builtins": '["open"]'}, "every builtin it captures"),
    "interning unsaid": (
        {"strings": '[{ index = "t", text = "a" }]'},
        "says whether it is interned",
    ),
    "text and build fact": (
        {"strings": '[{ index = "t", text = "a", build = "package_version", interned = false }]'},
        "not both",
    ),
    "returned texts apart": (
        {
            "strings": '[{ index = "a", text = "a", interned = false, returned = true }, '
            '{ index = "b", text = "b", interned = false }, '
            '{ index = "c", text = "c", interned = false, returned = true }]'
        },
        "stand together",
    ),
    "no first line": ({"lines": "[lines]\nread = 3\n"}, "lines has its def"),
    "unknown key": ({"body": '"x"'}, "unknown keys"),
}


@pytest.mark.parametrize("case", BAD_FACTS, ids=list(BAD_FACTS))
def test_facts_the_build_cannot_take_are_refused(case: str, tmp_path: Path) -> None:
    changes, rule = BAD_FACTS[case]
    keys = {**GOOD, **changes}
    lines = keys.pop("lines")
    text = "".join(f"{key} = {value}\n" for key, value in keys.items()) + lines
    path = tmp_path / "probe.toml"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(FACTS_READER.FactError, match=re.escape(rule)):
        FACTS_READER.load(path, FACTS_READER.build_facts(REPO_ROOT))


@pytest.mark.parametrize(
    "text", ["plain", 'a "quoted" word', "mossgrove\\pyxll", "tab\there"], ids=repr
)
def test_texts_are_written_as_c_literals_of_themselves(text: str) -> None:
    # C's escapes of these are Python's too.
    assert ast.literal_eval(FACTS_READER.c_string(text)) == text
