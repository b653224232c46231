"""The module's strings, wherever Python code can reach them, are what its
string table makes: ASCII strings (str.isascii() reads the string's kind, not
its characters) and, for the identifiers, the interned copy, so that a look-up
by them compares by identity. Equal values alone would not show either.

They are reached as the functions' names, their code objects' names, file and
local names, the module dictionary's keys, the items modules() returns, and
the names and arguments that ribbon() and the import hand to a callee: hooks
on builtins, on an os stand-in and on the opened file record what they get.
"""

from __future__ import annotations

from typing import Any

import pytest

from support import ENTRY_HELPERS, run_python

STRINGS_SCRIPT = (
    ENTRY_HELPERS
    + r"""
import builtins, os
real_open, real_dirname, real_join = builtins.open, os.path.dirname, os.path.join
received = {}
file_kind = {"without": None}

def keep(where, name):
    received.setdefault(where, name)

class Handle:
    def __init__(self, path):
        self.file = real_open(path)
    def __getattr__(self, name):
        keep("attribute of the file: " + name, name)
        return self.file.read
    def __enter__(self):
        return self
    def __exit__(self, *details):
        self.file.close()

class WithoutEnter:
    def __init__(self, path):
        pass
    def __exit__(self, *details):
        pass

class WithoutExit:
    def __init__(self, path):
        pass
    def __enter__(self):
        return self

def opener(path):
    return {None: Handle, "__enter__": WithoutEnter, "__exit__": WithoutExit}[
        file_kind["without"]](path)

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

# The import reads open from builtins by attribute: missing, the hook answers.
del builtins.open
builtins.__getattr__ = builtins_hook
try:
    import mossgrove.pyxll as m
finally:
    builtins.open = real_open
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

for function in (m.modules, m.ribbon):
    name = function.__code__.co_name
    received[name + ".__name__"] = function.__name__
    received[name + ".__qualname__"] = function.__qualname__
    received[name + ".__module__"] = function.__module__
    received[name + ".__code__.co_name"] = function.__code__.co_name
    received[name + ".__code__.co_filename"] = function.__code__.co_filename
for position, local in enumerate(m.ribbon.__code__.co_varnames):
    received[f"ribbon.__code__.co_varnames[{position}]"] = local
for key in vars(m):
    if key in ("modules", "ribbon"):
        received["module dictionary key " + key] = key
for position, module_name in enumerate(m.modules()):
    received[f"modules()[{position}]"] = module_name

def interned(text):
    # A fresh copy, interned: the interned copy comes back, if text is it. (sys.intern
    # of text itself would intern text on the spot.)
    return sys.intern(text[:1] + text[1:]) is text

emit({where: [text, text.isascii(), interned(text)] for where, text in received.items()})
"""
)

# Where each string is reached, its text, and whether the table interns it
# (None: not an identifier, nothing promised).
EXPECTED: dict[str, tuple[str, bool | None]] = {
    "builtins attribute: open": ("open", True),
    "builtins attribute: os": ("os", True),
    "builtins attribute: __file__": ("__file__", True),
    "attribute of os: path": ("path", True),
    "attribute of os.path: join": ("join", True),
    "attribute of os.path: dirname": ("dirname", True),
    "attribute of the file: read": ("read", True),
    "join argument 1": ("ribbon", True),
    "join argument 2": ("ribbon.xml", None),
    "AttributeError for __enter__": ("__enter__", True),
    "AttributeError for __exit__": ("__exit__", True),
    "modules.__name__": ("modules", True),
    "modules.__qualname__": ("modules", True),
    "modules.__module__": ("mossgrove.pyxll", True),
    "modules.__code__.co_name": ("modules", True),
    "modules.__code__.co_filename": ("mossgrove\\pyxll", None),
    "ribbon.__name__": ("ribbon", True),
    "ribbon.__qualname__": ("ribbon", True),
    "ribbon.__module__": ("mossgrove.pyxll", True),
    "ribbon.__code__.co_name": ("ribbon", True),
    "ribbon.__code__.co_filename": ("mossgrove\\pyxll", None),
    "ribbon.__code__.co_varnames[0]": ("ribbon_file", True),
    "ribbon.__code__.co_varnames[1]": ("fh", True),
    "ribbon.__code__.co_varnames[2]": ("ribbon_xml", True),
    "module dictionary key modules": ("modules", True),
    "module dictionary key ribbon": ("ribbon", True),
    "modules()[0]": ("mossgrove.data", None),
    "modules()[1]": ("mossgrove.optimize", None),
    "modules()[2]": ("mossgrove.params", None),
    "modules()[3]": ("mossgrove.plot", None),
    "modules()[4]": ("mossgrove.risk", None),
}


@pytest.fixture(scope="module")
def reached() -> dict[str, Any]:
    """Each string as reached in a fresh interpreter: [text, isascii, interned]."""
    found = run_python(STRINGS_SCRIPT).json()
    assert isinstance(found, dict)
    return found


def test_every_place_is_reached(reached: dict[str, Any]) -> None:
    assert {where: text for where, (text, _, _) in reached.items()} == {
        where: text for where, (text, _) in EXPECTED.items()
    }


@pytest.mark.parametrize("where", list(EXPECTED))
def test_string_is_ascii_and_interned_as_the_table_says(
    where: str, reached: dict[str, Any]
) -> None:
    text, is_ascii, is_interned = reached[where]
    assert is_ascii, f"{where}: {text!r} is not an ASCII string"
    if EXPECTED[where][1]:
        assert is_interned, f"{where}: {text!r} is not the interned copy"
