"""Runs the PyXLL host's start-up sequence against the installed mossgrove, without Excel.

Finds the distribution's ``pyxll`` entry points, calls ``modules()`` and imports
every module it names, calls ``ribbon()`` and parses the document, then prints
a short report. Any failure prints the exception with its traceback and the
command exits with status 1.

Run it with the interpreter that mossgrove is installed in:

    .venv/bin/python scripts/host_startup.py
"""

from __future__ import annotations

import importlib
import importlib.metadata
import sys
import traceback
import xml.etree.ElementTree as ElementTree
from collections.abc import Callable
from typing import Any

DISTRIBUTION = "mossgrove"
CUSTOM_UI = "{http://schemas.microsoft.com/office/2009/07/customui}"


def load_entry_points() -> dict[str, Callable[[], Any]]:
    """The distribution's pyxll entry points, loaded, by name."""
    distribution = importlib.metadata.distribution(DISTRIBUTION)
    found = {ep.name: ep for ep in distribution.entry_points if ep.group == "pyxll"}
    missing = {"modules", "ribbon"} - found.keys()
    if missing:
        raise LookupError(f"{DISTRIBUTION} declares no pyxll entry point {sorted(missing)}")
    return {name: ep.load() for name, ep in found.items()}


def import_startup_modules(names: list[str]) -> list[tuple[str, BaseException | None]]:
    """Imports each named module as the host does; records the failure, if any, per module."""
    results: list[tuple[str, BaseException | None]] = []
    for name in names:
        try:
            importlib.import_module(name)
        except Exception as error:  # the host reports a module that fails and goes on
            results.append((name, error))
        else:
            results.append((name, None))
    return results


def describe_ribbon(text: str) -> tuple[list[str], list[str]]:
    """Tab ids and group ids of a customUI ribbon document."""
    root = ElementTree.fromstring(text)
    if root.tag != f"{CUSTOM_UI}customUI":
        raise ValueError(f"the ribbon document's root is {root.tag}, not customUI")
    tabs = [tab.get("id", "?") for tab in root.iter(f"{CUSTOM_UI}tab")]
    groups = [group.get("id", "?") for group in root.iter(f"{CUSTOM_UI}group")]
    return tabs, groups


def main() -> int:
    try:
        entry_points = load_entry_points()
        names = entry_points["modules"]()
        imported = import_startup_modules(names)
        ribbon_path, ribbon_text = entry_points["ribbon"]()
        tabs, groups = describe_ribbon(ribbon_text)
    except Exception:
        traceback.print_exc()
        return 1

    print(f"{DISTRIBUTION} start-up, as the PyXLL host runs it")
    print(f"modules() named {len(names)} modules:")
    for name, error in imported:
        status = "imported" if error is None else f"FAILED ({type(error).__name__}: {error})"
        print(f"  {name:<22} {status}")
    print("ribbon():")
    print(f"  path   {ribbon_path}")
    print(f"  size   {len(ribbon_text)} characters")
    print(f"  tabs   {', '.join(tabs)}")
    print(f"  groups {', '.join(groups)}")

    failures = [(name, error) for name, error in imported if error is not None]
    for name, error in failures:
        print(f"\nimport of {name} failed:", file=sys.stderr)
        traceback.print_exception(error)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
