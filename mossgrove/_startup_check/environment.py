"""Where the check runs: the interpreter's Requires-Python, the command that
installs mossgrove here, a checkout's mossgrove/ that shadows the installed one."""

from __future__ import annotations

import importlib.metadata
import re
import sys
import sysconfig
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


# The platform tag of the wheel built for each interpreter platform
# (sysconfig's name): a 64-bit or a 32-bit Windows CPython, whose bitness is
# Excel's, and Linux x86_64. A manylinux wheel's name lists every tag that
# auditwheel found it consistent with: the pattern matches it.
WHEEL_PLATFORMS = {
    "win-amd64": "win_amd64",
    "win32": "win32",
    "linux-x86_64": "manylinux*_x86_64",
}


def wheel_for_this_interpreter(version: str | None) -> str | None:
    """The file name of the mossgrove wheel that fits this interpreter (its
    CPython version and platform), quoted for a shell unless it is a pattern;
    None where no wheel is built for it."""
    platform_tag = WHEEL_PLATFORMS.get(sysconfig.get_platform())
    if platform_tag is None or sys.implementation.name != "cpython":
        return None
    tag = "cp{}{}".format(*sys.version_info[:2])
    name = f"{DISTRIBUTION}-{version or '<version>'}-{tag}-{tag}-{platform_tag}.whl"
    return name if "*" in name and version else f'"{name}"'


def admitted_versions(specifier: str) -> list[str]:
    """The CPython 3 minor versions that a Requires-Python admits, at some micro release."""
    return [
        f"3.{minor}"
        for minor in range(100)
        if any(satisfies((3, minor, micro), specifier) for micro in (0, 99))
    ]


def install_hint(
    distribution: importlib.metadata.Distribution | None, *, again: bool = False
) -> str:
    """The command that installs mossgrove into this interpreter (again: over
    the installed one), or why it cannot: from the checkout this check is in,
    else the wheel that fits this interpreter."""
    checkout = package_dir().parent
    in_checkout = (checkout / "pyproject.toml").is_file()
    version = distribution.version if distribution is not None else None
    wheel = wheel_for_this_interpreter(version)
    if in_checkout:
        target = f'"{checkout}"'
    elif wheel is None:
        target = (
            f'"<a checkout of {DISTRIBUTION}: no wheel is built for {sysconfig.get_platform()}>"'
        )
    else:
        target = wheel
    reinstall = " --force-reinstall" if again else ""
    command = f'"{sys.executable}" -m pip install{reinstall} {target}'
    specifier, source = requires_python(distribution)
    running = ".".join(map(str, sys.version_info[:3]))
    if specifier and satisfies(sys.version_info[:3], specifier) is False:
        admitted = admitted_versions(specifier)
        among = f" ({', '.join(admitted)})" if admitted else ""
        elsewhere = (
            f'"{checkout}"' if in_checkout else f'"<the {DISTRIBUTION} wheel of that Python>"'
        )
        return (
            f"it cannot be installed here: {DISTRIBUTION} requires Python {specifier} "
            f"(from {source}) and this is Python {running}: install it with the pip of a Python "
            f"that it admits{among}: <python> -m pip install {elsewhere}"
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
