"""The ribbon document that ribbon() returned, checked as Excel reads it: ASCII
with no byte-order mark, well-formed, a customUI root in one of Office's two
namespaces, ids and idQs that are unique XML names."""

from __future__ import annotations

import codecs
import locale
import re
from dataclasses import dataclass
from pathlib import Path
from xml.parsers import expat

from .report import Cost, Finding, Ribbon

CUSTOM_UI_NAMESPACES = (
    "http://schemas.microsoft.com/office/2006/01/customui",
    "http://schemas.microsoft.com/office/2009/07/customui",
)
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


def default_encoding() -> str:
    """The encoding of open() without one: what the host reads the document in."""
    return locale.getpreferredencoding(False)


def position(data: bytes, offset: int) -> tuple[int, int]:
    """The 1-based line and column (in bytes) of data[offset]."""
    line_start = data.rfind(b"\n", 0, offset) + 1
    return data.count(b"\n", 0, offset) + 1, offset - line_start + 1


def encoding_failures(path: str, data: bytes, cost: Cost) -> list[Finding]:
    """The byte-order mark and the first non-ASCII byte of the document, if any."""
    failures = []
    start = 0
    if data.startswith(codecs.BOM_UTF8):
        failures.append(
            Finding(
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
            Finding("the ribbon document", cost, f"{path}:{line}:{column}: {what}; {ASCII_RULE}")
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


def schema_failures(path: str, elements: list[Element]) -> list[Finding]:
    """The breaks of the customUI schema for which Office drops the whole ribbon
    without a word: a wrong root, ids that repeat or are not XML names."""
    failures = []
    root = elements[0]
    if root.name != "customUI" or root.namespace not in CUSTOM_UI_NAMESPACES:
        failures.append(
            Finding(
                "the ribbon document",
                Cost.WITHOUT_RIBBON,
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
                    Finding(
                        "the ribbon document",
                        Cost.WITHOUT_RIBBON,
                        f"{where} is not {kind}: Office drops the whole ribbon for it",
                    )
                )
            if value in first:
                earlier = first[value]
                failures.append(
                    Finding(
                        "the ribbon document",
                        Cost.WITHOUT_RIBBON,
                        f"{where} repeats the {attribute} of <{earlier.name}> on line "
                        f"{earlier.line}: each {attribute} must be unique in the document, or "
                        "Office drops the whole ribbon",
                    )
                )
            else:
                first[value] = element
    return failures


@dataclass
class Document:
    """What the check made of the document: its findings, and the ribbon it
    describes when it could be read at all."""

    findings: list[Finding]
    ribbon: Ribbon | None


def check_document(path: str, text: str) -> Document:
    """Checks the document that ribbon() returned, as Excel would read it."""
    data = Path(path).read_bytes()
    findings = encoding_failures(path, data, Cost.RIBBON_BY_CODE_PAGE)
    if data.startswith(codecs.BOM_UTF8):
        # Reported above: the rest of the document is checked as if it were gone.
        as_text = codecs.BOM_UTF8.decode(default_encoding(), errors="replace")
        text = text.removeprefix(as_text)
    try:
        elements = read_elements(text)
    except expat.ExpatError as error:
        findings.append(
            Finding(
                "the ribbon document",
                Cost.WITHOUT_RIBBON,
                f"{path}:{error.lineno}:{error.offset + 1}: {expat.ErrorString(error.code)}",
            )
        )
        return Document(findings, None)
    findings.extend(schema_failures(path, elements))
    namespace = elements[0].namespace
    ribbon = Ribbon(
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
    return Document(findings, ribbon)
