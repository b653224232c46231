"""The start-up check's reading of a ribbon document where authors meet the
finer points of Office's rules: an element's attributes in its place (a
backstage control is not the ribbon control of its name), white space that the
schema's types collapse, the XML Schema instance attributes, and messages that
name the fault and its fix in the author's words."""

from __future__ import annotations

import codecs

import pytest

from mossgrove._startup_check.ribbon_document import encoding_faults, read_document

NS09 = "http://schemas.microsoft.com/office/2009/07/customui"
XSI = 'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"'


def ribbon(controls: str, root: str = "") -> str:
    """A document whose one group holds the controls; the group is on line 3."""
    return (
        f'<customUI xmlns="{NS09}"{root}>\n<ribbon><tabs><tab id="t" label="T">\n'
        f'<group id="g" label="G">{controls}</group>\n</tab></tabs></ribbon></customUI>'
    )


def backstage(controls: str) -> str:
    """A document whose one backstage group's top items are the controls, on line 3."""
    return (
        f'<customUI xmlns="{NS09}">\n<backstage><tab id="t" label="T"><firstColumn>\n'
        f'<group id="g" label="G"><topItems>{controls}</topItems></group>\n'
        "</firstColumn></tab></backstage></customUI>"
    )


def faults_of(document: str) -> list[str]:
    reading = read_document(document.encode("ascii"), document)
    return [f"{fault.line}:{fault.column}: {fault.message}" for fault in reading.faults]


# Documents that Office's schema takes, and that the check must take too.
TAKEN = {
    "backstage-drop-down-takes-getSelectedItemIndex": backstage(
        '<dropDown id="d" label="D" getSelectedItemIndex="mossgrove.plot.selected"/>'
    ),
    "backstage-radio-group-takes-getSelectedItemIndex": backstage(
        '<radioGroup id="r" label="R" getSelectedItemIndex="mossgrove.plot.selected"/>'
    ),
    "backstage-combo-box-takes-its-item-callbacks": backstage(
        '<comboBox id="c" label="C" getItemCount="m.count" getItemLabel="m.label" '
        'getItemID="m.id"/>'
    ),
    "id-with-white-space-around-it": ribbon('<button id=" mg_btn_pdf " label="PDF"/>'),
    "idMso-with-white-space-before-it": ribbon('<button idMso="  FormatPainter"/>'),
    "idQ-with-white-space-around-it": ribbon(
        '<button idQ=" mg:reports " label="R"/>', ' xmlns:mg="urn:mg"'
    ),
    "insertAfterMso-with-a-tab-around-it": ribbon(
        '<button id="b" label="B" insertAfterMso="&#9;FormatPainter&#9;"/>'
    ),
    "xsi-schemaLocation-on-the-root": ribbon(
        "", f' {XSI} xsi:schemaLocation="{NS09} customUI14.xsd"'
    ),
    "xsi-noNamespaceSchemaLocation-on-a-control": ribbon(
        f'<button id="b" label="B" {XSI} xsi:noNamespaceSchemaLocation="x.xsd"/>'
    ),
}


@pytest.mark.parametrize("document", TAKEN.values(), ids=TAKEN.keys())
def test_a_document_that_office_takes_has_no_fault(document: str) -> None:
    assert faults_of(document) == []


XML_NAME = "(a letter or _ first, then letters, digits, _, - or .; no colon, no space): correct it"

# Documents that Office refuses: (document, the one fault, line:column first).
REFUSED = {
    "backstage-combo-box-with-getSelectedItemIndex": (
        backstage('<comboBox id="c" label="C" getSelectedItemIndex="m.selected"/>'),
        "3:35: <comboBox> takes no attribute getSelectedItemIndex here: remove it or correct "
        "its name (here, <dropDown> and <radioGroup> take it, and <comboBox> does not)",
    ),
    "ribbon-combo-box-with-getSelectedItemIndex": (
        ribbon('<comboBox id="c" label="C" getSelectedItemIndex="m.selected"/>'),
        "3:25: <comboBox> takes no attribute getSelectedItemIndex here: remove it or correct "
        "its name (here, <dropDown> and <gallery> take it, and <comboBox> does not)",
    ),
    # Collapsed, the two ids are one: the schema's ID type compares them so.
    "ids-equal-once-collapsed": (
        ribbon('<button id=" b " label="B"/>\n<button id="b" label="C"/>'),
        "4:1: id 'b' of <button> repeats the id of <button> on line 3: each id must be unique "
        "in the document, or the host refuses the ribbon; rename one",
    ),
    "id-with-white-space-inside": (
        ribbon('<button id=" mg btn " label="B"/>'),
        "3:25: id ' mg btn ' of <button> is not an XML name: U+0020 SPACE cannot stand in one "
        + XML_NAME,
    ),
    "idQ-whose-prefix-is-undeclared-once-collapsed": (
        ribbon('<button idQ=" mg:reports " label="R"/>'),
        "3:25: idQ ' mg:reports ' of <button> uses the prefix 'mg', which no xmlns:mg declares "
        'here: declare it on <customUI>, xmlns:mg="urn:your-namespace"',
    ),
    "a-no-break-space-in-an-id": (
        ribbon('<button id="mg&#160;pdf" label="B"/>'),
        "3:25: id 'mg&#160;pdf' of <button> is not an XML name: U+00A0 NO-BREAK SPACE cannot "
        "stand in one " + XML_NAME,
    ),
    "a-zero-width-space-in-an-idQ": (
        ribbon('<button idQ="mg:pdf&#8203;" label="B"/>', ' xmlns:mg="urn:mg"'),
        "3:25: idQ 'mg:pdf&#8203;' of <button> is not a qualified XML name (prefix:name): "
        "U+200B ZERO WIDTH SPACE cannot stand in one: correct it",
    ),
    # A string type keeps its white space: a size is no name.
    "size-with-white-space": (
        ribbon('<button id="b" label="B" size=" large"/>'),
        "3:25: size ' large' of <button> is not one of normal, large: write one of them",
    ),
    "an-attribute-of-another-namespace": (
        ribbon('<button id="b" label="B" xmlns:v="urn:v" v:tip="x"/>'),
        "3:25: <button> has the attribute v:tip, in a namespace of its own, and the customUI "
        "schema takes no such attribute: remove it",
    ),
    "a-button-in-a-dynamic-menu": (
        ribbon(
            '<dynamicMenu id="d" label="D" getContent="mossgrove.plot.menu">'
            '<button id="b" label="B"/></dynamicMenu>'
        ),
        "3:88: <button> cannot stand in <dynamicMenu>, which holds no elements: its menu comes "
        "from its getContent callback when it opens; return the <button> from that callback, "
        "or use a <menu> to hold it",
    ),
    "a-button-in-a-button": (
        ribbon('<button id="b" label="B"><button id="c" label="C"/></button>'),
        "3:50: <button> cannot stand in <button>, which holds no elements: move it out of the "
        "<button>, or remove it",
    ),
    "two-hyphens-in-a-comment": (
        ribbon("<!-- the PDF -- and the chart -->"),
        "3:40: the document is not well-formed XML (not well-formed (invalid token)): a "
        "comment holds two hyphens together (--), which XML takes only in the comment's end, "
        "-->: write them apart (- -) or as one",
    ),
    # Not a comment: the advice of a character that cannot stand, as before.
    "an-ampersand-outside-a-comment": (
        ribbon('<button id="b" label="B & C"/>'),
        "3:50: the document is not well-formed XML (not well-formed (invalid token)): this "
        "character cannot stand here: write < as &lt; and & as &amp; (in attribute values "
        "too), quote every attribute value and check the tag's spelling",
    ),
}


@pytest.mark.parametrize(("document", "fault"), REFUSED.values(), ids=REFUSED.keys())
def test_a_refused_document_gets_the_fault_and_its_fix(document: str, fault: str) -> None:
    assert faults_of(document) == [fault]


ENCODING_ADVICE = (
    "and the host reads it in the interpreter's default encoding (the ANSI code page on "
    "Windows): save it as UTF-8 without a byte-order mark, or as ASCII"
)
TEXT = ribbon('<button id="b" label="B"/>')


@pytest.mark.parametrize(
    ("data", "fault"),
    [
        (
            codecs.BOM_UTF16_LE + TEXT.encode("utf-16-le"),
            "the document is saved as UTF-16 (little-endian): it starts with that encoding's "
            f"byte-order mark (FF FE), {ENCODING_ADVICE}",
        ),
        (
            codecs.BOM_UTF16_BE + TEXT.encode("utf-16-be"),
            "the document is saved as UTF-16 (big-endian): it starts with that encoding's "
            f"byte-order mark (FE FF), {ENCODING_ADVICE}",
        ),
        (
            codecs.BOM_UTF32_LE + TEXT.encode("utf-32-le"),
            "the document is saved as UTF-32 (little-endian): it starts with that encoding's "
            f"byte-order mark (FF FE 00 00), {ENCODING_ADVICE}",
        ),
        (
            TEXT.encode("utf-16-le"),
            "the document is saved as UTF-16 (little-endian), without a byte-order mark: every "
            f"other byte is zero, {ENCODING_ADVICE}",
        ),
    ],
    ids=["utf-16-le", "utf-16-be", "utf-32-le", "utf-16-without-a-mark"],
)
def test_a_document_in_a_wide_encoding_is_named_by_its_encoding(data: bytes, fault: str) -> None:
    faults = encoding_faults(data)
    assert [(f.line, f.column, f.message, f.encoding) for f in faults] == [(1, 1, fault, True)]


@pytest.mark.parametrize(
    ("character", "named"),
    [
        ("\xa0", "U+00A0 NO-BREAK SPACE"),
        ("\u2019", "U+2019 RIGHT SINGLE QUOTATION MARK"),
        ("\u20ac", "U+20AC EURO SIGN"),
    ],
    ids=["no-break-space", "curly-apostrophe", "euro-sign"],
)
def test_a_character_beyond_ascii_is_named_by_its_unicode_name(character: str, named: str) -> None:
    document = ribbon(f'<button id="b" label="B{character}"/>')
    (fault,) = encoding_faults(document.encode("utf-8"))
    assert fault.message.startswith(
        f"the character {named} is not ASCII: write it as &#{ord(character)};; "
    )
    assert (fault.line, fault.column) == (3, 48)
