"""The facts of the functions that the host calls, read from their data files.

Each function has one file of facts, src/entry_points/NAME.toml, beside its
body, NAME.cpp. The build runs this file to write the C++ that the body
includes (NAME_facts.hpp: the enums of its strings, builtins, constants and
cache sites, its source lines, its EntryPointFacts and its record) and the
list of entry points in pyproject.toml's order; the tests import it and read
the same facts (tests/harness/facts.py). A text may come from the build
instead of being written in the file: `build = "package_version"` takes
pyproject.toml's version.

    python cmake/entry_point_facts.py SOURCE_ROOT OUTPUT_FOLDER
"""

from __future__ import annotations

import sys
import tomllib
from dataclasses import dataclass
from pathlib import Path

# Words that C++17 reserves, and count, which ends every enum of the facts:
# an index or a line's name cannot be one.
_RESERVED = frozenset(
    [
        "alignas",
        "alignof",
        "and",
        "and_eq",
        "asm",
        "auto",
        "bitand",
        "bitor",
        "bool",
        "break",
        "case",
        "catch",
        "char",
        "char16_t",
        "char32_t",
        "class",
        "compl",
        "const",
        "constexpr",
        "const_cast",
        "continue",
        "decltype",
        "default",
        "delete",
        "do",
        "double",
        "dynamic_cast",
        "else",
        "enum",
        "explicit",
        "export",
        "extern",
        "false",
        "float",
        "for",
        "friend",
        "goto",
        "if",
        "inline",
        "int",
        "long",
        "mutable",
        "namespace",
        "new",
        "noexcept",
        "not",
        "not_eq",
        "nullptr",
        "operator",
        "or",
        "or_eq",
        "private",
        "protected",
        "public",
        "register",
        "reinterpret_cast",
        "return",
        "short",
        "signed",
        "sizeof",
        "static",
        "static_assert",
        "static_cast",
        "struct",
        "switch",
        "template",
        "this",
        "thread_local",
        "throw",
        "true",
        "try",
        "typedef",
        "typeid",
        "typename",
        "union",
        "unsigned",
        "using",
        "virtual",
        "void",
        "volatile",
        "wchar_t",
        "while",
        "xor",
        "xor_eq",
        "count",
    ]
)


class FactError(Exception):
    """A file of facts that the build cannot make into C++."""


@dataclass(frozen=True)
class StringFact:
    index: str  # its enumerator in strings::Index
    text: str
    interned: bool
    # Whether the function hands it back in its result, in the order of the list.
    returned: bool = False


@dataclass(frozen=True)
class EntryPointFacts:
    name: str
    doc: str
    # Its source lines by statement; "def" is its first line.
    lines: dict[str, int]
    local_names: tuple[str, ...]
    # Its whole list: its name, its local names, then the rows of its file.
    strings: tuple[StringFact, ...]
    builtins: tuple[str, ...]  # indices of strings, each a builtin captured at import
    constants: tuple[str, ...]
    sites: tuple[str, ...]

    @property
    def first_line(self) -> int:
        return self.lines["def"]

    @property
    def returned_texts(self) -> tuple[str, ...]:
        return tuple(fact.text for fact in self.strings if fact.returned)


def build_facts(root: Path) -> dict[str, str]:
    """The texts that the build supplies, by name."""
    with open(root / "pyproject.toml", "rb") as file:
        project = tomllib.load(file)["project"]
    return {"package_version": project["version"]}


def entry_point_names(root: Path) -> tuple[str, ...]:
    """pyproject.toml's [project.entry-points.pyxll] keys, in its order: where the host looks."""
    with open(root / "pyproject.toml", "rb") as file:
        return tuple(tomllib.load(file)["project"]["entry-points"]["pyxll"])


def _identifier(value: object, what: str) -> str:
    if not isinstance(value, str) or not value.isidentifier() or not value.isascii():
        raise FactError(f"{what}: {value!r} is not an identifier")
    if value in _RESERVED:
        raise FactError(f"{what}: {value!r} is reserved")
    return value


def _names(table: dict[str, object], key: str, what: str) -> tuple[str, ...]:
    values = table.get(key, [])
    if not isinstance(values, list):
        raise FactError(f"{what}: {key} is not a list")
    return tuple(_identifier(value, f"{what} {key}") for value in values)


def _string_row(row: object, supplied: dict[str, str], what: str) -> StringFact:
    if not isinstance(row, dict) or set(row) - {"index", "text", "build", "interned", "returned"}:
        raise FactError(f"{what}: a row is index, text or build, interned and returned: {row!r}")
    if ("text" in row) == ("build" in row):
        raise FactError(f"{what}: the row {row!r} has a text or a build fact, not both")
    text = row["text"] if "text" in row else supplied[row["build"]]
    if not isinstance(text, str) or not text.isascii():
        raise FactError(f"{what}: the text of {row!r} is not ASCII")
    interned, returned = row.get("interned"), row.get("returned", False)
    if not isinstance(interned, bool) or not isinstance(returned, bool):
        raise FactError(f"{what}: the row {row!r} says whether it is interned, as true or false")
    return StringFact(_identifier(row.get("index"), f"{what} index"), text, interned, returned)


def load(path: Path, supplied: dict[str, str]) -> EntryPointFacts:
    """The facts of one file, checked against the rules the exec step keeps."""
    what = path.name
    with open(path, "rb") as file:
        table = tomllib.load(file)
    name = _identifier(path.stem, "the file's name")
    doc = table.get("doc")
    if not isinstance(doc, str) or not doc.isascii():
        raise FactError(f"{what}: doc is an ASCII text")
    lines = table.get("lines", {})
    if not isinstance(lines, dict) or not all(
        isinstance(line, int) and line > 0 for line in lines.values()
    ):
        raise FactError(f"{what}: lines are positive numbers")
    for key in lines:
        _identifier(key, f"{what} lines")
    if "def" not in lines:
        raise FactError(f"{what}: lines has its def, the first line")
    local_names = _names(table, "local_names", what)
    strings = (
        StringFact("name", name, True),
        *(StringFact(local, local, True) for local in local_names),
        *(_string_row(row, supplied, what) for row in table.get("strings", [])),
    )
    indices = [fact.index for fact in strings]
    for index in indices:
        if indices.count(index) > 1:
            raise FactError(f"{what}: two strings are indexed {index}")
    builtins = _names(table, "builtins", what)
    if any(builtin not in indices for builtin in builtins):
        raise FactError(f"{what}: every builtin it captures is one of its strings")
    returned = [position for position, fact in enumerate(strings) if fact.returned]
    if returned and returned != list(range(returned[0], returned[-1] + 1)):
        raise FactError(f"{what}: the strings it returns stand together, in their order")
    known = {"doc", "lines", "local_names", "strings", "builtins", "constants", "sites"}
    if set(table) - known:
        raise FactError(f"{what}: unknown keys {sorted(set(table) - known)}")
    return EntryPointFacts(
        name,
        doc,
        dict(lines),
        local_names,
        strings,
        builtins,
        _names(table, "constants", what),
        _names(table, "sites", what),
    )


def load_all(root: Path) -> dict[str, EntryPointFacts]:
    """Every function's facts, in pyproject.toml's order; each listed function has its files."""
    folder = root / "src" / "entry_points"
    names = entry_point_names(root)
    if not names:
        raise FactError("pyproject.toml declares no [project.entry-points.pyxll] function")
    found = {path.stem for path in folder.glob("*.toml")}
    bodies = {path.stem for path in folder.glob("*.cpp")}
    if found != set(names) or bodies != set(names):
        raise FactError(
            f"pyproject.toml's functions {sorted(names)}, facts of {sorted(found)},"
            f" bodies of {sorted(bodies)}: each function has its NAME.toml and NAME.cpp"
        )
    supplied = build_facts(root)
    return {name: load(folder / f"{name}.toml", supplied) for name in names}


def c_string(text: str) -> str:
    """text as a C string literal."""
    escaped = []
    for character in text:
        if character in '"\\':
            escaped.append("\\" + character)
        elif " " <= character <= "~":
            escaped.append(character)
        else:
            escaped.append(f"\\{ord(character):03o}")
    return '"' + "".join(escaped) + '"'


def _enum(namespace: str, indices: tuple[str, ...]) -> str:
    enumerators = "".join(f"    {index},\n" for index in indices)
    return (
        f"namespace {namespace} {{\nenum Index : int {{\n{enumerators}    count,\n}};\n"
        f"}}  // namespace {namespace}\n"
    )


def facts_header(facts: EntryPointFacts) -> str:
    """The C++ of one function's facts, which its body includes."""
    name = facts.name
    hook = f"make_{name}_constants" if facts.constants else "nullptr"
    lines = "".join(
        f"constexpr std::int32_t {statement} = {line};\n" for statement, line in facts.lines.items()
    )
    strings = "".join(
        f"        StringFact{{{c_string(fact.text)}, {'true' if fact.interned else 'false'}}},\n"
        for fact in facts.strings
    )
    builtins = (
        "{{" + ", ".join(f"strings::{builtin}" for builtin in facts.builtins) + "}}"
        if facts.builtins
        else "{}"
    )
    hook_declaration = f"int {hook}();\n" if facts.constants else ""
    returned = [fact.index for fact in facts.strings if fact.returned]
    returned_block = (
        "// The strings it hands back, in their order: returned::count of them from\n"
        f"// returned::first.\nnamespace returned {{\n\nconstexpr int first = strings::{returned[0]};\n"
        f"constexpr int count = {len(returned)};\n\n}}  // namespace returned\n\n"
        if returned
        else ""
    )
    return f"""\
// Written by the build from src/entry_points/{name}.toml (cmake/entry_point_facts.py),
// for {name}.cpp alone: edit the facts there.
#pragma once

#include <cstdint>

#include "module/entry_point.hpp"

namespace {{

PyObject* {name}(PyObject* self, PyObject* unused);
{hook_declaration}
{_enum("strings", tuple(fact.index for fact in facts.strings))}
{_enum("builtins", facts.builtins)}
{_enum("constants", facts.constants)}
{_enum("sites", facts.sites)}
{returned_block}namespace source_line {{

{lines}
}}  // namespace source_line

constexpr EntryPointFacts<strings::count, builtins::count> {name}_facts = {{
    {name},
    {c_string(facts.doc)},
    source_line::def,
    {len(facts.local_names)},
    {{{{
{strings}    }}}},
    {builtins},
    {hook},
}};

EntryPointRecord<&{name}_facts, constants::count, sites::count> {name}_record;

}}  // namespace

// NOLINTNEXTLINE(misc-use-internal-linkage): the build's list of entry points names it.
EntryPoint {name}_entry_point = entry_point_of({name}_record);
"""


def entry_point_list(names: tuple[str, ...]) -> str:
    """The list that the module body binds the functions from, in pyproject.toml's order."""
    declarations = "".join(f"extern EntryPoint {name}_entry_point;\n" for name in names)
    items = ", ".join(f"&{name}_entry_point" for name in names)
    return f"""\
// Written by the build from pyproject.toml's [project.entry-points.pyxll]
// (cmake/entry_point_facts.py).
#include "entry_points/entry_points.hpp"

{declarations}
namespace {{

EntryPoint* const listed[] = {{{items}}};

}}  // namespace

const EntryPointList entry_points = {{listed, static_cast<int>(sizeof(listed) / sizeof(listed[0]))}};
"""


def _write_if_changed(path: Path, text: str) -> None:
    # An unchanged file keeps its time, so that nothing that includes it is rebuilt.
    if not path.exists() or path.read_text(encoding="utf-8") != text:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8", newline="\n")


def main(arguments: list[str]) -> int:
    root, output = (Path(argument) for argument in arguments)
    try:
        all_facts = load_all(root)
    except FactError as error:
        print(f"entry_point_facts.py: {error}", file=sys.stderr)
        return 1
    for facts in all_facts.values():
        _write_if_changed(output / "entry_points" / f"{facts.name}_facts.hpp", facts_header(facts))
    _write_if_changed(output / "entry_point_list.cpp", entry_point_list(tuple(all_facts)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
