"""Office's customUI schema, both namespaces, as tables: what each element
holds, in which order and how many, and which attributes it takes, of which
type. ribbon_document reads a ribbon document against them.

An element is known by its form in context: the same tag stands for several
forms (a ``button`` in a group takes ``size``, one in a menu does not), so the
tables name each form by a short code and say, for each parent form, which
tag stands for which form there. ``schema(namespace)`` builds the table of
one namespace; the 2006/01 and 2009/07 namespaces differ in the few places
marked below.

Standard library only; imports nothing of the start-up check.
"""

from __future__ import annotations

import functools
from dataclasses import dataclass, field

NAMESPACE_2006 = "http://schemas.microsoft.com/office/2006/01/customui"
NAMESPACE_2009 = "http://schemas.microsoft.com/office/2009/07/customui"
NAMESPACES = (NAMESPACE_2006, NAMESPACE_2009)


@dataclass(frozen=True)
class Value:
    """An attribute's type: kind says how to read it, low..high bound its
    length (or, for "integer", its value), choices list an enumeration's values."""

    kind: str
    low: int = 1
    high: int = 1024
    choices: tuple[str, ...] = ()


TEXT = Value("text")
# A file, relative to the ribbon document, that the loadImage callback loads.
IMAGE = Value("image")
LONG_TEXT = Value("text", high=4096)
CALLBACK = Value("callback")
# An id of the document's own: an XML name, unique in the whole document.
OWN_ID = Value("name")
# The name of one of Office's built-in controls, images or menus.
BUILTIN_ID = Value("name")
QUALIFIED_ID = Value("qualified name")
KEYTIP = Value("keytip", high=3)
FLAG = Value("boolean")
COUNT = Value("integer")
PIXELS = Value("integer", high=4096)
PERCENT = Value("integer", high=99)
WIDTH = Value("integer", high=10000)
SIZE = Value("choice", choices=("normal", "large"))
BOX_STYLE = Value("choice", choices=("horizontal", "vertical"))
SHOW_IN_RIBBON = Value("choice", choices=("false", "0"))
TASK_SIZES = Value(
    "choice",
    choices=("largeMediumSmall", "largeMedium", "large", "mediumSmall", "medium", "small"),
)
ALIGNMENT = Value(
    "choice",
    choices=(
        "topLeft",
        "top",
        "topRight",
        "left",
        "center",
        "right",
        "bottomLeft",
        "bottom",
        "bottomRight",
    ),
)
EXPAND = Value("choice", choices=("horizontal", "vertical", "both", "neither"))
LAYOUT = Value("choice", choices=("horizontal", "vertical"))
GROUP_STYLE = Value("choice", choices=("normal", "warning", "error"))
BUTTON_STYLE = Value("choice", choices=("normal", "borderless", "large"))

# The identity attributes. An element that takes two or more of them must have
# exactly one (Form.identity); one that takes a single one has it optional
# (item) or required, as its form says.
IDENTITY = ("id", "idQ", "idMso")

# Attributes that come together, by a short name that the form tables use.
BUNDLES: dict[str, dict[str, Value]] = {
    "ID4": {"id": OWN_ID, "idQ": QUALIFIED_ID, "idMso": BUILTIN_ID, "tag": TEXT},
    # Containers and separators: no built-in form; tag only in 2009/07 (see schema()).
    "IDc": {"id": OWN_ID, "idQ": QUALIFIED_ID, "tag": TEXT},
    # A copy of a built-in control: no id of its own.
    "CLONE": {"idQ": QUALIFIED_ID, "idMso": BUILTIN_ID, "tag": TEXT},
    # A control of the quick access toolbar: its id may name a control of the ribbon.
    "QATID": {"id": BUILTIN_ID, "idQ": QUALIFIED_ID, "idMso": BUILTIN_ID},
    "POS": {
        "insertAfterMso": BUILTIN_ID,
        "insertBeforeMso": BUILTIN_ID,
        "insertAfterQ": QUALIFIED_ID,
        "insertBeforeQ": QUALIFIED_ID,
    },
    "LBL": {"label": TEXT, "getLabel": CALLBACK},
    "IMG": {"image": IMAGE, "imageMso": BUILTIN_ID, "getImage": CALLBACK},
    "TIP": {
        "screentip": TEXT,
        "supertip": TEXT,
        "getScreentip": CALLBACK,
        "getSupertip": CALLBACK,
    },
    "EN": {"enabled": FLAG, "getEnabled": CALLBACK},
    "VIS": {"visible": FLAG, "getVisible": CALLBACK},
    "KT": {"keytip": KEYTIP, "getKeytip": CALLBACK},
    "SHL": {"showLabel": FLAG, "getShowLabel": CALLBACK},
    "SHI": {"showImage": FLAG, "getShowImage": CALLBACK},
    "DESC": {"description": LONG_TEXT, "getDescription": CALLBACK},
    "SIZE": {"size": SIZE, "getSize": CALLBACK},
    "TITLE": {"title": TEXT, "getTitle": CALLBACK},
    "ACT": {"onAction": CALLBACK},
    "LIST": {
        "showItemImage": FLAG,
        "getItemCount": CALLBACK,
        "getItemLabel": CALLBACK,
        "getItemScreentip": CALLBACK,
        "getItemSupertip": CALLBACK,
        "getItemImage": CALLBACK,
        "getItemID": CALLBACK,
        "sizeString": TEXT,
    },
    "ALT": {"altText": LONG_TEXT, "getAltText": CALLBACK},
    "HELP": {"helperText": LONG_TEXT, "getHelperText": CALLBACK},
    "PRESSED": {"getPressed": CALLBACK},
    "TEXTBOX": {
        "maxLength": COUNT,
        "getText": CALLBACK,
        "onChange": CALLBACK,
        "sizeString": TEXT,
    },
    "SELECTED": {"getSelectedItemID": CALLBACK, "getSelectedItemIndex": CALLBACK},
    "GALLERY": {
        "showItemLabel": FLAG,
        "invalidateContentOnDrop": FLAG,
        "columns": COUNT,
        "rows": COUNT,
        "itemWidth": PIXELS,
        "itemHeight": PIXELS,
        "getItemWidth": CALLBACK,
        "getItemHeight": CALLBACK,
    },
    # A backstage list's items: a comboBox takes these alone, a dropDown and a
    # radioGroup take getSelectedItemIndex as well (SELECTABLE).
    "BSLIST": {"getItemCount": CALLBACK, "getItemLabel": CALLBACK, "getItemID": CALLBACK},
    "SELECTABLE": {"getSelectedItemIndex": CALLBACK},
    "ALIGNED": {"alignLabel": ALIGNMENT, "expand": EXPAND},
    "DEFINITIVE": {"isDefinitive": FLAG},
}

# An attribute and its callback twin, or attributes of which one alone says
# what they all would: an element has at most one of each tuple.
EXCLUSIVE = (
    ("label", "getLabel"),
    ("keytip", "getKeytip"),
    ("visible", "getVisible"),
    ("enabled", "getEnabled"),
    ("description", "getDescription"),
    ("title", "getTitle"),
    ("screentip", "getScreentip"),
    ("supertip", "getSupertip"),
    ("image", "imageMso", "getImage"),
    ("insertAfterMso", "insertBeforeMso", "insertAfterQ", "insertBeforeQ"),
)

# The children of whole sets of forms: tag -> form code.
GROUP_CONTROLS = {
    "control": "K1",
    "labelControl": "L1",
    "button": "B1",
    "toggleButton": "T1",
    "checkBox": "C1",
    "editBox": "E1",
    "comboBox": "CB",
    "dropDown": "DD",
    "gallery": "G1",
    "menu": "M1",
    "dynamicMenu": "Y1",
    "splitButton": "S1",
    "box": "X1",
    "buttonGroup": "X2",
}
MENU_BASE = {
    "control": "K2",
    "button": "B2",
    "checkBox": "C1",
    "gallery": "G2",
    "toggleButton": "T2",
    "menuSeparator": "X4",
}
MENU_CONTROLS = {**MENU_BASE, "splitButton": "S2", "menu": "M2", "dynamicMenu": "Y2"}
TITLED_MENU_CONTROLS = {**MENU_BASE, "splitButton": "S3", "menu": "M3", "dynamicMenu": "Y2"}
BUTTON_GROUP_CONTROLS = {
    "control": "K2",
    "button": "B2",
    "toggleButton": "T2",
    "gallery": "G2",
    "menu": "M2",
    "dynamicMenu": "Y2",
    "splitButton": "S2",
}
CONTEXT_MENU_CONTROLS = {**MENU_CONTROLS, "menuSeparator": "X5"}
QAT_CONTROLS = {"control": "K3", "button": "B2", "separator": "X3"}
BACKSTAGE_CONTROLS = {
    "button": "BGB",
    "checkBox": "BCK",
    "editBox": "BED",
    "dropDown": "BDD",
    "radioGroup": "BRG",
    "comboBox": "BCO",
    "hyperlink": "BHL",
    "labelControl": "BLC",
    "groupBox": "BGX",
    "layoutContainer": "BLY",
    "imageControl": "BIC",
}
BACKSTAGE_GROUPS = {"group": "BG", "taskGroup": "BTG"}
MENU_GROUP_CONTROLS = {"button": "BMB", "checkBox": "BMC", "menu": "BSM", "toggleButton": "BMT"}

# Without an upper bound worth the name: the schema repeats a bounded list
# inside a bounded list.
MANY = 1_000_000


@dataclass(frozen=True)
class Run:
    """Children in one place of an element's content: any of the tags, in
    any order, low..high of them together."""

    children: dict[str, str]
    low: int = 0
    high: int = 1


@dataclass(frozen=True)
class Form:
    """An element in one context: its tag, attributes, required attributes and
    content. The content is a choice of sequences of runs (none: the element
    is empty); unordered content takes each of its tags at most once, in any
    order."""

    tag: str
    attributes: dict[str, Value]
    required: tuple[str, ...] = ()
    content: tuple[tuple[Run, ...], ...] = ((),)
    unordered: bool = False

    @functools.cached_property
    def identity(self) -> tuple[str, ...]:
        """The identity attributes of which the element has exactly one: none for
        an element with a single one, which is optional (item) or required."""
        names = tuple(name for name in IDENTITY if name in self.attributes)
        return names if len(names) > 1 else ()

    @functools.cached_property
    def exclusive(self) -> tuple[tuple[str, ...], ...]:
        """The tuples of EXCLUSIVE of which the element takes two or more."""
        return tuple(
            kept
            for kept in (
                tuple(name for name in names if name in self.attributes) for names in EXCLUSIVE
            )
            if len(kept) > 1
        )

    def children(self) -> dict[str, str]:
        return {
            tag: code
            for sequence in self.content
            for run in sequence
            for tag, code in run.children.items()
        }


def sequence(*runs: Run) -> tuple[tuple[Run, ...], ...]:
    return (runs,)


def mix(children: dict[str, str], high: int = 1000, low: int = 0) -> tuple[tuple[Run, ...], ...]:
    return ((Run(children, low, high),),)


def optional(tag: str, code: str) -> Run:
    return Run({tag: code})


@dataclass
class _Row:
    tag: str
    bundles: str
    extra: dict[str, Value] = field(default_factory=dict)
    content: tuple[tuple[Run, ...], ...] = ((),)
    required: tuple[str, ...] = ()
    unordered: bool = False


# The ribbon's controls, each form by its code: tag, attribute bundles, further attributes.
_CONTROLS: dict[str, _Row] = {
    "B1": _Row("button", "ID4 POS LBL IMG TIP EN VIS KT SHL SHI DESC SIZE ACT"),
    "B2": _Row("button", "ID4 POS LBL IMG TIP EN VIS KT SHL SHI DESC ACT"),
    "B3": _Row("button", "ID4 POS LBL IMG TIP EN KT SHL SHI DESC ACT"),
    "T1": _Row("toggleButton", "ID4 POS LBL IMG TIP EN VIS KT SHL SHI DESC SIZE ACT PRESSED"),
    "T2": _Row("toggleButton", "ID4 POS LBL IMG TIP EN VIS KT SHL SHI DESC ACT PRESSED"),
    "T3": _Row("toggleButton", "ID4 POS LBL IMG TIP EN KT SHL SHI DESC ACT PRESSED"),
    "C1": _Row("checkBox", "ID4 POS LBL TIP EN VIS KT DESC ACT PRESSED"),
    "L1": _Row("labelControl", "ID4 POS LBL TIP EN VIS SHL"),
    "E1": _Row("editBox", "ID4 POS LBL IMG TIP EN VIS KT SHL SHI TEXTBOX"),
    "CB": _Row(
        "comboBox",
        "ID4 POS LBL IMG TIP EN VIS KT SHL SHI LIST TEXTBOX",
        {"invalidateContentOnDrop": FLAG},
        mix({"item": "I1"}),
    ),
    "DD": _Row(
        "dropDown",
        "ID4 POS LBL IMG TIP EN VIS KT SHL SHI ACT LIST SELECTED",
        {"showItemLabel": FLAG},
        sequence(Run({"item": "I1"}, 0, 1000), Run({"button": "B2"}, 0, 16)),
    ),
    "G1": _Row(
        "gallery",
        "ID4 POS LBL IMG TIP EN VIS KT SHL SHI DESC SIZE ACT LIST SELECTED GALLERY",
        content=sequence(Run({"item": "I1"}, 0, 1000), Run({"button": "B2"}, 0, 16)),
    ),
    "G2": _Row(
        "gallery",
        "ID4 POS LBL IMG TIP EN VIS KT SHL SHI DESC ACT LIST SELECTED GALLERY",
        content=sequence(Run({"item": "I1"}, 0, 1000), Run({"button": "B2"}, 0, 16)),
    ),
    "M1": _Row(
        "menu",
        "ID4 POS LBL IMG TIP EN VIS KT SHL SHI DESC SIZE",
        {"itemSize": SIZE},
        mix(MENU_CONTROLS),
    ),
    "M2": _Row(
        "menu",
        "ID4 POS LBL IMG TIP EN VIS KT SHL SHI DESC",
        {"itemSize": SIZE},
        mix(MENU_CONTROLS),
    ),
    "M3": _Row(
        "menu",
        "ID4 POS LBL IMG TIP EN VIS KT SHL SHI TITLE",
        {"itemSize": SIZE},
        mix(TITLED_MENU_CONTROLS),
    ),
    "Y1": _Row(
        "dynamicMenu",
        "ID4 POS LBL IMG TIP EN VIS KT SHL SHI DESC SIZE",
        {"getContent": CALLBACK, "invalidateContentOnDrop": FLAG},
        required=("getContent",),
    ),
    "Y2": _Row(
        "dynamicMenu",
        "ID4 POS LBL IMG TIP EN VIS KT SHL SHI DESC",
        {"getContent": CALLBACK, "invalidateContentOnDrop": FLAG},
        required=("getContent",),
    ),
    # A split button's button, if any, comes first and needs the menu after it.
    "S1": _Row(
        "splitButton",
        "ID4 POS EN VIS KT SHL SIZE",
        content=(
            (optional("menu", "M2"),),
            (Run({"button": "B3", "toggleButton": "T3"}, 1, 1), Run({"menu": "M2"}, 1, 1)),
        ),
    ),
    "S2": _Row(
        "splitButton",
        "ID4 POS EN VIS KT SHL",
        content=(
            (optional("menu", "M2"),),
            (Run({"button": "B3", "toggleButton": "T3"}, 1, 1), Run({"menu": "M2"}, 1, 1)),
        ),
    ),
    "S3": _Row(
        "splitButton",
        "ID4 POS EN VIS KT SHL",
        content=(
            (optional("menu", "M3"),),
            (Run({"button": "B3", "toggleButton": "T3"}, 1, 1), Run({"menu": "M3"}, 1, 1)),
        ),
    ),
    "K1": _Row("control", "CLONE POS LBL IMG TIP EN VIS KT SHL SHI DESC SIZE"),
    "K2": _Row("control", "CLONE POS LBL IMG TIP EN VIS KT SHL SHI"),
    "K3": _Row("control", "QATID POS LBL IMG TIP EN VIS KT SHL SHI DESC SIZE"),
    "I1": _Row(
        "item",
        "",
        {
            "id": OWN_ID,
            "label": TEXT,
            "image": IMAGE,
            "imageMso": BUILTIN_ID,
            "screentip": TEXT,
            "supertip": TEXT,
        },
    ),
    "X1": _Row("box", "IDc POS VIS", {"boxStyle": BOX_STYLE}, mix(GROUP_CONTROLS)),
    "X2": _Row("buttonGroup", "IDc POS VIS", content=mix(BUTTON_GROUP_CONTROLS)),
    "X3": _Row("separator", "IDc POS VIS"),
    "X4": _Row("menuSeparator", "IDc POS TITLE"),
    "X5": _Row("menuSeparator", "IDc POS"),
}

# The document and the ribbon's skeleton.
_SKELETON: dict[str, _Row] = {
    "customUI": _Row(
        "customUI",
        "",
        {"onLoad": CALLBACK, "loadImage": CALLBACK},
        sequence(
            optional("commands", "commands"),
            optional("ribbon", "ribbon"),
            optional("backstage", "backstage"),
            optional("contextMenus", "contextMenus"),
        ),
    ),
    "commands": _Row("commands", "", content=mix({"command": "command"}, 5000, 1)),
    "command": _Row("command", "EN ACT", {"idMso": BUILTIN_ID}, required=("idMso",)),
    "ribbon": _Row(
        "ribbon",
        "",
        {"startFromScratch": FLAG},
        sequence(
            optional("officeMenu", "officeMenu"),
            optional("qat", "qat"),
            optional("tabs", "tabs"),
            optional("contextualTabs", "contextualTabs"),
        ),
        unordered=True,
    ),
    "officeMenu": _Row("officeMenu", "", content=mix(TITLED_MENU_CONTROLS)),
    "qat": _Row(
        "qat",
        "",
        content=sequence(
            optional("sharedControls", "sharedControls"),
            optional("documentControls", "documentControls"),
        ),
    ),
    "sharedControls": _Row("sharedControls", "", content=mix(QAT_CONTROLS)),
    "documentControls": _Row("documentControls", "", content=mix(QAT_CONTROLS)),
    "tabs": _Row("tabs", "", content=mix({"tab": "tab"}, 100, 1)),
    "contextualTabs": _Row("contextualTabs", "", content=mix({"tabSet": "tabSet"}, 100, 1)),
    "tabSet": _Row(
        "tabSet", "VIS", {"idMso": BUILTIN_ID}, mix({"tab": "tab"}, 50), required=("idMso",)
    ),
    "tab": _Row("tab", "ID4 POS LBL VIS KT", content=mix({"group": "group"}, 100)),
    "group": _Row(
        "group",
        "ID4 POS LBL IMG TIP VIS KT",
        {"autoScale": FLAG, "centerVertically": FLAG},
        sequence(
            Run({**GROUP_CONTROLS, "separator": "X3"}, 0, 1000),
            optional("dialogBoxLauncher", "dialogBoxLauncher"),
        ),
    ),
    "dialogBoxLauncher": _Row(
        "dialogBoxLauncher", "", content=sequence(Run({"button": "B2"}, 1, 1))
    ),
    "contextMenus": _Row("contextMenus", "", content=mix({"contextMenu": "contextMenu"}, 1000, 1)),
    "contextMenu": _Row(
        "contextMenu",
        "",
        {"idMso": BUILTIN_ID},
        mix(CONTEXT_MENU_CONTROLS),
        required=("idMso",),
    ),
}

# Backstage, 2009/07 only.
_BACKSTAGE: dict[str, _Row] = {
    "backstage": _Row(
        "backstage",
        "",
        {"onShow": CALLBACK, "onHide": CALLBACK},
        mix({"tab": "BT", "button": "BFC"}, 255),
    ),
    "BT": _Row(
        "tab",
        "ID4 POS LBL EN VIS KT TITLE",
        {
            "columnWidthPercent": PERCENT,
            "firstColumnMinWidth": WIDTH,
            "firstColumnMaxWidth": WIDTH,
            "secondColumnMinWidth": WIDTH,
            "secondColumnMaxWidth": WIDTH,
        },
        sequence(optional("firstColumn", "firstColumn"), optional("secondColumn", "secondColumn")),
    ),
    # Either one task form group alone or groups and task groups.
    "firstColumn": _Row(
        "firstColumn",
        "",
        content=(
            (optional("taskFormGroup", "BTF"),),
            (Run(BACKSTAGE_GROUPS, 0, 1000),),
        ),
    ),
    "secondColumn": _Row("secondColumn", "", content=mix(BACKSTAGE_GROUPS)),
    "BG": _Row(
        "group",
        "ID4 POS LBL VIS SHL HELP",
        {"style": GROUP_STYLE, "getStyle": CALLBACK},
        sequence(
            optional("primaryItem", "primaryItem"),
            optional("topItems", "topItems"),
            optional("bottomItems", "bottomItems"),
        ),
    ),
    "primaryItem": _Row(
        "primaryItem", "", content=sequence(Run({"button": "BPB", "menu": "BPM"}, 0, 1))
    ),
    "topItems": _Row("topItems", "", content=mix(BACKSTAGE_CONTROLS, MANY)),
    "bottomItems": _Row("bottomItems", "", content=mix(BACKSTAGE_CONTROLS, MANY)),
    "BGX": _Row("groupBox", "IDc LBL", {"expand": EXPAND}, mix(BACKSTAGE_CONTROLS)),
    "BLY": _Row(
        "layoutContainer",
        "IDc",
        {"align": ALIGNMENT, "expand": EXPAND, "layoutChildren": LAYOUT},
        mix(BACKSTAGE_CONTROLS),
    ),
    "BTG": _Row(
        "taskGroup",
        "ID4 POS LBL VIS SHL HELP",
        {"allowedTaskSizes": TASK_SIZES},
        mix({"category": "BTC"}, 100),
    ),
    "BTC": _Row("category", "ID4 POS LBL VIS", content=mix({"task": "BTT"})),
    "BTT": _Row("task", "ID4 POS LBL IMG EN VIS KT DESC ACT DEFINITIVE"),
    "BTF": _Row(
        "taskFormGroup",
        "ID4 LBL VIS SHL HELP",
        {"allowedTaskSizes": TASK_SIZES},
        mix({"category": "BFC_CATEGORY"}, 100),
    ),
    "BFC_CATEGORY": _Row("category", "ID4 POS LBL VIS", content=mix({"task": "BFT"})),
    "BFT": _Row("task", "ID4 POS LBL IMG EN VIS KT DESC", content=mix({"group": "BG"})),
    "BPM": _Row("menu", "IDc LBL IMG TIP EN VIS KT", content=mix({"menuGroup": "BMG"})),
    "BMG": _Row("menuGroup", "IDc LBL", {"itemSize": SIZE}, mix(MENU_GROUP_CONTROLS)),
    "BSM": _Row("menu", "IDc LBL IMG EN VIS KT DESC", content=mix({"menuGroup": "BMG"})),
    "BFC": _Row("button", "IDc POS LBL IMG EN VIS KT ACT DEFINITIVE", {"idMso": BUILTIN_ID}),
    "BPB": _Row("button", "IDc LBL IMG TIP EN VIS KT ACT DEFINITIVE"),
    "BGB": _Row(
        "button",
        "IDc LBL IMG TIP EN VIS KT ACT DEFINITIVE",
        {"expand": EXPAND, "style": BUTTON_STYLE},
    ),
    "BMB": _Row("button", "IDc LBL IMG EN VIS KT DESC ACT DEFINITIVE"),
    "BCK": _Row("checkBox", "IDc LBL TIP EN VIS KT DESC ACT PRESSED", {"expand": EXPAND}),
    "BMC": _Row("checkBox", "IDc LBL EN VIS KT DESC ACT PRESSED"),
    "BMT": _Row("toggleButton", "IDc LBL IMG EN VIS KT DESC ACT PRESSED"),
    "BED": _Row(
        "editBox",
        "IDc LBL EN VIS KT ALIGNED",
        {"getText": CALLBACK, "onChange": CALLBACK, "maxLength": COUNT, "sizeString": TEXT},
    ),
    "BDD": _Row(
        "dropDown",
        "IDc LBL TIP EN VIS KT ACT ALIGNED BSLIST SELECTABLE",
        {"sizeString": TEXT},
        mix({"item": "BI"}),
    ),
    "BRG": _Row(
        "radioGroup",
        "IDc LBL EN VIS KT ACT ALIGNED BSLIST SELECTABLE",
        content=mix({"radioButton": "BR"}),
    ),
    "BCO": _Row(
        "comboBox",
        "IDc LBL EN VIS KT ALIGNED BSLIST",
        {"getText": CALLBACK, "onChange": CALLBACK, "sizeString": TEXT},
        mix({"item": "BI"}),
    ),
    "BI": _Row("item", "", {"id": OWN_ID, "label": TEXT, "getLabel": CALLBACK}),
    "BR": _Row("radioButton", "", {"id": OWN_ID, "label": TEXT, "getLabel": CALLBACK}),
    "BHL": _Row(
        "hyperlink",
        "IDc LBL IMG TIP EN VIS KT ACT ALIGNED",
        {"target": TEXT, "getTarget": CALLBACK},
    ),
    "BLC": _Row("labelControl", "IDc LBL EN VIS ALIGNED", {"noWrap": FLAG}),
    "BIC": _Row("imageControl", "IDc IMG EN VIS ALT"),
}

# The forms and children of one namespace only, and the attributes of 2009/07 alone.
ONLY_2006 = ("officeMenu", "M3", "S3")
ONLY_2009 = ("backstage", "contextMenus", "contextMenu", "X5", *_BACKSTAGE)
ATTRIBUTES_2009 = {"group": ("autoScale", "centerVertically")}
GALLERY_2009 = {"showInRibbon": SHOW_IN_RIBBON}


def _attributes(row: _Row, newer: bool) -> dict[str, Value]:
    attributes: dict[str, Value] = {}
    for bundle in row.bundles.split():
        attributes.update(BUNDLES[bundle])
        if bundle == "IDc" and not newer:
            del attributes["tag"]
    attributes.update(row.extra)
    return attributes


def schema(namespace: str) -> dict[str, Form]:
    """The forms of the namespace's schema by code; "customUI" is the root's."""
    newer = namespace == NAMESPACE_2009
    left_out = ONLY_2006 if newer else ONLY_2009
    rows = {**_CONTROLS, **_SKELETON, **(_BACKSTAGE if newer else {})}
    forms = {}
    for code, row in rows.items():
        if code in left_out:
            continue
        attributes = _attributes(row, newer)
        if code in ("G1", "G2") and newer:
            attributes.update(GALLERY_2009)
        if not newer:
            for name in ATTRIBUTES_2009.get(code, ()):
                attributes.pop(name, None)
        content = tuple(
            tuple(
                Run(
                    {tag: child for tag, child in run.children.items() if child not in left_out}
                    | ({"separator": "X3"} if newer and code == "X2" else {}),
                    run.low,
                    run.high,
                )
                for run in runs
                if any(child not in left_out for child in run.children.values())
            )
            for runs in row.content
        )
        forms[code] = Form(row.tag, attributes, row.required, content, row.unordered)
    return forms


SCHEMAS = {namespace: schema(namespace) for namespace in NAMESPACES}
