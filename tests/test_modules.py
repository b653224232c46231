"""modules(): the package modules that the host loads at start-up."""

from __future__ import annotations

import mossgrove.pyxll as pyxll
from harness.facts import PACKAGE_MODULES

EXPECTED = list(PACKAGE_MODULES)


def test_returns_the_five_names_in_order_as_a_list() -> None:
    names = pyxll.modules()
    assert type(names) is list
    assert names == EXPECTED
    assert all(type(name) is str for name in names)


def test_each_call_returns_a_new_list_of_the_same_string_objects() -> None:
    first, second = pyxll.modules(), pyxll.modules()
    assert first is not second
    assert all(a is b for a, b in zip(first, second, strict=True))


def test_changing_a_returned_list_does_not_change_the_next() -> None:
    names = pyxll.modules()
    names.append("mossgrove.extra")
    names[0] = "changed"
    del names[1]
    assert pyxll.modules() == EXPECTED
    names.clear()
    assert pyxll.modules() == EXPECTED


def test_every_named_module_imports() -> None:
    import importlib

    for name in pyxll.modules():
        module = importlib.import_module(name)
        assert module.__name__ == name
        assert module.__doc__
