"""The start-up check's reading of the ribbon document: the host's rules,
Office's customUI schema in both namespaces, the bytes, and a reading that
opens nothing and expands nothing."""

from __future__ import annotations

import codecs
import configparser
import json
from collections.abc import Callable
from importlib.resources import files
from pathlib import Path
from xml.parsers.expat import ExpatError

import pytest

from harness.processes import run_python
from mossgrove._startup_check.ribbon_document import (
    DocumentFault,
    encoding_faults,
    read_document,
)

NS06 = "http://schemas.microsoft.com/office/2006/01/customui"
NS09 = "http://schemas.microsoft.com/office/2009/07/customui"


def in09(body: str, *, root: str = "") -> str:
    return f'<customUI xmlns="{NS09}"{root}>{body}</customUI>'


def in06(body: str) -> str:
    return f'<customUI xmlns="{NS06}">{body}</customUI>'


def tab(body: str, *, tab_attributes: str = 'id="t" label="T"') -> str:
    return in09(f"<ribbon><tabs><tab {tab_attributes}>{body}</tab></tabs></ribbon>")


def group(body: str, *, group_attributes: str = 'id="g" label="G"') -> str:
    return tab(f"<group {group_attributes}>{body}</group>")


def messages(document: str) -> list[str]:
    reading = read_document(document.encode("ascii"), document)
    return [f.message for f in reading.faults]


# Documents Office and the host take.
ACCEPTED = [
    pytest.param(in09(""), id="empty customUI"),
    pytest.param(in06("<ribbon/>"), id="2006/01 empty ribbon"),
    pytest.param(
        group('<button id="b" label=" " size="large" visible="1"/>'), id="one-space label"
    ),
    pytest.param(group('<button id="b" keytip="  A B  "/>'), id="keytip of three after collapse"),
    pytest.param(group('<editBox id="e" maxLength="+07" getText="t"/>'), id="positive integer"),
    pytest.param(
        group('<button id="b" label="' + "x" * 1024 + '"/>'), id="label of 1024 characters"
    ),
    pytest.param(
        in09(
            '<ribbon><tabs><tab idQ="x:shared" label="S"><group idQ="x:g" label="A"/></tab>'
            '<tab idQ="x:shared"><group idQ="x:g"/></tab></tabs></ribbon>',
            root=' xmlns:x="urn:mossgrove-shared"',
        ),
        id="repeated idQ",
    ),
    pytest.param(
        group(
            '<splitButton id="s1"/><splitButton id="s2"><menu id="m2"/></splitButton>'
            '<splitButton id="s3"><toggleButton id="t3"/><menu id="m3"><button id="b3"/>'
            '<menuSeparator id="ms"/></menu></splitButton>'
            '<dialogBoxLauncher><button id="launch" onAction="go"/></dialogBoxLauncher>'
        ),
        id="split buttons and a last launcher",
    ),
    pytest.param(
        group(
            '<box id="x" boxStyle="vertical"><buttonGroup id="bg"><button id="b1"/>'
            '<separator id="sep"/><control idMso="Copy"/></buttonGroup></box>'
            '<dropDown id="d"><item id="i1" label="one"/><button id="foot"/></dropDown>'
            '<gallery id="gal" columns="3" showInRibbon="false"/>'
        ),
        id="containers, lists and a 2009/07 gallery",
    ),
    pytest.param(
        in09(
            '<commands><command idMso="FileSave" onAction="save"/></commands>'
            '<ribbon startFromScratch="true"><contextualTabs><tabSet idMso="TabSetChart">'
            '<tab idMso="TabChartDesign"><group id="cg"/></tab></tabSet></contextualTabs>'
            '<qat><sharedControls><control idMso="Copy"/></sharedControls></qat>'
            '<tabs><tab idMso="TabHome" visible="false"/></tabs></ribbon>'
            '<backstage><tab id="bt" label="B"><firstColumn><group id="bsg">'
            '<primaryItem><button id="bp" label="P"/></primaryItem>'
            '<topItems><layoutContainer id="lc" align="center"><hyperlink id="h" target="x"/>'
            "</layoutContainer></topItems></group></firstColumn></tab>"
            '<button id="fast" label="F"/></backstage>'
            '<contextMenus><contextMenu idMso="ContextMenuCell"><button id="cm"/>'
            '<menuSeparator id="cms"/></contextMenu></contextMenus>'
        ),
        id="every part of a 2009/07 document",
    ),
    pytest.param(
        in06(
            '<ribbon startFromScratch="1"><officeMenu><menu id="om" title="Files">'
            '<button id="omb"/></menu></officeMenu><tabs><tab id="t"/></tabs></ribbon>'
        ),
        id="2006/01 office menu",
    ),
]


@pytest.mark.parametrize("document", ACCEPTED)
def test_a_document_the_schema_accepts_has_no_fault(document: str) -> None:
    assert messages(document) == []


def test_the_shipped_ribbon_reads_with_no_fault() -> None:
    data = files("mossgrove").joinpath("ribbon", "ribbon.xml").read_bytes()
    reading = read_document(data, data.decode("ascii"))
    assert reading.faults == []
    assert reading.well_formed
    assert reading.tabs == ["mossgrove"]
    assert reading.groups == [
        f"mossgrove_{area}" for area in ("data", "optimize", "params", "plot", "risk")
    ]


TOO_MANY_TABS = in09(
    "<ribbon><tabs>" + "".join(f'<tab id="t{n}"/>' for n in range(101)) + "</tabs></ribbon>"
)
TOO_MANY_GROUPS = tab("".join(f'<group id="g{n}"/>' for n in range(101)))

# Documents refused, each with the one fault it gets.
REFUSED = [
    pytest.param(
        in09('<ribbon><tabs><group id="g" label="G"/></tabs></ribbon>'),
        "<group> cannot stand directly in <tabs>: put it inside a <tab>",
        id="group straight under tabs",
    ),
    pytest.param(
        group('<gizmo id="z"/>'),
        "<gizmo> is no element of Office's customUI schema: remove it or correct its name",
        id="unknown element",
    ),
    pytest.param(
        group('<button id="b" colour="red"/>'),
        "<button> takes no attribute colour here: remove it or correct its name",
        id="unknown attribute",
    ),
    pytest.param(
        group('<menu label="More"><button id="b"/></menu>'),
        "<menu> has none of id, idQ, idMso, and Office needs exactly one: id for one of your "
        "own, idQ for one shared with other documents, idMso for one of Office's built-ins",
        id="menu with no identity",
    ),
    pytest.param(
        tab("", tab_attributes='id="t" idMso="TabHome"'),
        "<tab> has both id and idMso, and Office takes exactly one of id, idQ, idMso: keep one "
        "(id for one of your own, idQ for one shared with other documents, idMso for one of "
        "Office's built-ins)",
        id="tab with id and idMso",
    ),
    pytest.param(
        group('<button label="Go"/>'),
        "<button> has none of id, idQ, idMso, and Office needs exactly one: id for one of your "
        "own, idQ for one shared with other documents, idMso for one of Office's built-ins",
        id="control with no identity",
    ),
    pytest.param(
        group('<button id="b" label="' + "x" * 1025 + '"/>'),
        f"label {'x' * 37 + '...'!r} of <button> is 1025 characters long, and Office takes at most "
        "1024: shorten it",
        id="label of 1025 characters",
    ),
    pytest.param(
        group('<button id="' + "b" * 1025 + '"/>'),
        f"id {'b' * 37 + '...'!r} of <button> is 1025 characters long, and Office takes at most "
        "1024: shorten it",
        id="id of 1025 characters",
    ),
    pytest.param(
        group('<button id="b" label=""/>'),
        "label '' of <button> is empty, and Office takes no empty value: give it one or "
        "remove the attribute",
        id="empty label",
    ),
    pytest.param(
        group('<button id="b" onAction=""/>'),
        "onAction '' of <button> is empty, and Office takes no empty value: give it one or "
        "remove the attribute",
        id="empty callback",
    ),
    pytest.param(
        group('<button id="b" keytip="ABCD"/>'),
        "keytip 'ABCD' of <button> is 4 characters long, and Office takes at most 3: shorten it",
        id="keytip of 4 characters",
    ),
    pytest.param(
        group('<button id="b" size="huge"/>'),
        "size 'huge' of <button> is not one of normal, large: write one of them",
        id="size huge",
    ),
    pytest.param(
        group('<button id="b" visible="yes"/>'),
        "visible 'yes' of <button> is not a boolean: write true or false (or 1 or 0), in "
        "lower case",
        id="visible yes",
    ),
    pytest.param(
        group('<button id="b" enabled="True"/>'),
        "enabled 'True' of <button> is not a boolean: write true or false (or 1 or 0), in "
        "lower case",
        id="boolean in capitals",
    ),
    pytest.param(
        TOO_MANY_TABS,
        "<tabs> holds at most 100 <tab> elements, and this is one more: remove some, or move "
        "them into another",
        id="101 tabs",
    ),
    pytest.param(
        TOO_MANY_GROUPS,
        "<tab> holds at most 100 <group> elements, and this is one more: remove some, or move "
        "them into another",
        id="101 groups in a tab",
    ),
    pytest.param(
        in09("<ribbon><tabs/></ribbon>"),
        "<tabs> is empty, and it needs at least one <tab>: add one, or remove the <tabs>",
        id="empty tabs",
    ),
    pytest.param(
        in09("<backstage/><ribbon/>"),
        "<ribbon> cannot follow <backstage> in <customUI>, where every <ribbon> comes before "
        "any <backstage>: move it up",
        id="backstage before ribbon",
    ),
    pytest.param(
        in06("<ribbon/><backstage/>"),
        "<backstage> exists only in the 2009/07 customUI namespace, and this document is in "
        f'2006/01: remove it, or declare xmlns="{NS09}" on <customUI>',
        id="backstage in 2006/01",
    ),
    pytest.param(
        group("Data tools"),
        "<group> holds the text 'Data tools', and no customUI element holds text: remove it "
        "(a caption goes in a label attribute)",
        id="text inside a group",
    ),
    pytest.param(
        group("", group_attributes='id="g" label="G" getLabel="group_label"'),
        "<group> has both label and getLabel, and Office takes label or getLabel, not both: "
        "keep one",
        id="label with getLabel",
    ),
    pytest.param(
        group('<button id="b" image="a.png" imageMso="Copy"/>'),
        "<button> has both image and imageMso, and Office takes at most one of image, "
        "imageMso, getImage: keep one",
        id="image with imageMso",
    ),
    pytest.param(
        tab("", tab_attributes='idQ="shared:t"'),
        "idQ 'shared:t' of <tab> uses the prefix 'shared', which no xmlns:shared declares "
        'here: declare it on <customUI>, xmlns:shared="urn:your-namespace"',
        id="idQ with an undeclared prefix",
    ),
    pytest.param(
        in09('<ribbon><tabs><tab id="a"/></tabs><tabs><tab id="b"/></tabs></ribbon>'),
        "a second <tabs> in <ribbon>: the host refuses a ribbon with more than one; put every "
        "<tab> in one <tabs>",
        id="second tabs",
    ),
    pytest.param(
        in09("<ribbon/><ribbon/>"),
        "a second <ribbon> in <customUI>: the host refuses a document with more than one; put "
        "everything in one <ribbon>",
        id="second ribbon",
    ),
    pytest.param(
        f'<x:customUI xmlns:x="{NS09}"><x:ribbon/></x:customUI>',
        "the root is written <x:customUI>, and the host takes only a root named exactly "
        f'customUI, with no prefix: declare the namespace as the default, xmlns="{NS09}", and '
        "write <customUI>",
        id="prefixed root",
    ),
    pytest.param(
        '<customUI xmlns="urn:elsewhere"/>',
        "the root is <customUI> in namespace urn:elsewhere, not <customUI> in "
        f"{NS06} or {NS09}: Office reads no ribbon from it; write "
        f'<customUI xmlns="{NS09}">',
        id="root in another namespace",
    ),
    pytest.param(
        group('<button id="b"/><button id="b"/>'),
        "id 'b' of <button> repeats the id of <button> on line 1: each id must be unique in the "
        "document, or the host refuses the ribbon; rename one",
        id="repeated id",
    ),
    pytest.param(
        group('<dialogBoxLauncher><button id="l"/></dialogBoxLauncher><button id="b"/>'),
        "<button> cannot follow <dialogBoxLauncher> in <group>, where every <button> comes "
        "before any <dialogBoxLauncher>: move it up",
        id="launcher not last",
    ),
    pytest.param(
        group('<splitButton id="s"><button id="b"/></splitButton>'),
        "<splitButton> needs a <menu> after its <button>: add one",
        id="split button without a menu",
    ),
    pytest.param(
        group('<box id="x"><separator id="s"/></box>'),
        "<separator> cannot stand in <box>: it belongs in <buttonGroup> or <documentControls> or "
        "<group> or <sharedControls>; move it there or remove it",
        id="separator in a box",
    ),
    pytest.param(
        in06(
            '<ribbon><tabs><tab id="t"><group id="g"><separator id="s" tag="x"/></group></tab>'
            "</tabs></ribbon>"
        ),
        "<separator> takes the attribute tag only in the 2009/07 namespace, and this document "
        "is in 2006/01: remove it, or change the document's namespace",
        id="2009/07 attribute in 2006/01",
    ),
    pytest.param(
        group('<dynamicMenu id="d"/>'),
        "<dynamicMenu> needs the attribute getContent: add it (the callback that returns the "
        "menu's content)",
        id="dynamic menu without getContent",
    ),
    pytest.param(
        in09('<ribbon><qat><sharedControls><button id="q"/></sharedControls></qat></ribbon>'),
        '<qat> is taken only in a <ribbon startFromScratch="true">: set startFromScratch, or '
        "remove the <qat>",
        id="qat without startFromScratch",
    ),
    pytest.param(
        in09('<ribbon x:look="plain" xmlns:x="urn:elsewhere"/>'),
        "<ribbon> has the attribute x:look, in a namespace of its own, and the customUI schema "
        "takes no such attribute: remove it",
        id="attribute in another namespace",
    ),
    pytest.param(
        group('<menuSeparator id="m"/>'),
        "<menuSeparator> cannot stand in <group>: it belongs in <contextMenu> or <menu>; move "
        "it there or remove it",
        id="menu separator in a group",
    ),
    pytest.param(
        group('<buttonGroup id="bg"><checkBox id="c"/></buttonGroup>'),
        "<checkBox> cannot stand in <buttonGroup>: it belongs in <bottomItems> or <box> or "
        "<contextMenu> or <group> or <groupBox> or <layoutContainer> or <menu> or <menuGroup> "
        "or <topItems>; move it there or remove it",
        id="check box in a button group",
    ),
    pytest.param(
        in09("<ribbon><tab id='t'/></ribbon>"),
        "<tab> cannot stand directly in <ribbon>: put it inside a <tabs>",
        id="tab straight under ribbon",
    ),
    pytest.param(
        in09(
            '<backstage><tab id="bt"><firstColumn><taskFormGroup id="f"/><group id="g"/>'
            "</firstColumn></tab></backstage>"
        ),
        "<group> cannot stand there in <firstColumn>, which holds <taskFormGroup> or else "
        "<group> or <taskGroup>: rearrange or remove its children",
        id="task form group beside a group",
    ),
    pytest.param(
        in09("<ribbon><officeMenu/></ribbon>"),
        "<officeMenu> exists only in the 2006/01 customUI namespace, and this document is in "
        f'2009/07: remove it, or declare xmlns="{NS06}" on <customUI>',
        id="office menu in 2009/07",
    ),
    pytest.param(
        in09("<ribbon><contextualTabs><tabSet/></contextualTabs></ribbon>"),
        "<tabSet> needs the attribute idMso: add it (the name of the built-in control or menu "
        "that it stands for)",
        id="tab set without idMso",
    ),
    pytest.param(
        in09('<commands><command onAction="save"/></commands>'),
        "<command> needs the attribute idMso: add it (the name of the built-in control or menu "
        "that it stands for)",
        id="command without idMso",
    ),
    pytest.param(
        group('<menu id="m"><button id="b" size="large"/></menu>'),
        "<button> takes no attribute size here: remove it or correct its name",
        id="size on a button in a menu",
    ),
    pytest.param(
        group('<control idMso="Copy" onAction="copy"/>'),
        "<control> takes no attribute onAction here: remove it or correct its name",
        id="onAction on a copy of a built-in",
    ),
    pytest.param(
        group('<dropDown id="d"><button id="f"/><item id="i"/></dropDown>'),
        "<item> cannot follow <button> in <dropDown>, where every <item> comes before any "
        "<button>: move it up",
        id="footer button before an item",
    ),
    pytest.param(
        group(
            '<splitButton id="s"><button id="a"/><toggleButton id="b"/><menu id="m"/></splitButton>'
        ),
        "<splitButton> holds at most one <button> or <toggleButton>: keep one",
        id="split button with two buttons",
    ),
    pytest.param(
        tab("", tab_attributes='id="a b"'),
        "id 'a b' of <tab> is not an XML name: U+0020 SPACE cannot stand in one (a letter or _ "
        "first, then letters, digits, _, - or .; no colon, no space): correct it",
        id="id with a space",
    ),
    pytest.param(
        tab("", tab_attributes='idQ="1abc"'),
        "idQ '1abc' of <tab> is not a qualified XML name (prefix:name): correct it",
        id="idQ not a name",
    ),
    pytest.param(
        group("<separator/>"),
        "<separator> has none of id, idQ, and Office needs exactly one: id for one of your "
        "own, idQ for one shared with other documents",
        id="separator with no identity",
    ),
    pytest.param(
        group('<button id="b" insertAfterMso="Copy" insertBeforeMso="Paste"/>'),
        "<button> has both insertAfterMso and insertBeforeMso, and Office takes at most one of "
        "insertAfterMso, insertBeforeMso, insertAfterQ, insertBeforeQ: keep one",
        id="two positions",
    ),
    pytest.param(
        group('<editBox id="e" maxLength="0"/>'),
        "maxLength '0' of <editBox> is not a whole number from 1 to 1024: write one",
        id="maxLength 0",
    ),
    pytest.param(
        in09('<backstage><tab id="bt" columnWidthPercent="100"/></backstage>'),
        "columnWidthPercent '100' of <tab> is not a whole number from 1 to 99: write one",
        id="backstage column of 100 percent",
    ),
    pytest.param(
        in06(
            '<ribbon><tabs><tab id="t"><group id="g"><gallery id="y" showInRibbon="false"/>'
            "</group></tab></tabs></ribbon>"
        ),
        "<gallery> takes the attribute showInRibbon only in the 2009/07 namespace, and this "
        "document is in 2006/01: remove it, or change the document's namespace",
        id="showInRibbon in 2006/01",
    ),
    pytest.param(
        group('<x:button xmlns:x="urn:elsewhere" id="b"/>'),
        "<x:button> is in namespace urn:elsewhere, and every element of the document must be in "
        f"its root's namespace, {NS09}: correct its prefix or remove it",
        id="element in another namespace",
    ),
    pytest.param(
        group("<![CDATA[Data]]>"),
        "<group> holds the text 'Data', and no customUI element holds text: remove it (a "
        "caption goes in a label attribute)",
        id="character data section",
    ),
    pytest.param(
        in09("<contextMenus/>"),
        "<contextMenus> is empty, and it needs at least one <contextMenu>: add one, or remove "
        "the <contextMenus>",
        id="empty context menus",
    ),
    pytest.param(
        in09("") + "<customUI/>",
        "the document is not well-formed XML (junk after document element): something follows "
        "the root element's end tag: a document holds one root element, <customUI>, and "
        "nothing after it but comments",
        id="second root",
    ),
    pytest.param(
        f'<!DOCTYPE customUI [<!ENTITY brand "Mossgrove">]><customUI xmlns="{NS09}"/>',
        "the document declares a document type (<!DOCTYPE ...>), and a ribbon document needs "
        "none: remove it, and write any character it defines as a character reference such as "
        "&#233;",
        id="doctype",
    ),
    pytest.param(
        in09("<ribbon></tabs></ribbon>"),
        "the document is not well-formed XML (mismatched tag): an end tag does not match the "
        "element it closes: close each element with its own name, the last opened first",
        id="mismatched tag",
    ),
    pytest.param(
        f'<customUI xmlns="{NS09}"><ribbon>',
        "the document is not well-formed XML (no element found): the document ends before its "
        "root element is closed, or holds no element: close every element that it opens",
        id="unclosed root",
    ),
    pytest.param(
        group('<button id="b" label="R&D"/>'),
        "the document is not well-formed XML (not well-formed (invalid token)): this character "
        "cannot stand here: write < as &lt; and & as &amp; (in attribute values too), quote "
        "every attribute value and check the tag's spelling",
        id="bare ampersand",
    ),
    pytest.param(
        group('<button id="b" label="&eacute;"/>'),
        "the document is not well-formed XML (undefined entity): only &lt; &gt; &amp; &quot; "
        "and &apos; are defined: write any other character as a character reference such as "
        "&#233;",
        id="undefined entity",
    ),
]


@pytest.mark.parametrize(("document", "message"), REFUSED)
def test_a_refused_document_gets_its_one_fault(document: str, message: str) -> None:
    assert messages(document) == [message]


@pytest.mark.parametrize(
    ("document", "place"),
    [
        pytest.param(in09("\n  <ribbon>\n    <tabs/>\n  </ribbon>\n"), (3, 5), id="empty tabs"),
        pytest.param(in09("\n<ribbon>\n</tabs>"), (3, 3), id="mismatched tag"),
        pytest.param(
            in09(
                '\n<ribbon>\n <tabs><tab id="t">\n  <group id="g">x</group></tab></tabs></ribbon>'
            ),
            (4, 17),
            id="text",
        ),
    ],
)
def test_a_fault_is_placed_at_its_line_and_column(document: str, place: tuple[int, int]) -> None:
    faults = read_document(document.encode("ascii"), document).faults
    assert [(f.line, f.column) for f in faults][:1] == [place]


@pytest.mark.parametrize(
    ("document", "tabs", "groups", "well_formed"),
    [
        pytest.param(
            in09(
                '<ribbon><tabs><tab id="own"><group idMso="GroupClipboard"/></tab>'
                '<tab idMso="TabHome"><group id="g"/></tab></tabs>'
                '<contextualTabs><tabSet idMso="TabSetChart"><tab idQ="x:ct">'
                '<group idQ="x:cg"/></tab></tabSet></contextualTabs></ribbon>'
                '<backstage><tab id="bt"><firstColumn><group id="bg"/></firstColumn></tab>'
                "</backstage>",
                root=' xmlns:x="urn:shared"',
            ),
            ["own", "TabHome", "x:ct"],
            ["GroupClipboard", "g", "x:cg"],
            True,
            id="tabs and contextual tabs, not backstage",
        ),
        pytest.param(
            in09("<ribbon><tabs><tab/></tabs></ribbon>"), ["?"], [], True, id="a tab with no name"
        ),
        pytest.param(in09('<ribbon><tabs><tab id="t">'), [], [], False, id="not well-formed"),
    ],
)
def test_the_reading_names_the_ribbons_tabs_and_groups(
    document: str, tabs: list[str], groups: list[str], well_formed: bool
) -> None:
    reading = read_document(document.encode("ascii"), document)
    assert (reading.tabs, reading.groups, reading.well_formed) == (tabs, groups, well_formed)


@pytest.mark.parametrize(
    ("data", "faults"),
    [
        pytest.param(b"<customUI/>", [], id="ascii"),
        pytest.param(
            codecs.BOM_UTF8 + b"<customUI/>",
            [
                DocumentFault(
                    1,
                    1,
                    "the document starts with a UTF-8 byte-order mark (EF BB BF), which the "
                    "host reads as text before the XML declaration: save it without a "
                    "byte-order mark",
                    True,
                )
            ],
            id="byte-order mark",
        ),
        pytest.param(
            b'<customUI>\n  <tab label="Caf\xc3\xa9"/>',
            [
                DocumentFault(
                    2,
                    18,
                    "the character U+00E9 LATIN SMALL LETTER E WITH ACUTE is not ASCII: write it "
                    "as &#233;; the host "
                    "reads the document in the interpreter's default encoding (the ANSI code "
                    "page on Windows), so it must be ASCII: write any other character as an "
                    "XML character reference",
                    True,
                )
            ],
            id="UTF-8 character",
        ),
        pytest.param(
            b"<customUI label='\xe9'/>",
            [
                DocumentFault(
                    1,
                    18,
                    "the byte 0xe9 is not ASCII, nor UTF-8: the document is saved in an 8-bit "
                    "code page (Windows-1252, say); the host reads the document in "
                    "the interpreter's default encoding (the ANSI code page on Windows), so it "
                    "must be ASCII: write any other character as an XML character reference",
                    True,
                )
            ],
            id="not UTF-8",
        ),
    ],
)
def test_encoding_faults_name_the_mark_and_the_first_non_ascii_byte(
    data: bytes, faults: list[DocumentFault]
) -> None:
    assert encoding_faults(data) == faults


def test_a_byte_order_mark_is_a_fault_of_the_bytes_and_the_rest_reads_on() -> None:
    data = codecs.BOM_UTF8 + in09('<ribbon><tabs><tab id="t"/></tabs></ribbon>').encode()
    reading = read_document(data, data.decode("utf-8"))
    assert [f.encoding for f in reading.faults] == [True]
    assert reading.tabs == ["t"]


def test_a_deeply_nested_document_reads_without_recursion() -> None:
    depth = 20_000
    boxes = "".join(f'<box id="b{n}">' for n in range(depth)) + "</box>" * depth
    reading = read_document(group(boxes).encode("ascii"), group(boxes))
    assert reading.faults == []


# The host's refusals: each must be a fault of the check too.
HOST_ONLY = [
    pytest.param(f'<customUI xmlns="{NS09}"><x/><x/></customUI>', id="unknown elements"),
    pytest.param("<customUI/>", id="root in no namespace"),
    pytest.param(
        in09(
            '<ribbon startFromScratch="true"><qat><sharedControls><control id="b"/>'
            '</sharedControls></qat><tabs><tab id="t"><group id="g"><button id="b"/></group>'
            "</tab></tabs></ribbon>"
        ),
        id="qat control naming a ribbon control",
    ),
    pytest.param(
        in09('<ribbon><tabs><tab id=""><group id=""/></tab></tabs></ribbon>'), id="empty ids"
    ),
    pytest.param(
        in09('<ribbon><tabs><tab id="t"/></tabs></ribbon><backstage><tab id="t"/></backstage>'),
        id="id repeated in backstage",
    ),
    pytest.param(in09(f'<ribbon/><r:ribbon xmlns:r="{NS09}"/>'), id="second ribbon with a prefix"),
]


Validate = Callable[[str], object]


@pytest.fixture
def host_validation(monkeypatch: pytest.MonkeyPatch) -> Validate:
    # The test extra installs it under every version: a missing one is a
    # broken test environment, not a skip.
    import pyxll

    # Outside Excel the host has no configuration: ribbon validation is on.
    monkeypatch.setattr(pyxll, "get_config", configparser.ConfigParser)
    validate: Validate = pyxll._validate_ribbon_xml
    return validate


def host_refuses(validate: Validate, document: str) -> bool:
    try:
        validate(document)
    except (AssertionError, ExpatError):  # its refusals and its parser's
        return True
    return False


@pytest.mark.parametrize(
    "document",
    [param.values[0] for param in REFUSED + HOST_ONLY] + [param.values[0] for param in ACCEPTED],
    ids=[param.id for param in REFUSED + HOST_ONLY + ACCEPTED],
)
def test_no_document_the_host_refuses_passes_the_check(
    host_validation: Validate, document: str
) -> None:
    reading = read_document(document.encode("ascii"), document)
    if host_refuses(host_validation, document):
        assert [f for f in reading.faults if not f.encoding]


@pytest.mark.parametrize(
    "document",
    [
        pytest.param(param.values[0], id=param.id)
        for param in REFUSED
        if param.id
        in ("second tabs", "second ribbon", "prefixed root", "repeated id", "mismatched tag")
    ],
)
def test_the_host_refuses_what_its_own_rules_refuse(
    host_validation: Validate, document: str
) -> None:
    assert host_refuses(host_validation, document)


def test_the_reading_opens_nothing_that_a_document_names(tmp_path: Path) -> None:
    named = tmp_path / "named.xml"
    named.write_text("<ribbon/>", encoding="ascii")
    documents = [
        f'<!DOCTYPE customUI SYSTEM "{named.as_uri()}"><customUI xmlns="{NS09}"/>',
        f'<!DOCTYPE customUI [<!ENTITY e SYSTEM "{named}">]><customUI xmlns="{NS09}">&e;'
        "</customUI>",
        f'<!DOCTYPE customUI [<!ENTITY % p SYSTEM "{named}"> %p;]><customUI xmlns="{NS09}"/>',
        '<!DOCTYPE l [<!ENTITY a "aaaaaaaaaa">'
        + "".join(f'<!ENTITY {b} "{("&" + a + ";") * 10}">' for a, b in zip("abcdefgh", "bcdefghi"))
        + f']><customUI xmlns="{NS09}" onLoad="&i;"/>',
        f'<?xml-stylesheet href="{named}"?><customUI xmlns="{NS09}" loadImage="{named}"/>',
    ]
    done = run_python(
        f"""
        import json, sys
        from mossgrove._startup_check.ribbon_document import read_document
        opened = []
        sys.addaudithook(lambda event, args: opened.append(repr(args)) if event == "open" else None)
        results = [
            [f.message[:40] for f in read_document(d.encode(), d).faults]
            for d in {documents!r}
        ]
        print(json.dumps({{"opened": opened, "faults": results}}))
        """
    )
    result = done.json()
    assert isinstance(result, dict)
    assert result["opened"] == []
    assert result["faults"] == [["the document declares a document type (<"]] * 4 + [[]]


def test_the_audit_hook_sees_an_open() -> None:
    done = run_python(
        """
        import json, sys
        opened = []
        sys.addaudithook(lambda event, args: opened.append(event) if event == "open" else None)
        open(sys.executable, "rb").close()
        print(json.dumps(opened))
        """
    )
    assert json.loads(done.stdout.strip().splitlines()[-1]) == ["open"]
