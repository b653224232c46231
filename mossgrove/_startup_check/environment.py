"""Where the check runs: the interpreter's Requires-Python, the command that
installs mossgrove here, a checkout's mossgrove/ that shadows the installed one."""

from __future__ import annotations

import importlib.metadata
import re
import sys
import tomllib
from pathlib import Path

from .report import DISTRIBUTION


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


def install_hint(
    distribution: importlib.metadata.Distribution | None, *, again: bool = False
) -> str:
    """The command that installs mossgrove into this interpreter (again: over
    the installed one), or why it cannot."""
    checkout = package_dir().parent
    target = checkout if (checkout / "pyproject.toml").is_file() else Path("<the mossgrove wheel>")
    reinstall = " --force-reinstall" if again else ""
    command = f'"{sys.executable}" -m pip install{reinstall} "{target}"'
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
