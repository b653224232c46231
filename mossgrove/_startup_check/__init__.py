"""The PyXLL host's start-up, run without Excel: ``python -m mossgrove``.

Does what the host does at Excel's start-up: finds the installed
distribution's ``pyxll`` entry points and loads them, calls ``modules()`` and
imports every module it names, calls ``ribbon()``. Then it checks what Excel
would make of the result: the document is ASCII with no byte-order mark,
well-formed, its root is ``customUI`` in one of Office's two customUI
namespaces, and its ``id`` and ``idQ`` values are unique XML names; on
Windows, the built module needs no DLL that Excel's process would not find.
Each step is timed, and the report ends with a verdict line.

What the host does with a failure, which the verdict says: a module whose
import fails is reported and the host goes on with the other modules and the
ribbon, so Excel starts without that module; a document that Office cannot
read is dropped whole, so Excel starts without the ribbon; entry points that
do not load, or a ``modules()`` that fails, leave mossgrove out altogether.

Exit status: 0 when the host starts all of mossgrove; 1 on any failure,
including a failure of the check itself; 2 for bad arguments; 130 when
interrupted.

Standard library only: the host's Python may hold nothing else. Nothing in the
package imports this module; only ``python -m mossgrove`` and the console
script ``mossgrove-check`` do.
"""

from __future__ import annotations

import argparse
import codecs
import importlib
import importlib.metadata
import importlib.util
import json
import locale
import os
import re
import struct
import subprocess
import sys
import time
import tomllib
import traceback
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any
from xml.parsers import expat

DISTRIBUTION = "mossgrove"
ENTRY_POINT_GROUP = "pyxll"
# The host's protocol: it calls the entry points of these names in group pyxll.
HOST_ENTRY_POINTS = ("modules", "ribbon")
# Bumped whenever a field of --json's object changes meaning or goes away.
FORMAT_VERSION = 1
CUSTOM_UI_NAMESPACES = (
    "http://schemas.microsoft.com/office/2006/01/customui",
    "http://schemas.microsoft.com/office/2009/07/customui",
)
# The modules of the import machinery, whose frames a failing import passes through.
IMPORT_MACHINERY = ("importlib", "_frozen_importlib", "_frozen_importlib_external")
# Exit status; 2, for bad arguments, is argparse's own.
EXIT_STARTED, EXIT_FAILED, EXIT_INTERRUPTED = 0, 1, 130
NOT_ASCII = re.compile(rb"[\x80-\xff]")
ASCII_RULE = (
    "the host reads the document in the interpreter's default encoding (the ANSI code page "
    "on Windows), so it must be ASCII: write any other character as an XML character "
    "reference"
)

# XML 1.0's name characters, the colon aside: the customUI schema's ids are of
# type ID, which is an NCName; idQ values are QNames, prefix:name.
NAME_START = (
    "A-Z_a-z\xc0-\xd6\xd8-\xf6\xf8-\u02ff\u0370-\u037d\u037f-\u1fff\u200c\u200d"
    "\u2070-\u218f\u2c00-\u2fef\u3001-\ud7ff\uf900-\ufdcf\ufdf0-\ufffd\U00010000-\U000effff"
)
NCNAME = f"[{NAME_START}][{NAME_START}\\-.0-9\xb7\u0300-\u036f\u203f-\u2040]*"
ID_SYNTAX = {
    "id": (re.compile(NCNAME), "an XML name"),
    "idQ": (re.compile(f"(?:{NCNAME}:)?{NCNAME}"), "a qualified XML name (prefix:name)"),
}


# What a failure costs, gravest first; the verdict names the gravest.
NOT_STARTED = "not started"
NOT_CHECKED = "not checked"
WITHOUT_RIBBON = "without ribbon"
RIBBON_BY_CODE_PAGE = "ribbon by code page"
WITHOUT_MODULE = "without module"


@dataclass
class Failure:
    """One failure: what it costs, a message naming file, place and fix, and the
    traceback of the failing code (none when the check found the fault itself)."""

    step: str
    cost: str
    message: str
    traceback: list[dict[str, Any]] = field(default_factory=list)
    traceback_text: str = ""
    module: str | None = None

    def to_json(self) -> dict[str, Any]:
        return {
            "step": self.step,
            "message": self.message,
            "traceback": self.traceback,
            "module": self.module,
        }


@dataclass
class Ribbon:
    path: str
    size: int
    tabs: list[str]
    groups: list[str]


@dataclass
class Dlls:
    """The built module's DLL imports, checked on Windows only."""

    checked: bool
    module: str | None = None
    imports: list[str] = field(default_factory=list)
    note: str = ""


@dataclass
class Report:
    python: str
    version: str | None = None
    modules: list[dict[str, Any]] = field(default_factory=list)
    ribbon: Ribbon | None = None
    dlls: Dlls | None = None
    timings: list[dict[str, Any]] = field(default_factory=list)
    failures: list[Failure] = field(default_factory=list)

    @property
    def started(self) -> bool:
        return not self.failures

    def slowest_module(self) -> str | None:
        timed = [module for module in self.modules if module["seconds"] is not None]
        return max(timed, key=lambda module: module["seconds"])["name"] if timed else None

    def verdict(self) -> str:
        if not self.failures:
            imported = sum(1 for module in self.modules if module["imported"])
            assert self.ribbon is not None
            return (
                f"{DISTRIBUTION} will start: {imported} of {len(self.modules)} modules imported, "
                f"ribbon document read ({counted(self.ribbon.tabs, 'tab')}, "
                f"{counted(self.ribbon.groups, 'group')})"
            )
        costs = {failure.cost for failure in self.failures}
        messages = "; ".join(failure.message for failure in self.failures)
        if NOT_STARTED in costs:
            return f"{DISTRIBUTION} will not start: {messages}"
        if NOT_CHECKED in costs:
            return f"{DISTRIBUTION} cannot be checked: {messages}"
        missing = [f.module for f in self.failures if f.cost == WITHOUT_MODULE and f.module]
        if WITHOUT_RIBBON in costs:
            missing.append("its ribbon")
        parts = [f"without {join_names(missing)}"] if missing else []
        if RIBBON_BY_CODE_PAGE in costs and WITHOUT_RIBBON not in costs:
            parts.append("with its ribbon misread or missing, depending on the code page")
        return f"{DISTRIBUTION} will start {', '.join(parts)}: {messages}"

    def to_json(self) -> dict[str, Any]:
        return {
            "format_version": FORMAT_VERSION,
            "distribution": DISTRIBUTION,
            "version": self.version,
            "python": self.python,
            "started": self.started,
            "modules": self.modules,
            "slowest_module": self.slowest_module(),
            "ribbon": None if self.ribbon is None else vars(self.ribbon),
            "dlls": None if self.dlls is None else vars(self.dlls),
            "timings": self.timings,
            "failures": [failure.to_json() for failure in self.failures],
            "verdict": self.verdict(),
        }


def counted(items: list[str], noun: str) -> str:
    return f"{len(items)} {noun}{'' if len(items) == 1 else 's'}"


def join_names(names: list[str]) -> str:
    return names[0] if len(names) == 1 else f"{', '.join(names[:-1])} and {names[-1]}"


def milliseconds(seconds: float) -> str:
    return f"{seconds * 1000:.1f} ms"


# Failures of the code the host runs ----------------------------------------


def failing_code_frames(error: BaseException) -> traceback.StackSummary:
    """The traceback's frames of the failing code: the check's own frames and
    the import machinery's are left out, known by their module's name (file
    names differ: the embeddable Windows CPython's standard library is a zip)."""
    kept = []
    entry = error.__traceback__
    while entry is not None:
        module = str(entry.tb_frame.f_globals.get("__name__", ""))
        if module != __name__ and module.partition(".")[0] not in IMPORT_MACHINERY:
            kept.append((entry.tb_frame, entry.tb_lineno))
        entry = entry.tb_next
    return traceback.StackSummary.extract(iter(kept))


def describe_exception(error: BaseException) -> str:
    if isinstance(error, SystemExit):
        return f"SystemExit with exit code {error.code!r}"
    return "".join(traceback.format_exception_only(error)).strip().splitlines()[-1]


def code_failure(step: str, cost: str, error: BaseException, module: str | None = None) -> Failure:
    """A failure raised by the code the host runs, placed at its last frame."""
    frames = failing_code_frames(error)
    place = ""
    if isinstance(error, SyntaxError) and error.filename:
        place = f" at {error.filename}:{error.lineno}:{error.offset}"
    elif frames:
        place = f" at {frames[-1].filename}:{frames[-1].lineno}"
    # Shown when it tells more than the message: the failing code's frames, or
    # the line of a syntax error with its caret.
    text = ""
    if frames:
        text = "Traceback (most recent call last):\n" + "".join(traceback.format_list(frames))
    if frames or isinstance(error, SyntaxError):
        text += "".join(traceback.format_exception_only(error))
    return Failure(
        step,
        cost,
        f"{step} failed{place}: {describe_exception(error)}",
        [
            {"file": frame.filename, "line": frame.lineno, "function": frame.name}
            for frame in frames
        ],
        text,
        module,
    )


def timed_call(step: str, call: Callable[[], Any], report: Report) -> Any:
    """Calls call() and records its time; lets its exception through."""
    start = time.perf_counter()
    try:
        return call()
    finally:
        report.timings.append({"step": step, "seconds": time.perf_counter() - start})


# The ribbon document ----------------------------------------------------------


def default_encoding() -> str:
    """The encoding of open() without one: what the host reads the document in."""
    return locale.getpreferredencoding(False)


def position(data: bytes, offset: int) -> tuple[int, int]:
    """The 1-based line and column (in bytes) of data[offset]."""
    line_start = data.rfind(b"\n", 0, offset) + 1
    return data.count(b"\n", 0, offset) + 1, offset - line_start + 1


def encoding_failures(path: str, data: bytes, cost: str) -> list[Failure]:
    """The byte-order mark and the first non-ASCII byte of the document, if any."""
    failures = []
    start = 0
    if data.startswith(codecs.BOM_UTF8):
        failures.append(
            Failure(
                "the ribbon document",
                cost,
                f"{path}:1:1: the document starts with a UTF-8 byte-order mark (EF BB BF), "
                "which the host reads as text before the XML declaration: save it without a "
                "byte-order mark",
            )
        )
        start = len(codecs.BOM_UTF8)
    match = NOT_ASCII.search(data, start)
    if match is not None:
        found = match.start()
        line, column = position(data, found)
        try:
            end = found + 1
            while end < len(data) and end - found < 4 and 0x80 <= data[end] < 0xC0:
                end += 1
            character = data[found:end].decode("utf-8")
            what = (
                f"the character {character!r} (U+{ord(character):04X}) is not ASCII: write it "
                f"as &#{ord(character)};"
            )
        except UnicodeDecodeError:
            what = f"the byte 0x{data[found]:02x} is not ASCII (nor UTF-8)"
        failures.append(
            Failure("the ribbon document", cost, f"{path}:{line}:{column}: {what}; {ASCII_RULE}")
        )
    return failures


@dataclass
class Element:
    namespace: str
    name: str
    line: int
    column: int
    attributes: dict[str, str]


def read_elements(text: str) -> list[Element]:
    """The document's elements in document order; raises ExpatError."""
    parser = expat.ParserCreate(namespace_separator=" ")
    elements: list[Element] = []

    def start(tag: str, attributes: dict[str, str]) -> None:
        namespace, _, name = tag.rpartition(" ")
        line, column = parser.CurrentLineNumber, parser.CurrentColumnNumber + 1
        elements.append(Element(namespace, name, line, column, attributes))

    parser.StartElementHandler = start
    parser.Parse(text, True)
    return elements


def schema_failures(path: str, elements: list[Element]) -> list[Failure]:
    """The breaks of the customUI schema for which Office drops the whole ribbon
    without a word: a wrong root, ids that repeat or are not XML names."""
    failures = []
    root = elements[0]
    if root.name != "customUI" or root.namespace not in CUSTOM_UI_NAMESPACES:
        failures.append(
            Failure(
                "the ribbon document",
                WITHOUT_RIBBON,
                f"{path}:{root.line}:{root.column}: the root is <{root.name}> in "
                f"{'namespace ' + root.namespace if root.namespace else 'no namespace'}, "
                f"not <customUI> in {' or '.join(CUSTOM_UI_NAMESPACES)}: Office reads no "
                "ribbon from it",
            )
        )
    for attribute, (syntax, kind) in ID_SYNTAX.items():
        first: dict[str, Element] = {}
        for element in elements:
            value = element.attributes.get(attribute)
            if value is None:
                continue
            where = (
                f"{path}:{element.line}:{element.column}: {attribute} {value!r} of <{element.name}>"
            )
            if not syntax.fullmatch(value):
                failures.append(
                    Failure(
                        "the ribbon document",
                        WITHOUT_RIBBON,
                        f"{where} is not {kind}: Office drops the whole ribbon for it",
                    )
                )
            if value in first:
                earlier = first[value]
                failures.append(
                    Failure(
                        "the ribbon document",
                        WITHOUT_RIBBON,
                        f"{where} repeats the {attribute} of <{earlier.name}> on line "
                        f"{earlier.line}: each {attribute} must be unique in the document, or "
                        "Office drops the whole ribbon",
                    )
                )
            else:
                first[value] = element
    return failures


def check_document(path: str, text: str, report: Report) -> None:
    """Checks the document that ribbon() returned, as Excel would read it."""
    data = Path(path).read_bytes()
    report.failures.extend(encoding_failures(path, data, RIBBON_BY_CODE_PAGE))
    if data.startswith(codecs.BOM_UTF8):
        # Reported above: the rest of the document is checked as if it were gone.
        as_text = codecs.BOM_UTF8.decode(default_encoding(), errors="replace")
        text = text.removeprefix(as_text)
    try:
        elements = read_elements(text)
    except expat.ExpatError as error:
        report.failures.append(
            Failure(
                "the ribbon document",
                WITHOUT_RIBBON,
                f"{path}:{error.lineno}:{error.offset + 1}: {expat.ErrorString(error.code)}",
            )
        )
        return
    failures = schema_failures(path, elements)
    report.failures.extend(failures)
    namespace = elements[0].namespace
    report.ribbon = Ribbon(
        path,
        len(text),
        [
            e.attributes.get("id", "?")
            for e in elements
            if (e.namespace, e.name) == (namespace, "tab")
        ],
        [
            e.attributes.get("id", "?")
            for e in elements
            if (e.namespace, e.name) == (namespace, "group")
        ],
    )


def document_path(function: Callable[[], Any]) -> str | None:
    """Where ribbon() reads its document: ribbon/ribbon.xml beside its module's file."""
    module = sys.modules.get(getattr(function, "__module__", "") or "")
    module_file = getattr(module, "__file__", None)
    if not isinstance(module_file, str):
        return None
    return os.path.join(os.path.dirname(module_file), "ribbon", "ribbon.xml")


def undecodable_document(function: Callable[[], Any], error: UnicodeDecodeError) -> list[Failure]:
    """ribbon() could not decode its document: the bytes say where and why."""
    path = document_path(function)
    if path is not None and os.path.isfile(path):
        found = encoding_failures(path, Path(path).read_bytes(), WITHOUT_RIBBON)
        for failure in found:
            failure.message = f"ribbon() failed: {failure.message}"
        if found:
            return found
    return [code_failure("ribbon()", WITHOUT_RIBBON, error)]


# The built module's DLLs (Windows) ---------------------------------------------


def pe_imports(data: bytes) -> list[str]:
    """The DLL names of a PE file's import table, then of its delay-load table."""
    try:
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        (header,) = struct.unpack_from("<I", data, 0x3C)
        if data[header : header + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (section_count,) = struct.unpack_from("<H", data, header + 6)
        (optional_size,) = struct.unpack_from("<H", data, header + 20)
        optional = header + 24
        (magic,) = struct.unpack_from("<H", data, optional)
        directories = optional + {0x10B: 96, 0x20B: 112}.get(magic, 0)
        if directories == optional:
            raise ValueError(f"unknown optional header 0x{magic:x}")
        (directory_count,) = struct.unpack_from("<I", data, directories - 4)
        sections = [
            struct.unpack_from("<IIII", data, optional + optional_size + 40 * index + 8)
            for index in range(section_count)
        ]

        def offset(rva: int) -> int:
            for virtual_size, address, raw_size, raw_offset in sections:
                if address <= rva < address + max(virtual_size, raw_size):
                    return raw_offset + rva - address
            raise ValueError(f"address 0x{rva:x} is in no section")

        names = []
        # (directory, descriptor size, offset of the DLL name's address in it)
        for directory, size, name_field in ((1, 20, 12), (13, 32, 4)):
            if directory >= directory_count:
                continue
            (table,) = struct.unpack_from("<I", data, directories + 8 * directory)
            at = offset(table) if table else len(data)
            while table:
                descriptor = data[at : at + size]
                if len(descriptor) < size:
                    raise ValueError("the import table runs past the end of the file")
                if descriptor == bytes(size):
                    break
                (name,) = struct.unpack_from("<I", descriptor, name_field)
                start = offset(name)
                names.append(data[start : data.index(b"\0", start)].decode("ascii"))
                at += size
        return names
    except (struct.error, ValueError, UnicodeDecodeError) as error:
        raise ValueError(f"not a PE file with a readable import table: {error}") from None


def interpreter_dll() -> Path | None:
    debug = "_d" if hasattr(sys, "gettotalrefcount") else ""
    name = f"python{sys.version_info.major}{sys.version_info.minor}{debug}.dll"
    for folder in (Path(sys.base_prefix), Path(sys.executable).parent):
        if (folder / name).is_file():
            return folder / name
    return None


def system_folder() -> Path:
    return Path(os.environ.get("SYSTEMROOT", r"C:\Windows")) / "System32"


def is_system_dll(name: str, system: Path) -> bool:
    """API sets are the system's by name; any other DLL by its place in System32.

    msvcrt.dll, which MinGW's builds import as their C runtime, is one: Windows
    ships it in System32 for every process.
    """
    return name.lower().startswith(("api-ms-win-", "ext-ms-win-")) or (system / name).is_file()


def foreign_dlls(module: Path, imports: list[str], interpreter: Path | None) -> list[str]:
    """The imported DLLs that Excel's process may not find.

    Excel finds what the interpreter's DLL loads (the C runtime and the system
    DLLs it imports, already in the process), python3.dll (the interpreter
    loads it before any extension), the system's DLLs and DLLs beside the
    .pyd (the interpreter loads an extension with its folder searched); not
    the DLLs beside python.exe, which python.exe alone finds.
    """
    loaded = {"python3.dll"}
    if interpreter is not None:
        loaded |= {
            interpreter.name.lower(),
            *(n.lower() for n in pe_imports(interpreter.read_bytes())),
        }
    system = system_folder()
    return [
        name
        for name in imports
        if name.lower() not in loaded
        and not is_system_dll(name, system)
        and not (module.parent / name).is_file()
    ]


def built_module_file(function: Callable[[], Any]) -> Path | None:
    name = getattr(function, "__module__", None)
    module = sys.modules.get(name or "")
    origin = getattr(module, "__file__", None)
    if origin is None and name:
        spec = importlib.util.find_spec(name)
        origin = spec.origin if spec is not None else None
    return Path(origin) if isinstance(origin, str) else None


def check_dlls(module: Path | None, report: Report) -> None:
    if sys.platform != "win32":
        report.dlls = Dlls(
            False,
            note="not checked: Excel loads the Windows wheel's .pyd, whose DLLs are checked on "
            "Windows",
        )
        return
    if module is None or module.suffix.lower() != ".pyd":
        report.dlls = Dlls(False, None if module is None else str(module), note="no .pyd found")
        return
    try:
        imports = pe_imports(module.read_bytes())
    except ValueError as error:
        report.dlls = Dlls(False, str(module), note=str(error))
        report.failures.append(
            Failure("the built module's DLLs", NOT_STARTED, f"{module}: {error}: reinstall it")
        )
        return
    interpreter = interpreter_dll()
    report.dlls = Dlls(True, str(module), imports)
    for name in foreign_dlls(module, imports, interpreter):
        here = [
            str(Path(folder) / name)
            for folder in (os.path.dirname(sys.executable), *os.get_exec_path())
            if folder and (Path(folder) / name).is_file()
        ]
        found = (
            f" (this python finds it at {here[0]}; Excel's process does not look there)"
            if here
            else ""
        )
        interpreter_name = interpreter.name if interpreter is not None else "the interpreter's DLL"
        report.failures.append(
            Failure(
                "the built module's DLLs",
                NOT_STARTED,
                f"{module}: needs {name}, which is neither {interpreter_name}, nor the C runtime "
                f"that {interpreter_name} loads, nor a system DLL{found}: link it in statically "
                "or ship it beside the .pyd",
            )
        )


# The host's start-up -----------------------------------------------------------


def load_entry_points(
    distribution: importlib.metadata.Distribution, report: Report
) -> dict[str, Callable[[], Any]] | None:
    """The host's entry points, loaded, by name; None with the failure reported."""
    found = {ep.name: ep for ep in distribution.entry_points if ep.group == ENTRY_POINT_GROUP}
    missing = [name for name in HOST_ENTRY_POINTS if name not in found]
    if missing:
        report.failures.append(
            Failure(
                "loading the pyxll entry points",
                NOT_STARTED,
                f"{DISTRIBUTION} {distribution.version} declares no {ENTRY_POINT_GROUP} entry "
                f"point {' or '.join(missing)} (in {metadata_place(distribution)}): install a "
                f"sound build: {install_hint(distribution)}",
            )
        )
        return None
    loaded = {}
    for name in HOST_ENTRY_POINTS:
        step = f"loading the entry point {name} = {found[name].value}"
        try:
            loaded[name] = timed_call(step, found[name].load, report)
        except KeyboardInterrupt:
            raise
        except BaseException as error:
            report.failures.append(code_failure(step, NOT_STARTED, error))
            return None
    return loaded


def metadata_place(distribution: importlib.metadata.Distribution) -> str:
    path = getattr(distribution, "_path", None)  # PathDistribution's folder
    return str(Path(path) / "entry_points.txt") if path is not None else "its metadata"


def import_startup_modules(names: list[str], report: Report) -> None:
    """Imports each named module as the host does: a failure is reported and the
    host goes on with the next module and the ribbon."""
    for name in names:
        start = time.perf_counter()
        try:
            importlib.import_module(name)
        except KeyboardInterrupt:
            raise
        except BaseException as error:
            failure = code_failure(f"import of {name}", WITHOUT_MODULE, error, name)
            report.failures.append(failure)
            imported = False
        else:
            imported = True
        seconds = time.perf_counter() - start
        report.modules.append({"name": name, "imported": imported, "seconds": seconds})
        report.timings.append({"step": f"import {name}", "seconds": seconds})


def run_check(distribution: importlib.metadata.Distribution) -> Report:
    report = Report(python=sys.executable, version=distribution.version)
    entry_points = load_entry_points(distribution, report)
    modules_entry = entry_points["modules"] if entry_points else None
    ribbon_entry = entry_points["ribbon"] if entry_points else None
    if entry_points is None:
        check_dlls(distribution_module_file(distribution), report)
        return report
    check_dlls(built_module_file(ribbon_entry), report)
    try:
        names = timed_call("modules()", modules_entry, report)
    except KeyboardInterrupt:
        raise
    except BaseException as error:
        report.failures.append(code_failure("modules()", NOT_STARTED, error))
        return report
    if not isinstance(names, list | tuple) or not all(isinstance(name, str) for name in names):
        report.failures.append(
            Failure(
                "modules()",
                NOT_STARTED,
                f"modules() returned {names!r}, not a list of module names",
            )
        )
        return report
    import_startup_modules(names, report)
    try:
        result = timed_call("ribbon()", ribbon_entry, report)
    except KeyboardInterrupt:
        raise
    except UnicodeDecodeError as error:
        report.failures.extend(undecodable_document(ribbon_entry, error))
        return report
    except BaseException as error:
        report.failures.append(code_failure("ribbon()", WITHOUT_RIBBON, error))
        return report
    if not (
        isinstance(result, tuple) and len(result) == 2 and all(isinstance(x, str) for x in result)
    ):
        report.failures.append(
            Failure("ribbon()", WITHOUT_RIBBON, f"ribbon() returned {result!r}, not (path, text)")
        )
        return report
    check_document(result[0], result[1], report)
    return report


def distribution_module_file(distribution: importlib.metadata.Distribution) -> Path | None:
    """The built module that the distribution installed, found without importing it."""
    for record in distribution.files or ():
        if record.parent.as_posix() == DISTRIBUTION and record.suffix in (".pyd", ".so"):
            return Path(str(distribution.locate_file(record)))
    return None


# Where it runs: the install hint, a shadowing checkout -------------------------


def package_dir() -> Path:
    """The folder of the mossgrove package that holds this check."""
    return Path(__file__).resolve().parent.parent


def requires_python(distribution: importlib.metadata.Distribution | None) -> tuple[str | None, str]:
    """The distribution's Requires-Python and where it was read; the checkout's
    pyproject.toml when the distribution is not installed."""
    if distribution is not None:
        return distribution.metadata.get("Requires-Python"), "its metadata"
    pyproject = package_dir().parent / "pyproject.toml"
    if pyproject.is_file():
        project = tomllib.loads(pyproject.read_text(encoding="utf-8")).get("project", {})
        return project.get("requires-python"), str(pyproject)
    return None, ""


def version_tuple(text: str) -> tuple[int, ...]:
    return tuple(int(part) for part in text.split("."))


def satisfies(version: tuple[int, ...], specifier: str) -> bool | None:
    """Whether version meets a Requires-Python such as ">=3.11,<3.12"; None when
    a clause is beyond these operators."""
    for clause in filter(None, (c.strip() for c in specifier.split(","))):
        match = re.fullmatch(r"(~=|==|!=|<=|>=|<|>)\s*(\d+(?:\.\d+)*)(\.\*)?", clause)
        if match is None:
            return None
        operator, text, wildcard = match.groups()
        release = wanted = version_tuple(text)
        if wildcard:
            have = version[: len(wanted)]
        else:  # 3.11 is 3.11.0: the shorter release is padded with zeros
            width = max(len(version), len(wanted))
            have = version + (0,) * (width - len(version))
            wanted += (0,) * (width - len(wanted))
        if operator == "~=":
            ok = have >= wanted and version[: len(release) - 1] == release[:-1]
        elif operator in ("==", "!="):
            ok = (have == wanted) == (operator == "==")
        else:
            ok = {
                "<": have < wanted,
                "<=": have <= wanted,
                ">": have > wanted,
                ">=": have >= wanted,
            }[operator]
        if not ok:
            return False
    return True


def install_hint(distribution: importlib.metadata.Distribution | None) -> str:
    """The command that installs mossgrove into this interpreter, or why it cannot."""
    checkout = package_dir().parent
    target = checkout if (checkout / "pyproject.toml").is_file() else Path("<the mossgrove wheel>")
    command = f'"{sys.executable}" -m pip install "{target}"'
    specifier, source = requires_python(distribution)
    running = ".".join(map(str, sys.version_info[:3]))
    if specifier and satisfies(sys.version_info[:3], specifier) is False:
        return (
            f"it cannot be installed here: {DISTRIBUTION} requires Python {specifier} "
            f"(from {source}) and this is Python {running}: install it with the pip of a Python "
            f'that it admits: <python> -m pip install "{target}"'
        )
    return command


def installed_package_dir(distribution: importlib.metadata.Distribution) -> Path | None:
    """Where the distribution installed the package, if it records the files there.

    An editable install records none: its package is the checkout itself.
    """
    for record in distribution.files or ():
        if record.as_posix() == f"{DISTRIBUTION}/__init__.py":
            return Path(str(distribution.locate_file(record))).resolve().parent
    return None


def shadowed_by(distribution: importlib.metadata.Distribution) -> Path | None:
    """The installed package dir when another folder named mossgrove was imported instead.

    ``python -m mossgrove`` run in a checkout's root puts the checkout first
    on sys.path, and its mossgrove/ holds no built module.
    """
    installed = installed_package_dir(distribution)
    if installed is None or installed == package_dir():
        return None
    return installed


# The command line -----------------------------------------------------------------


def program_name() -> str:
    """The name the check was invoked by: the console script's, or python -m mossgrove."""
    name = os.path.basename(sys.argv[0] if sys.argv else "")
    name = name[:-4] if name.lower().endswith(".exe") else name
    if not name or name == "-c" or name.endswith(".py"):
        return f"python -m {DISTRIBUTION}"
    return name


def installed_version() -> str:
    try:
        return importlib.metadata.version(DISTRIBUTION) or "(version unknown)"
    except importlib.metadata.PackageNotFoundError:
        return f"(not installed in this interpreter, {sys.executable})"
    except Exception as error:
        return f"(version unreadable: {describe_exception(error)})"


EPILOG = """\
exit status:
  0    the host will start all of mossgrove
  1    it will not, or will start without a module or without its ribbon, or
       the check itself failed; the last line says which
  2    the arguments were wrong
  130  interrupted (Ctrl-C)
"""


def parse_arguments(argv: Sequence[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog=program_name(),
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=(
            "Runs the PyXLL host's start-up against the mossgrove installed in this\n"
            "interpreter, without Excel: loads the distribution's pyxll entry points, calls\n"
            "modules() and imports every module it names, calls ribbon(), then checks the\n"
            "document as Office reads it (ASCII, no byte-order mark, well-formed, a customUI\n"
            "root, unique ids that are XML names) and, on Windows, that the built module\n"
            "needs no DLL that Excel's process would not find. Reports each step with its\n"
            "time and ends with a verdict line."
        ),
        epilog=EPILOG,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {installed_version()}")
    output = parser.add_mutually_exclusive_group()
    output.add_argument("--quiet", action="store_true", help="print only the verdict line")
    output.add_argument(
        "--json", action="store_true", help="print the report as one JSON object on standard output"
    )
    return parser.parse_args(argv)


def print_report(report: Report) -> None:
    if report.version is None:
        return  # the failure came before the distribution was read: the verdict says it all
    print(
        f"{DISTRIBUTION} {report.version} start-up, as the PyXLL host runs it "
        f"(python: {report.python})"
    )
    for timing in report.timings:
        if timing["step"].startswith("loading the entry point"):
            print(f"{timing['step']}: {milliseconds(timing['seconds'])}")
    times = {timing["step"]: milliseconds(timing["seconds"]) for timing in report.timings}
    if report.modules:
        print(f"modules() named {len(report.modules)} modules in {times['modules()']}:")
        for module in report.modules:
            status = "imported" if module["imported"] else "FAILED"
            print(f"  {module['name']:<22} {status:<9} {milliseconds(module['seconds']):>10}")
        slowest = report.slowest_module()
        seconds = max(module["seconds"] for module in report.modules)
        total = sum(module["seconds"] for module in report.modules)
        print(
            f"  slowest import: {slowest}, {milliseconds(seconds)} of {milliseconds(total)} for all"
        )
    if "ribbon()" in times:
        print(f"ribbon() in {times['ribbon()']}" + (":" if report.ribbon else ": FAILED"))
    if report.ribbon is not None:
        print(f"  path   {report.ribbon.path}")
        print(f"  size   {report.ribbon.size} characters")
        print(f"  tabs   {', '.join(report.ribbon.tabs)}")
        print(f"  groups {', '.join(report.ribbon.groups)}")
    if report.dlls is not None:
        if report.dlls.checked:
            print(f"DLLs the built module imports: {', '.join(report.dlls.imports)}")
        else:
            print(f"DLLs: {report.dlls.note}")
    sys.stdout.flush()
    for failure in report.failures:
        if failure.traceback_text:
            print(f"\n{failure.step} failed:\n{failure.traceback_text}", end="", file=sys.stderr)
    sys.stderr.flush()


def check(arguments: argparse.Namespace, argv: list[str]) -> int:
    try:
        distribution = importlib.metadata.distribution(DISTRIBUTION)
    except importlib.metadata.PackageNotFoundError:
        report = Report(python=sys.executable)
        hint = install_hint(None)
        report.failures.append(
            Failure(
                "",
                NOT_STARTED,
                f"the distribution {DISTRIBUTION} is not installed in this interpreter "
                f"({sys.executable}, Python {sys.version.split()[0]}); "
                f"{hint if hint.startswith('it cannot') else 'install it with: ' + hint}",
            )
        )
        return finish(report, arguments)

    installed = shadowed_by(distribution)
    if installed is not None:
        if sys.flags.safe_path:
            # Already away from the working directory: the folder comes from
            # PYTHONPATH or the like, and running again would meet it again.
            report = Report(python=sys.executable)
            report.failures.append(
                Failure(
                    "",
                    NOT_STARTED,
                    f"{package_dir()} shadows the installed {DISTRIBUTION} at {installed}: "
                    f"take it off sys.path (PYTHONPATH)",
                )
            )
            return finish(report, arguments)
        if not arguments.quiet:
            print(
                f"note: {package_dir()} shadows the installed {DISTRIBUTION} at {installed}; "
                f"checking the installed one, as python -P -m {DISTRIBUTION} and "
                f"{DISTRIBUTION}-check do",
                file=sys.stderr,
                flush=True,
            )
        command = [sys.executable, "-P", "-m", DISTRIBUTION, *argv]
        return subprocess.run(command, check=False).returncode

    return finish(run_check(distribution), arguments)


def check_failed(error: BaseException, arguments: argparse.Namespace) -> int:
    """The check itself failed: the verdict says where, and the exit status is 1."""
    frames = traceback.extract_tb(error.__traceback__)
    own = [frame for frame in frames if frame.filename == __file__] or frames
    place = f" (in {own[-1].name}, {own[-1].filename}:{own[-1].lineno})" if own else ""
    report = Report(python=sys.executable)
    report.failures.append(
        Failure(
            "the start-up check",
            NOT_CHECKED,
            f"the start-up check itself failed{place}: {describe_exception(error)}",
        )
    )
    return finish(report, arguments)


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the check; the console script mossgrove-check calls this."""
    argv = list(sys.argv[1:] if argv is None else argv)
    # What a failure before the arguments are parsed reports by.
    arguments = argparse.Namespace(json="--json" in argv, quiet="--quiet" in argv)
    try:
        arguments = parse_arguments(argv)
        for stream in (sys.stdout, sys.stderr):
            # A path the console's code page cannot show must not fail the report.
            if hasattr(stream, "reconfigure"):
                stream.reconfigure(errors="backslashreplace")
        return check(arguments, argv)
    except SystemExit:
        raise  # argparse's, after --help, --version or bad arguments
    except KeyboardInterrupt:
        print(f"{program_name()}: interrupted", file=sys.stderr, flush=True)
        return EXIT_INTERRUPTED
    except BaseException as error:
        return check_failed(error, arguments)


def finish(report: Report, arguments: argparse.Namespace) -> int:
    if arguments.json:
        print(json.dumps(report.to_json()))
    elif arguments.quiet:
        print(report.verdict())
    else:
        print_report(report)
        print(report.verdict())
    return EXIT_STARTED if report.started else EXIT_FAILED
