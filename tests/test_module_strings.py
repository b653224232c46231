"""The module's strings, wherever Python code can reach them, are what its
string table and its entry points' records make: ASCII strings (str.isascii() reads the string's kind, not
its characters) and, for the identifiers, the interned copy, so that a look-up
by them compares by identity. Equal values alone would not show either.

They are reached as the functions' names, their code objects' names, file and
local names, the module dictionary's keys, the texts a function returns, and
the names and arguments that ribbon() and the import hand to a callee: hooks
on builtins, on an os stand-in and on the opened file record what they get,
as do the os module and its spec that the import finds in the module table,
and a key of the module dictionary that the names looked up there are
compared with. Every string the hooks get at a place counts, so that a name
that the interpreter hands over there too cannot hide the module's own.
"""

from __future__ import annotations

from typing import Any

import pytest

from harness.facts import (
    FUNCTIONS,
    LOCAL_NAMES,
    MODULE_NAME,
    RECORD_STRINGS,
    RETURNED_TEXTS,
    SOURCE_PATH,
    STRING_TABLE,
)
from harness.processes import ENTRY_HELPERS, run_python

STRINGS_SCRIPT = (
    ENTRY_HELPERS
    + r"""
import builtins, importlib.util, os, types
from harness.openers import handle_type, make_opener
real_open, real_dirname, real_join = builtins.open, os.path.dirname, os.path.join
received = {}
file_kind = {"without": None}

def keep(where, name):
    received.setdefault(where, []).append(name)

# The test opener's handles (harness.openers), read found through
# __getattr__ so that the name the module looks it up by is kept.
def read_by_name(self, name):
    keep("attribute of the file: " + name, name)
    return self.file.read

Handle = handle_type(lacks=("read",), real_open=real_open, __getattr__=read_by_name)
handle_types = {
    None: Handle,
    **{missing: handle_type(Handle, lacks=(missing,)) for missing in ("__enter__", "__exit__")},
}
opener = make_opener(lambda: handle_types[file_kind["without"]])

def join(*parts):
    for position, part in enumerate(parts[1:], 1):
        keep(f"join argument {position}", part)
    return real_join(*parts)

class Path:
    def __getattr__(self, name):
        keep("attribute of os.path: " + name, name)
        return {"dirname": real_dirname, "join": join}[name]

class Os:
    def __getattr__(self, name):
        keep("attribute of os: " + name, name)
        return Path()

def builtins_hook(name):
    keep("builtins attribute: " + name, name)
    if name == "open":
        return opener
    if name == "os":
        return Os()
    if name == "__file__":
        return module_file
    raise AttributeError(name)

class OsModule(types.ModuleType):
    def __getattribute__(self, name):
        keep("attribute of the os module: " + name, name)
        return super().__getattribute__(name)

class OsSpec:
    def __getattr__(self, name):
        keep("attribute of the os module's spec: " + name, name)
        if name == "_initializing":
            return False
        raise AttributeError(name)

class DictionaryKey:
    # A key with the hash of text, entered before text's own key: every
    # look-up of text compares the name it looks up with this key first.
    def __init__(self, text):
        self.text = text
    def __hash__(self):
        return hash(self.text)
    def __eq__(self, other):
        if isinstance(other, str) and other == self.text:
            keep("module dictionary look-up: " + other, other)
        return NotImplemented

# The import, step by step, so that the module dictionary has the key before
# the module's code runs. The import reads open from builtins by attribute:
# missing, the hook answers. The os it imports is the stand-in, finished.
spec = importlib.util.find_spec("mossgrove.pyxll")
m = importlib.util.module_from_spec(spec)
builtins_key = DictionaryKey("__builtins__")
vars(m)[builtins_key] = None
os_module = OsModule("os")
os_module.__spec__ = OsSpec()
sys.modules["os"] = os_module
del builtins.open
builtins.__getattr__ = builtins_hook
try:
    spec.loader.exec_module(m)
finally:
    builtins.open = real_open
    sys.modules["os"] = os
del vars(m)[builtins_key]
module_file = m.__file__
del m.os, m.__file__
m.ribbon()
for missing in ("__enter__", "__exit__"):
    file_kind["without"] = missing
    try:
        m.ribbon()
    except AttributeError as error:
        keep("AttributeError for " + missing, error.args[0])
del builtins.__getattr__

from harness.facts import FUNCTIONS, RETURNED_TEXTS
for function in (getattr(m, name) for name in FUNCTIONS):
    name = function.__code__.co_name
    keep(name + ".__name__", function.__name__)
    keep(name + ".__qualname__", function.__qualname__)
    keep(name + ".__module__", function.__module__)
    keep(name + ".__code__.co_name", function.__code__.co_name)
    keep(name + ".__code__.co_filename", function.__code__.co_filename)
    for position, local in enumerate(function.__code__.co_varnames):
        keep(f"{name}.__code__.co_varnames[{position}]", local)
for key in vars(m):
    if key in FUNCTIONS:
        keep("module dictionary key " + key, key)
# The texts of each function that hands some back, as its result holds them.
for name in (name for name in FUNCTIONS if RETURNED_TEXTS[name]):
    result = getattr(m, name)()
    for position, text in enumerate((result,) if isinstance(result, str) else result):
        keep(f"{name}()[{position}]", text)

def interned(text):
    # A fresh copy, interned: the interned copy comes back, if text is it. (sys.intern
    # of text itself would intern text on the spot.)
    return sys.intern(text[:1] + text[1:]) is text

# Each place: the texts it got, and whether every string it got is ASCII and interned.
emit({
    where: [sorted(set(texts)), all(map(str.isascii, texts)), all(map(interned, texts))]
    for where, texts in received.items()
})
"""
)

# Where each string is reached, its text, whether it is to be interned (None:
# not an identifier, nothing promised) and the entry of the shared string
# table that makes it (None: made from an entry point's record).
EXPECTED: dict[str, tuple[str, bool | None, str | None]] = {
    "builtins attribute: open": ("open", True, None),
    "builtins attribute: os": ("os", True, "os"),
    "builtins attribute: __file__": ("__file__", True, None),
    "attribute of the os module: __spec__": ("__spec__", True, "dunder_spec"),
    "attribute of the os module's spec: _initializing": ("_initializing", True, "initializing"),
    "module dictionary look-up: __builtins__": ("__builtins__", True, "dunder_builtins"),
    "attribute of os: path": ("path", True, None),
    "attribute of os.path: join": ("join", True, None),
    "attribute of os.path: dirname": ("dirname", True, None),
    "attribute of the file: read": ("read", True, None),
    "join argument 1": ("ribbon", True, None),
    "join argument 2": ("ribbon.xml", None, None),
    "AttributeError for __enter__": ("__enter__", True, None),
    "AttributeError for __exit__": ("__exit__", True, None),
    **{
        f"{function}.{attribute}": (function, True, None)
        for function in FUNCTIONS
        for attribute in ("__name__", "__qualname__", "__code__.co_name")
    },
    **{f"{function}.__module__": (MODULE_NAME, True, "module_name") for function in FUNCTIONS},
    **{
        f"{function}.__code__.co_filename": (SOURCE_PATH, None, "source_path")
        for function in FUNCTIONS
    },
    **{
        f"{function}.__code__.co_varnames[{position}]": (local, True, None)
        for function in FUNCTIONS
        for position, local in enumerate(LOCAL_NAMES[function])
    },
    **{f"module dictionary key {function}": (function, True, None) for function in FUNCTIONS},
    **{
        f"{function}()[{position}]": (text, None, None)
        for function, texts in RETURNED_TEXTS.items()
        for position, text in enumerate(texts)
    },
}


@pytest.fixture(scope="module")
def reached() -> dict[str, Any]:
    """Each string as reached in a fresh interpreter: [text, isascii, interned]."""
    found = run_python(STRINGS_SCRIPT).json()
    assert isinstance(found, dict)
    return found


def test_every_place_is_reached(reached: dict[str, Any]) -> None:
    assert {where: texts for where, (texts, _, _) in reached.items()} == {
        where: [text] for where, (text, _, _) in EXPECTED.items()
    }


def test_every_entry_of_the_string_table_has_a_place() -> None:
    """A new entry of the table needs its row here, which names it; each row's
    text is its entry's."""
    assert {field for _, _, field in EXPECTED.values() if field} == set(STRING_TABLE)
    for where, (text, _, field) in EXPECTED.items():
        if field:
            assert STRING_TABLE[field][0] == text, f"{where}: the text of {field}"


def test_every_string_of_every_record_has_a_place() -> None:
    """A string of an entry point's record needs a row with its text, whose
    interning the row checks as the record makes it."""
    places = {(text, interned) for text, interned, field in EXPECTED.values() if field is None}
    for function, strings in RECORD_STRINGS.items():
        for index, (text, interned) in strings.items():
            promise = True if interned else None
            assert (text, promise) in places, f"{function}() {index}: {text!r} reaches no row"


@pytest.mark.parametrize("where", list(EXPECTED))
def test_string_is_ascii_and_interned_as_the_table_says(
    where: str, reached: dict[str, Any]
) -> None:
    texts, is_ascii, is_interned = reached[where]
    assert is_ascii, f"{where}: {texts!r} is not an ASCII string"
    if EXPECTED[where][1]:
        assert is_interned, f"{where}: {texts!r} is not the interned copy"
