"""The ribbon document, read as the PyXLL host and Office read it.

The host parses the document and refuses it when its root is not named
exactly ``customUI``, when ``customUI`` holds more than one ``ribbon`` or the
ribbon more than one ``tabs``, or when an ``id`` repeats. Office then reads it
against its customUI schema (customui_schema) and drops the whole ribbon,
without a word, at the first break: an element where none may stand, a
missing or unknown attribute, a value outside its type. Both are reported
here, each fault once, with its place and its fix; and the bytes, which the
host reads in the interpreter's default encoding. check_document and
undecodable_document give the report its findings.

The reading never expands an entity nor opens anything a document names: a
document type declaration is refused where it starts.
"""

from __future__ import annotations

import codecs
import functools
import locale
import re
import unicodedata
from dataclasses import dataclass, field
from pathlib import Path
from xml.parsers import expat

from .customui_schema import EXCLUSIVE, NAMESPACE_2009, NAMESPACES, SCHEMAS, Form, Run, Value
from .report import Cost, Finding, Ribbon

NOT_ASCII = re.compile(rb"[\x80-\xff]")
ASCII_RULE = (
    "the host reads the document in the interpreter's default encoding (the ANSI code page "
    "on Windows), so it must be ASCII: write any other character as an XML character "
    "reference"
)

# XML 1.0's name characters, the colon aside: ids are NCNames, idQ values QNames.
NAME_START = (
    "A-Z_a-z\xc0-\xd6\xd8-\xf6\xf8-\u02ff\u0370-\u037d\u037f-\u1fff\u200c\u200d"
    "\u2070-\u218f\u2c00-\u2fef\u3001-\ud7ff\uf900-\ufdcf\ufdf0-\ufffd\U00010000-\U000effff"
)
NCNAME = re.compile(f"[{NAME_START}][{NAME_START}\\-.0-9\xb7\u0300-\u036f\u203f-\u2040]*")
XML_SPACE = " \t\r\n"
XML_SPACE_RUN = re.compile("[ \t\r\n]+")
# The XML Schema instance namespace: a schema processor takes its attributes
# (xsi:schemaLocation, as an editor adds for completion) on any element.
XSI = "http://www.w3.org/2001/XMLSchema-instance"
# The attributes whose values are qualified names, prefix:name.
QUALIFIED_NAMES = ("idQ", "insertAfterQ", "insertBeforeQ")
BOOLEANS = ("true", "false", "1", "0")

# What to do about each of the parser's own messages.
PARSER_ADVICE = {
    "mismatched tag": "an end tag does not match the element it closes: close each element "
    "with its own name, the last opened first",
    "no element found": "the document ends before its root element is closed, or holds no "
    "element: close every element that it opens",
    "not well-formed (invalid token)": "this character cannot stand here: write < as &lt; "
    "and & as &amp; (in attribute values too), quote every attribute value and check the "
    "tag's spelling",
    "unclosed token": "the document ends inside a tag, a comment or a reference: finish it",
    "undefined entity": "only &lt; &gt; &amp; &quot; and &apos; are defined: write any other "
    "character as a character reference such as &#233;",
    "junk after document element": "something follows the root element's end tag: a "
    "document holds one root element, <customUI>, and nothing after it but comments",
    "duplicate attribute": "an attribute is written twice on one element: keep one",
    "unbound prefix": "a prefix is used that no xmlns: attribute declares: declare it, or "
    "drop the prefix",
    "XML or text declaration not at start of entity": "the XML declaration must be the very "
    "first characters of the document: remove whatever stands before <?xml",
    "syntax error": "this is not XML: the document must start with <?xml ...?> or <customUI",
    "unclosed CDATA section": "a <![CDATA[ section is not closed: end it with ]]>",
    "reference to invalid character number": "this character reference names no character "
    "that XML allows: remove it",
    "XML declaration not well-formed": "write the XML declaration as "
    '<?xml version="1.0" encoding="utf-8"?>',
    "unknown encoding": "the XML declaration names an encoding that the parser does not know: "
    "declare utf-8 and keep the document ASCII",
    "encoding specified in XML declaration is incorrect": "the XML declaration's encoding "
    "does not match the document: declare utf-8 and keep the document ASCII",
    "partial character": "the document ends in the middle of a character: save it again",
}


@dataclass(frozen=True)
class DocumentFault:
    line: int
    column: int
    message: str
    # A fault of the bytes: how the document reads depends on the code page.
    encoding: bool


@dataclass(frozen=True)
class Reference:
    """What an attribute names that the host looks up when Office asks for it:
    a callback by its dotted name, an image by its file."""

    line: int
    column: int
    attribute: str
    value: str
    element: str
    # The control's id, idQ or idMso, "?" when it has none.
    control: str
    kind: str


@dataclass(frozen=True)
class DocumentReading:
    tabs: list[str]
    groups: list[str]
    faults: list[DocumentFault]
    well_formed: bool
    # The callbacks and images named, in document order; none when Office
    # would not read the document.
    references: list[Reference] = field(default_factory=list)


def default_encoding() -> str:
    """The encoding of open() without one: what the host reads the document in."""
    return locale.getpreferredencoding(False)


def position(data: bytes, offset: int) -> tuple[int, int]:
    """The 1-based line and column (in bytes) of data[offset]."""
    line_start = data.rfind(b"\n", 0, offset) + 1
    return data.count(b"\n", 0, offset) + 1, offset - line_start + 1


# The byte-order marks of the encodings that a document may be saved in
# besides UTF-8, longest first: UTF-32's start with UTF-16's.
OTHER_BYTE_ORDER_MARKS = (
    (codecs.BOM_UTF32_LE, "UTF-32 (little-endian)"),
    (codecs.BOM_UTF32_BE, "UTF-32 (big-endian)"),
    (codecs.BOM_UTF16_LE, "UTF-16 (little-endian)"),
    (codecs.BOM_UTF16_BE, "UTF-16 (big-endian)"),
)


def character_name(character: str) -> str:
    """A character as a message names it: U+00A0 NO-BREAK SPACE."""
    name = unicodedata.name(character, "")
    if not name and unicodedata.category(character) == "Cc":
        name = "(a control character)"
    return f"U+{ord(character):04X} {name}".rstrip()


def encoding_faults(data: bytes) -> list[DocumentFault]:
    """The byte-order mark and the first non-ASCII byte of the document, if any."""
    for mark, encoding in OTHER_BYTE_ORDER_MARKS:
        if data.startswith(mark):
            # One fault: every character of the document is in those bytes.
            return [
                DocumentFault(
                    1,
                    1,
                    f"the document is saved as {encoding}: it starts with that encoding's "
                    f"byte-order mark ({mark.hex(' ').upper()}), and the host reads it in the "
                    "interpreter's default encoding (the ANSI code page on Windows): save it "
                    "as UTF-8 without a byte-order mark, or as ASCII",
                    True,
                )
            ]
    if len(data) >= 2 and (data[0] == 0) != (data[1] == 0):
        # ASCII text in UTF-16: every other byte is zero, the first or the second.
        order = "big" if data[0] == 0 else "little"
        return [
            DocumentFault(
                1,
                1,
                f"the document is saved as UTF-16 ({order}-endian), without a byte-order "
                "mark: every other byte is zero, and the host reads it in the interpreter's "
                "default encoding (the ANSI code page on Windows): save it as UTF-8 without a "
                "byte-order mark, or as ASCII",
                True,
            )
        ]
    faults = []
    start = 0
    if data.startswith(codecs.BOM_UTF8):
        faults.append(
            DocumentFault(
                1,
                1,
                "the document starts with a UTF-8 byte-order mark (EF BB BF), which the host "
                "reads as text before the XML declaration: save it without a byte-order mark",
                True,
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
                f"the character {character_name(character)} is not ASCII: write it as "
                f"&#{ord(character)};"
            )
        except UnicodeDecodeError:
            what = (
                f"the byte 0x{data[found]:02x} is not ASCII, nor UTF-8: the document is saved "
                "in an 8-bit code page (Windows-1252, say)"
            )
        faults.append(DocumentFault(line, column, f"{what}; {ASCII_RULE}", True))
    return faults


# The document as parsed ------------------------------------------------------


@dataclass
class Node:
    namespace: str
    name: str
    # The tag as written, prefix and all: the host goes by it.
    written: str
    line: int
    column: int
    # Unprefixed attributes by name; attributes in a namespace: (namespace, written name).
    attributes: dict[str, str]
    foreign: list[tuple[str, str]]
    # The namespaces that the prefixes of its qualified names (idQ ...) are bound to.
    scope: dict[str, str]
    parent: Node | None = None
    children: list[Node] = field(default_factory=list)
    # Where the element holds text, if it does, and the text's start.
    text: tuple[int, int, str] | None = None


class DoctypeRefused(Exception):
    """The document declares a document type: reading stops there."""

    def __init__(self, line: int, column: int) -> None:
        super().__init__(line, column)
        self.line, self.column = line, column


def parse(text: str) -> Node | None:
    """The document's tree; raises ExpatError or DoctypeRefused."""
    parser = expat.ParserCreate(namespace_separator=" ")
    parser.namespace_prefixes = True
    root: list[Node] = []
    open_nodes: list[Node] = []
    # The namespace declarations in scope, each prefix's innermost last.
    bindings: dict[str, list[str]] = {"xml": ["http://www.w3.org/XML/1998/namespace"]}

    def here() -> tuple[int, int]:
        return parser.CurrentLineNumber, parser.CurrentColumnNumber + 1

    def doctype(*_: object) -> None:
        raise DoctypeRefused(*here())

    def declare(prefix: str | None, uri: str | None) -> None:
        bindings.setdefault(prefix or "", []).append(uri or "")

    def undeclare(prefix: str | None) -> None:
        bindings[prefix or ""].pop()

    def start(tag: str, attributes: dict[str, str]) -> None:
        namespace, name, prefix = (tag.split(" ") + ["", ""])[:3] if " " in tag else ("", tag, "")
        plain: dict[str, str] = {}
        foreign: list[tuple[str, str]] = []
        for key, value in attributes.items():
            if " " in key:
                parts = key.split(" ")
                foreign.append((parts[0], f"{parts[2]}:{parts[1]}" if len(parts) > 2 else parts[1]))
            else:
                plain[key] = value
        # The bound prefixes of the qualified names among the values.
        scope = {}
        for key in QUALIFIED_NAMES:
            if key not in plain:
                continue
            used = collapsed(plain[key]).partition(":")[0]
            if bindings.get(used):
                scope[used] = bindings[used][-1]
        line, column = here()
        parent = open_nodes[-1] if open_nodes else None
        node = Node(
            namespace,
            name,
            f"{prefix}:{name}" if prefix else name,
            line,
            column,
            plain,
            foreign,
            scope,
            parent,
        )
        if parent is None:
            root.append(node)
        else:
            parent.children.append(node)
        open_nodes.append(node)

    def end(_: str) -> None:
        open_nodes.pop()

    def characters(data: str) -> None:
        node = open_nodes[-1] if open_nodes else None
        if node is not None and node.text is None and data.strip(XML_SPACE):
            node.text = (*here(), data.strip(XML_SPACE))

    parser.StartDoctypeDeclHandler = doctype
    parser.StartNamespaceDeclHandler = declare
    parser.EndNamespaceDeclHandler = undeclare
    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = characters
    parser.Parse(text, True)
    return root[0] if root else None


def collapsed(value: str) -> str:
    """The value as XML Schema's white space collapse reads it: the ID, NCName,
    QName, token, boolean and integer types do."""
    if (
        value.strip(XML_SPACE) == value
        and "  " not in value
        and "\t" not in value
        and "\n" not in value
        and "\r" not in value
    ):
        return value  # most values: nothing to collapse
    return XML_SPACE_RUN.sub(" ", value).strip(" ")


def in_comment(text: str, line: int, column: int) -> bool:
    """Whether the place (line from 1, column from 0) is inside a comment that
    holds --, where the parser stops."""
    lines = text.split("\n", line - 1)
    if len(lines) < line:
        return False
    offset = sum(len(part) + 1 for part in lines[: line - 1]) + column
    opened = text.rfind("<!--", 0, offset)
    if opened < 0 or text.find("-->", opened + 4, offset) >= 0:
        return False
    return "--" in text[opened + 4 : offset + 1]


def parser_fault(error: expat.ExpatError, text: str = "") -> DocumentFault:
    message = expat.ErrorString(error.code) or "not XML"
    advice = PARSER_ADVICE.get(message, "correct the document's XML there")
    if message == "not well-formed (invalid token)" and in_comment(
        text, error.lineno, error.offset
    ):
        advice = (
            "a comment holds two hyphens together (--), which XML takes only in the "
            "comment's end, -->: write them apart (- -) or as one"
        )
    return DocumentFault(
        error.lineno,
        error.offset + 1,
        f"the document is not well-formed XML ({message}): {advice}",
        False,
    )


# The host's rules --------------------------------------------------------------


def host_faults(root: Node) -> list[DocumentFault]:
    """What the host refuses before Office sees the document."""
    faults = []
    if root.written != "customUI":
        if root.name == "customUI" and root.namespace in NAMESPACES:
            message = (
                f"the root is written <{root.written}>, and the host takes only a root named "
                f"exactly customUI, with no prefix: declare the namespace as the default, "
                f'xmlns="{root.namespace}", and write <customUI>'
            )
        else:
            message = wrong_root(root)
        faults.append(DocumentFault(root.line, root.column, message, False))
    ribbons = [child for child in root.children if child.written == "ribbon"]
    for extra in ribbons[1:]:
        faults.append(
            fault(
                extra,
                "a second <ribbon> in <customUI>: the host refuses a document with more than "
                "one; put everything in one <ribbon>",
            )
        )
    if ribbons:
        tabs = [child for child in ribbons[0].children if child.written == "tabs"]
        for extra in tabs[1:]:
            faults.append(
                fault(
                    extra,
                    "a second <tabs> in <ribbon>: the host refuses a ribbon with more than one; "
                    "put every <tab> in one <tabs>",
                )
            )
    first: dict[str, Node] = {}
    for node in walk(root):
        value = collapsed(node.attributes.get("id", ""))
        if not value:
            continue
        earlier = first.setdefault(value, node)
        if earlier is not node:
            faults.append(
                fault(
                    node,
                    f"id {shown(value)} of <{node.name}> repeats the id of <{earlier.name}> on line "
                    f"{earlier.line}: each id must be unique in the document, or the host "
                    "refuses the ribbon; rename one",
                )
            )
    return faults


def wrong_root(root: Node) -> str:
    namespace = f"namespace {root.namespace}" if root.namespace else "no namespace"
    return (
        f"the root is <{root.written}> in {namespace}, not <customUI> in "
        f"{' or '.join(NAMESPACES)}: Office reads no ribbon from it; write "
        f'<customUI xmlns="{NAMESPACE_2009}">'
    )


def walk(root: Node) -> list[Node]:
    """The elements in document order, without recursion."""
    nodes = []
    pending = [root]
    while pending:
        node = pending.pop()
        nodes.append(node)
        pending.extend(reversed(node.children))
    return nodes


def shown(value: str) -> str:
    """The value as a message quotes it: its start alone when it is long; a
    character that is not printable ASCII as the character reference that writes
    it, which is what the author can find in the document."""
    value = value if len(value) <= 40 else value[:37] + "..."
    text = "".join(
        c if c.isascii() and c.isprintable() and c != "'" else f"&#{ord(c)};" for c in value
    )
    return f"'{text}'"


def fault(node: Node, message: str) -> DocumentFault:
    return DocumentFault(node.line, node.column, message, False)


# Office's schema -------------------------------------------------------------------


def other_namespace(namespace: str) -> str:
    return NAMESPACES[1 - NAMESPACES.index(namespace)]


def namespace_year(namespace: str) -> str:
    return "/".join(namespace.split("/")[-3:-1])


def schema_faults(root: Node, references: list[Reference] | None = None) -> list[DocumentFault]:
    """The breaks of Office's customUI schema, the root being <customUI> in one of
    its namespaces; the elements that have no place are reported and not read
    further. references, if given, gets the callbacks and images named."""
    namespace = root.namespace
    forms = SCHEMAS[namespace]
    faults: list[DocumentFault] = []
    pending: list[tuple[Node, str, str]] = [(root, "customUI", "")]
    while pending:
        node, code, parent_code = pending.pop()
        form = forms[code]
        faults.extend(attribute_faults(node, code, form, namespace, parent_code, references))
        if node.text is not None:
            line, column, text = node.text
            faults.append(
                DocumentFault(
                    line,
                    column,
                    f"<{node.name}> holds the text {shown(text)}, and no customUI element holds "
                    "text: remove it (a caption goes in a label attribute)",
                    False,
                )
            )
        placed, content_fault = content_faults(node, code, form, namespace)
        faults.extend(content_fault)
        pending.extend((child, child_code, code) for child, child_code in reversed(placed))
    return faults


def attribute_faults(
    node: Node,
    code: str,
    form: Form,
    namespace: str,
    parent_code: str = "",
    references: list[Reference] | None = None,
) -> list[DocumentFault]:
    """The faults of the element's attributes; references, if given, gets the
    callbacks and images that they name."""
    faults = []
    other = SCHEMAS[other_namespace(namespace)].get(code)
    for attribute_namespace, name in node.foreign:
        if attribute_namespace == XSI:
            continue
        faults.append(
            fault(
                node,
                f"<{node.name}> has the attribute {name}, in a namespace of its own, and the "
                "customUI schema takes no such attribute: remove it",
            )
        )
    for name, value in node.attributes.items():
        kind = form.attributes.get(name)
        if kind is None:
            if other is not None and name in other.attributes:
                faults.append(
                    fault(
                        node,
                        f"<{node.name}> takes the attribute {name} only in the "
                        f"{namespace_year(other_namespace(namespace))} namespace, and this "
                        f"document is in {namespace_year(namespace)}: remove it, or change the "
                        "document's namespace",
                    )
                )
            else:
                faults.append(
                    fault(
                        node,
                        f"<{node.name}> takes no attribute {name} here: remove it or correct "
                        f"its name{taken_beside(node.name, name, namespace, parent_code)}",
                    )
                )
            continue
        if references is not None and kind.kind in ("callback", "image"):
            references.append(
                Reference(node.line, node.column, name, value, node.name, named(node), kind.kind)
            )
        problem = value_problem(value, kind, node)
        if problem:
            faults.append(fault(node, f"{name} {shown(value)} of <{node.name}> {problem}"))
    for name in form.required:
        if name not in node.attributes:
            faults.append(
                fault(node, f"<{node.name}> needs the attribute {name}: add it ({REQUIRED[name]})")
            )
    identity = form.identity
    present = [name for name in identity if name in node.attributes]
    if identity and not present:
        faults.append(
            fault(
                node,
                f"<{node.name}> has none of {', '.join(identity)}, and Office needs exactly "
                f"one: {IDENTITY_FIX[identity]}",
            )
        )
    elif len(present) > 1:
        faults.append(
            fault(
                node,
                f"<{node.name}> has both {' and '.join(present)}, and Office takes exactly one "
                f"of {', '.join(identity)}: keep one ({IDENTITY_FIX[identity]})",
            )
        )
    for taken in form.exclusive:
        both = [name for name in taken if name in node.attributes]
        if len(both) > 1:
            names = next(names for names in EXCLUSIVE if taken[0] in names)
            takes = (
                f"{names[0]} or {names[1]}, not both"
                if len(names) == 2
                else f"at most one of {', '.join(names)}"
            )
            faults.append(
                fault(
                    node,
                    f"<{node.name}> has both {' and '.join(both)}, and Office takes {takes}: "
                    "keep one",
                )
            )
    if code == "qat":
        ribbon = node.parent.attributes.get("startFromScratch", "") if node.parent else ""
        if ribbon.strip(XML_SPACE) not in ("true", "1"):
            faults.append(
                fault(
                    node,
                    '<qat> is taken only in a <ribbon startFromScratch="true">: set '
                    "startFromScratch, or remove the <qat>",
                )
            )
    return faults


def name_breaker(value: str) -> str:
    """The first character that keeps the value from being an XML name, as a
    message names it when the character is not one a reader sees: ", where
    U+00A0 NO-BREAK SPACE cannot stand"."""
    for index in range(len(value)):
        if not NCNAME.fullmatch(value[: index + 1]):
            character = value[index]
            if character.isascii() and character.isprintable() and character != " ":
                return ""
            return f": {character_name(character)} cannot stand in one"
    return ""


def taken_beside(tag: str, attribute: str, namespace: str, parent_code: str) -> str:
    """The other elements that may stand in the same place and take the
    attribute, as the end of a message: a backstage <comboBox> takes no
    getSelectedItemIndex, the <dropDown> beside it does."""
    if not parent_code:
        return ""
    forms = SCHEMAS[namespace]
    takers = [
        other
        for other, code in children_of(namespace, parent_code).items()
        if other != tag and attribute in forms[code].attributes
    ]
    # A few: the one that the author meant is among them.
    if not takers or len(takers) > 3:
        return ""
    listed = " and ".join(f"<{other}>" for other in takers)
    return f" (here, {listed} take{'s' if len(takers) == 1 else ''} it, and <{tag}> does not)"


REQUIRED = {
    "idMso": "the name of the built-in control or menu that it stands for",
    "getContent": "the callback that returns the menu's content",
}
IDENTITY_FIX = {
    ("id", "idQ", "idMso"): "id for one of your own, idQ for one shared with other "
    "documents, idMso for one of Office's built-ins",
    ("id", "idQ"): "id for one of your own, idQ for one shared with other documents",
    ("idQ", "idMso"): "idQ for a shared control, idMso for one of Office's built-ins",
}


def value_problem(value: str, kind: Value, node: Node) -> str:
    """What is wrong with the value for its type, and what to write; "" when nothing."""
    if kind.kind == "boolean":
        if value.strip(XML_SPACE) in BOOLEANS:
            return ""
        return "is not a boolean: write true or false (or 1 or 0), in lower case"
    if kind.kind == "choice":
        if value in kind.choices:
            return ""
        return f"is not one of {', '.join(kind.choices)}: write one of them"
    if kind.kind == "integer":
        digits = value.strip(XML_SPACE).removeprefix("+")
        if digits.isascii() and digits.isdigit() and kind.low <= int(digits) <= kind.high:
            return ""
        return f"is not a whole number from {kind.low} to {kind.high}: write one"
    if kind.kind in ("keytip", "name", "qualified name"):
        value = collapsed(value)
    if not value:
        return "is empty, and Office takes no empty value: give it one or remove the attribute"
    if len(value) > kind.high:
        return f"is {len(value)} characters long, and Office takes at most {kind.high}: shorten it"
    if kind.kind == "name" and not NCNAME.fullmatch(value):
        return (
            f"is not an XML name{name_breaker(value)} (a letter or _ first, then letters, "
            "digits, _, - or .; no colon, no space): correct it"
        )
    if kind.kind == "qualified name":
        prefix, colon, local = value.rpartition(":")
        if not NCNAME.fullmatch(local) or (colon and not NCNAME.fullmatch(prefix)):
            breaker = name_breaker(local if NCNAME.fullmatch(prefix) or not colon else prefix)
            return f"is not a qualified XML name (prefix:name){breaker}: correct it"
        if colon and prefix not in node.scope:
            return (
                f"uses the prefix {prefix!r}, which no xmlns:{prefix} declares here: declare "
                f'it on <customUI>, xmlns:{prefix}="urn:your-namespace"'
            )
    return ""


def content_faults(
    node: Node, code: str, form: Form, namespace: str
) -> tuple[list[tuple[Node, str]], list[DocumentFault]]:
    """The children that have their place, with their forms, and the faults of
    the element's content."""
    known = children_of(namespace, code)
    placed: list[tuple[Node, str]] = []
    faults: list[DocumentFault] = []
    fitting: list[Node] = []
    for child in node.children:
        if child.namespace != namespace:
            where = f"namespace {child.namespace}" if child.namespace else "no namespace"
            faults.append(
                fault(
                    child,
                    f"<{child.written}> is in {where}, and every element of the document must "
                    f"be in its root's namespace, {namespace}: correct its prefix or remove it",
                )
            )
        elif child.name not in known:
            faults.append(fault(child, misplaced(child, node, code, namespace)))
        else:
            placed.append((child, known[child.name]))
            fitting.append(child)
    if form.unordered:
        seen: dict[str, Node] = {}
        for child in fitting:
            if child.name in seen:
                faults.append(
                    fault(
                        child,
                        f"<{node.name}> holds at most one <{child.name}>: merge them into one",
                    )
                )
            seen.setdefault(child.name, child)
    elif not faults:
        # A child out of place is its element's fault already.
        problem = order_problem(node, fitting, form.content)
        if problem is not None:
            faults.append(problem)
    return placed, faults


@functools.cache
def children_of(namespace: str, code: str) -> dict[str, str]:
    return SCHEMAS[namespace][code].children()


@functools.cache
def parents_of(namespace: str, tag: str) -> tuple[str, ...]:
    """The tags of the elements in which the tag may stand, in the namespace."""
    forms = SCHEMAS[namespace]
    return tuple(
        sorted({f.tag for code, f in forms.items() if tag in children_of(namespace, code)})
    )


def misplaced(child: Node, node: Node, code: str, namespace: str) -> str:
    """Why the child cannot stand in node, and where it goes."""
    # Nested one deeper, when the element holds a few kinds alone (<tabs> holds <tab>).
    kinds = children_of(namespace, code)
    if not kinds:
        if "getContent" in SCHEMAS[namespace][code].attributes:
            return (
                f"<{child.name}> cannot stand in <{node.name}>, which holds no elements: its "
                "menu comes from its getContent callback when it opens; return the "
                f"<{child.name}> from that callback, or use a <menu> to hold it"
            )
        return (
            f"<{child.name}> cannot stand in <{node.name}>, which holds no elements: move "
            f"it out of the <{node.name}>, or remove it"
        )
    within = [tag for tag, inner in kinds.items() if child.name in children_of(namespace, inner)]
    if len(kinds) > 4:
        within = []
    if within:
        return (
            f"<{child.name}> cannot stand directly in <{node.name}>: put it inside a <{within[0]}>"
        )
    parents = parents_of(namespace, child.name)
    if parents:
        return (
            f"<{child.name}> cannot stand in <{node.name}>: it belongs in "
            f"{' or '.join(f'<{tag}>' for tag in parents)}; move it there or remove it"
        )
    other = other_namespace(namespace)
    if parents_of(other, child.name):
        return (
            f"<{child.name}> exists only in the {namespace_year(other)} customUI namespace, "
            f"and this document is in {namespace_year(namespace)}: remove it, or declare "
            f'xmlns="{other}" on <customUI>'
        )
    return (
        f"<{child.name}> is no element of Office's customUI schema: remove it or correct its name"
    )


@dataclass
class _Attempt:
    matched: int
    fault: DocumentFault | None


def order_problem(
    node: Node, children: list[Node], content: tuple[tuple[Run, ...], ...]
) -> DocumentFault | None:
    """The fault of the children's order and counts against the content's
    sequences, from the sequence that fits furthest; None when one fits."""
    best: _Attempt | None = None
    for runs in content:
        attempt = match_sequence(node, children, runs, content)
        if attempt.fault is None:
            return None
        if best is None or attempt.matched > best.matched:
            best = attempt
    return best.fault if best is not None else None


def match_sequence(
    node: Node, children: list[Node], runs: tuple[Run, ...], content: tuple[tuple[Run, ...], ...]
) -> _Attempt:
    index = 0
    count = 0
    for matched, child in enumerate(children):
        while index < len(runs) and child.name not in runs[index].children:
            if count < runs[index].low:
                return _Attempt(matched, missing(node, runs[index], child, before=True))
            index += 1
            count = 0
        if index == len(runs):
            if matched and any(child.name in run.children for run in runs):
                return _Attempt(
                    matched,
                    fault(
                        child,
                        f"<{child.name}> cannot follow <{children[matched - 1].name}> in "
                        f"<{node.name}>, where every <{child.name}> comes before any "
                        f"<{children[matched - 1].name}>: move it up",
                    ),
                )
            return _Attempt(
                matched,
                fault(
                    child,
                    f"<{child.name}> cannot stand there in <{node.name}>, which holds "
                    f"{' or else '.join(order_of(other) or 'nothing' for other in content)}: "
                    "rearrange or remove its children",
                ),
            )
        count += 1
        if count > runs[index].high:
            return _Attempt(matched, too_many(node, runs[index], child))
    for run in runs[index:]:
        if count < run.low:
            return _Attempt(len(children), missing(node, run, children[-1] if children else None))
        count = 0
    return _Attempt(len(children), None)


def order_of(runs: tuple[Run, ...]) -> str:
    return ", then ".join(" or ".join(f"<{tag}>" for tag in run.children) for run in runs)


def too_many(node: Node, run: Run, child: Node) -> DocumentFault:
    if run.high == 1:
        kinds = " or ".join(f"<{tag}>" for tag in run.children)
        return fault(child, f"<{node.name}> holds at most one {kinds}: keep one")
    if len(run.children) == 1:
        return fault(
            child,
            f"<{node.name}> holds at most {run.high} <{child.name}> elements, and this is one "
            "more: remove some, or move them into another",
        )
    return fault(
        child,
        f"<{node.name}> holds at most {run.high} of {', '.join(f'<{t}>' for t in run.children)} "
        f"together, and this <{child.name}> is one more: remove some, or split the "
        f"<{node.name}>",
    )


def missing(node: Node, run: Run, beside: Node | None, *, before: bool = False) -> DocumentFault:
    wanted = " or ".join(f"<{tag}>" for tag in run.children)
    if beside is None:
        return fault(
            node,
            f"<{node.name}> is empty, and it needs at least one {wanted}: add one, or remove "
            f"the <{node.name}>",
        )
    if before:
        return fault(
            beside,
            f"<{node.name}> needs a {wanted} before this <{beside.name}>: add one",
        )
    return fault(
        node,
        f"<{node.name}> needs a {wanted} after its <{beside.name}>: add one",
    )


# The reading ---------------------------------------------------------------------------


def named(node: Node) -> str:
    for name in ("id", "idQ", "idMso"):
        if name in node.attributes:
            return collapsed(node.attributes[name])
    return "?"


def ribbon_tabs(root: Node) -> list[Node]:
    """The ribbon's own tabs, in document order: ribbon/tabs/tab and
    ribbon/contextualTabs/tabSet/tab."""

    def inside(node: Node, name: str) -> list[Node]:
        return [
            child
            for child in node.children
            if child.name == name and child.namespace == root.namespace
        ]

    tabs = []
    for ribbon in inside(root, "ribbon"):
        for child in ribbon.children:
            if child.namespace != root.namespace:
                continue
            if child.name == "tabs":
                tabs += inside(child, "tab")
            elif child.name == "contextualTabs":
                tabs += [
                    tab for tab_set in inside(child, "tabSet") for tab in inside(tab_set, "tab")
                ]
    return tabs


def read_document(data: bytes, text: str) -> DocumentReading:
    """Reads the document as the host and Office do: data is the file's bytes,
    text what ribbon() returned. The faults are those of the bytes
    (encoding_faults) and then those of the document, in document order."""
    faults = encoding_faults(data)
    if data.startswith(codecs.BOM_UTF8):
        # Reported above: the rest of the document is read as if it were gone.
        as_text = codecs.BOM_UTF8.decode(default_encoding(), errors="replace")
        text = text.removeprefix(as_text).removeprefix("\ufeff")
    try:
        root = parse(text)
    except DoctypeRefused as refused:
        faults.append(
            DocumentFault(
                refused.line,
                refused.column,
                "the document declares a document type (<!DOCTYPE ...>), and a ribbon document "
                "needs none: remove it, and write any character it defines as a character "
                "reference such as &#233;",
                False,
            )
        )
        return DocumentReading([], [], faults, False)
    except expat.ExpatError as error:
        faults.append(parser_fault(error, text))
        return DocumentReading([], [], faults, False)
    if root is None:  # expat reports "no element found" before this
        return DocumentReading([], [], faults, False)
    found = host_faults(root)
    references: list[Reference] = []
    if root.name == "customUI" and root.namespace in NAMESPACES:
        # A second <ribbon> or <tabs> is the host's fault already.
        refused = {(f.line, f.column) for f in found if f.message.startswith("a second <")}
        found += [
            f
            for f in schema_faults(root, references)
            if (f.line, f.column) not in refused or " holds at most one " not in f.message
        ]
    elif root.written == "customUI":
        found.append(fault(root, wrong_root(root)))
    found.sort(key=lambda f: (f.line, f.column))
    tabs = ribbon_tabs(root)
    groups = [
        child
        for tab in tabs
        for child in tab.children
        if child.name == "group" and child.namespace == root.namespace
    ]
    return DocumentReading(
        [named(tab) for tab in tabs],
        [named(group) for group in groups],
        faults + found,
        True,
        [] if faults or found else references,
    )


# The report's view -------------------------------------------------------------

STEP = "the ribbon document"


def finding(path: str, fault: DocumentFault, cost: Cost, prefix: str = "") -> Finding:
    return Finding(STEP, cost, f"{prefix}{path}:{fault.line}:{fault.column}: {fault.message}")


@dataclass
class Document:
    """What the check made of the document: its findings, and the ribbon it
    describes when it could be read at all."""

    findings: list[Finding]
    ribbon: Ribbon | None
    # What the document names for the host to look up; none when Office
    # would not read it.
    references: list[Reference] = field(default_factory=list)


def check_document(path: str, text: str) -> Document:
    """The document that ribbon() returned, read from path as Excel reads it: a
    fault of its bytes costs the ribbon by code page, any other the ribbon."""
    data = Path(path).read_bytes()
    reading = read_document(data, text)
    findings = [
        finding(path, fault, Cost.RIBBON_BY_CODE_PAGE if fault.encoding else Cost.WITHOUT_RIBBON)
        for fault in reading.faults
    ]
    ribbon = Ribbon(path, len(text), reading.tabs, reading.groups) if reading.well_formed else None
    return Document(findings, ribbon, reading.references)


def undecodable_document(path: str) -> list[Finding]:
    """Why ribbon() could not decode the document at path, from its bytes: the
    ribbon is lost."""
    faults = encoding_faults(Path(path).read_bytes())
    return [finding(path, fault, Cost.WITHOUT_RIBBON, "ribbon() failed: ") for fault in faults]
