"""The PyXLL host's start-up, run without Excel: ``python -m mossgrove``.

Finds the installed distribution's ``pyxll`` entry points, calls ``modules()``
and imports every module it names, calls ``ribbon()``, checks that the
document is pure ASCII and parses it, then reports. Exit status 0 means the
host will start mossgrove, 1 that it will not.

Standard library only: the host's Python may hold nothing else. Nothing in the
package imports this module; only ``python -m mossgrove`` and the console
script ``mossgrove-check`` do.
"""

from __future__ import annotations

import argparse
import importlib
import importlib.metadata
import json
import subprocess
import sys
import traceback
import xml.etree.ElementTree as ElementTree
from collections.abc import Callable, Sequence
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any

DISTRIBUTION = "mossgrove"
ENTRY_POINT_GROUP = "pyxll"
CUSTOM_UI = "{http://schemas.microsoft.com/office/2009/07/customui}"
PACKAGE_DIR = Path(__file__).resolve().parent


@dataclass
class Failure:
    """One step that failed, with the exception and its traceback entries.

    A failure found before any step ran has no step and no exception.
    """

    step: str
    error: str
    traceback: list[dict[str, Any]]
    exception: BaseException | None = field(default=None, repr=False)

    @classmethod
    def of(cls, step: str, error: BaseException) -> Failure:
        entries = [
            {"file": frame.filename, "line": frame.lineno, "function": frame.name}
            for frame in traceback.extract_tb(error.__traceback__)
        ]
        return cls(step, f"{type(error).__name__}: {error}", entries, error)

    def to_json(self) -> dict[str, Any]:
        return {"step": self.step, "error": self.error, "traceback": self.traceback}


@dataclass
class Ribbon:
    path: str
    size: int
    tabs: list[str]
    groups: list[str]


@dataclass
class Report:
    python: str
    version: str | None = None
    modules: list[dict[str, Any]] = field(default_factory=list)
    ribbon: Ribbon | None = None
    failures: list[Failure] = field(default_factory=list)

    @property
    def started(self) -> bool:
        return not self.failures

    def verdict(self) -> str:
        if self.failures:
            first = self.failures[0]
            more = len(self.failures) - 1
            also = f" (and {more} more failure{'' if more == 1 else 's'})" if more else ""
            what = f"{first.step} failed: {first.error}" if first.step else first.error
            return f"{DISTRIBUTION} will not start: {what}{also}"
        imported = sum(1 for module in self.modules if module["imported"])
        assert self.ribbon is not None
        return (
            f"{DISTRIBUTION} will start: {imported} of {len(self.modules)} modules imported, "
            f"ribbon document read ({counted(self.ribbon.tabs, 'tab')}, "
            f"{counted(self.ribbon.groups, 'group')})"
        )

    def to_json(self) -> dict[str, Any]:
        return {
            "distribution": DISTRIBUTION,
            "version": self.version,
            "python": self.python,
            "started": self.started,
            "modules": self.modules,
            "ribbon": asdict(self.ribbon) if self.ribbon is not None else None,
            "failures": [failure.to_json() for failure in self.failures],
            "verdict": self.verdict(),
        }


def counted(items: list[str], noun: str) -> str:
    return f"{len(items)} {noun}{'' if len(items) == 1 else 's'}"


class NotAscii(ValueError):
    """The document holds bytes outside ASCII.

    The host's ``open`` uses the interpreter's default encoding (the ANSI code
    page on Windows), so only ASCII reads the same everywhere; anything else
    belongs in XML character references such as ``&#233;``.
    """


def first_non_ascii_line(data: bytes) -> tuple[int, str] | None:
    """The 1-based number and the text of the first line holding a non-ASCII byte."""
    for number, line in enumerate(data.splitlines(), start=1):
        if not line.isascii():
            return number, line.decode("utf-8", errors="backslashreplace").strip()
    return None


def check_ascii(path: str) -> None:
    found = first_non_ascii_line(Path(path).read_bytes())
    if found is not None:
        number, line = found
        raise NotAscii(
            f"{path}, line {number}, is not pure ASCII (write such characters as "
            f"XML character references, e.g. &#233;): {line}"
        )


def describe_ribbon(text: str) -> tuple[list[str], list[str]]:
    """Tab ids and group ids of a customUI ribbon document."""
    root = ElementTree.fromstring(text)
    if root.tag != f"{CUSTOM_UI}customUI":
        raise ValueError(f"the ribbon document's root is {root.tag}, not customUI")
    tabs = [tab.get("id", "?") for tab in root.iter(f"{CUSTOM_UI}tab")]
    groups = [group.get("id", "?") for group in root.iter(f"{CUSTOM_UI}group")]
    return tabs, groups


def install_hint() -> str:
    """The command that installs mossgrove into this interpreter."""
    checkout = PACKAGE_DIR.parent
    target = checkout if (checkout / "pyproject.toml").is_file() else Path("<the mossgrove wheel>")
    return f'"{sys.executable}" -m pip install "{target}"'


def installed_package_dir(distribution: importlib.metadata.Distribution) -> Path | None:
    """Where the distribution installed the package, if it records the files there.

    An editable install records none: its package is the checkout itself.
    """
    for record in distribution.files or ():
        if record.as_posix() == f"{DISTRIBUTION}/__init__.py":
            return Path(str(distribution.locate_file(record))).resolve().parent
    return None


def load_entry_points(
    distribution: importlib.metadata.Distribution,
) -> dict[str, Callable[[], Any]]:
    """The distribution's pyxll entry points, loaded, by name."""
    found = {ep.name: ep for ep in distribution.entry_points if ep.group == ENTRY_POINT_GROUP}
    missing = {"modules", "ribbon"} - found.keys()
    if missing:
        raise LookupError(
            f"{DISTRIBUTION} declares no {ENTRY_POINT_GROUP} entry point {sorted(missing)}"
        )
    return {name: ep.load() for name, ep in found.items()}


def import_startup_modules(names: list[str], report: Report) -> None:
    """Imports each named module as the host does: a failure is reported and the host goes on."""
    for name in names:
        try:
            importlib.import_module(name)
        except Exception as error:
            report.modules.append(
                {"name": name, "imported": False, "error": f"{type(error).__name__}: {error}"}
            )
            report.failures.append(Failure.of(f"import of {name}", error))
        else:
            report.modules.append({"name": name, "imported": True, "error": None})


def run_check(distribution: importlib.metadata.Distribution) -> Report:
    report = Report(python=sys.executable, version=distribution.version)
    step = "loading the pyxll entry points"
    try:
        entry_points = load_entry_points(distribution)
        step = "modules()"
        names = entry_points["modules"]()
        import_startup_modules(names, report)
        step = "ribbon()"
        ribbon_path, ribbon_text = entry_points["ribbon"]()
        step = "the ribbon document"
        check_ascii(ribbon_path)
        tabs, groups = describe_ribbon(ribbon_text)
    except Exception as error:
        report.failures.append(Failure.of(step, error))
    else:
        report.ribbon = Ribbon(ribbon_path, len(ribbon_text), tabs, groups)
    return report


def print_report(report: Report) -> None:
    if report.version is None:
        return  # the failure came before the distribution was read: the verdict says it all
    print(
        f"{DISTRIBUTION} {report.version} start-up, as the PyXLL host runs it "
        f"(python: {report.python})"
    )
    if report.modules:
        print(f"modules() named {len(report.modules)} modules:")
        for module in report.modules:
            status = "imported" if module["imported"] else f"FAILED ({module['error']})"
            print(f"  {module['name']:<22} {status}")
    if report.ribbon is not None:
        print("ribbon():")
        print(f"  path   {report.ribbon.path}")
        print(f"  size   {report.ribbon.size} characters")
        print(f"  tabs   {', '.join(report.ribbon.tabs)}")
        print(f"  groups {', '.join(report.ribbon.groups)}")
    sys.stdout.flush()
    for failure in report.failures:
        if failure.exception is not None:
            print(f"\n{failure.step} failed:", file=sys.stderr)
            traceback.print_exception(failure.exception)
    sys.stderr.flush()


def shadowed_by(distribution: importlib.metadata.Distribution) -> Path | None:
    """The installed package dir when another folder named mossgrove was imported instead.

    ``python -m mossgrove`` run in a checkout's root puts the checkout first
    on sys.path, and its mossgrove/ holds no built module.
    """
    installed = installed_package_dir(distribution)
    if installed is None or installed == PACKAGE_DIR:
        return None
    return installed


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m mossgrove",
        description=(
            "Runs the PyXLL host's start-up against the mossgrove installed in this "
            "interpreter, without Excel: finds the distribution's pyxll entry points, calls "
            "modules() and imports every module it names, calls ribbon(), checks that the "
            "document is pure ASCII and parses it, then reports the modules' import status and "
            "the document's path, size, tab and group ids. Exits 0 if the host will start "
            "mossgrove, 1 if not."
        ),
    )
    output = parser.add_mutually_exclusive_group()
    output.add_argument("--quiet", action="store_true", help="print only the verdict line")
    output.add_argument(
        "--json", action="store_true", help="print the report as one JSON object on standard output"
    )
    return parser.parse_args(argv)


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the check; the console script mossgrove-check calls this."""
    argv = list(sys.argv[1:] if argv is None else argv)
    arguments = parse_arguments(argv)
    for stream in (sys.stdout, sys.stderr):
        # A path the console's code page cannot show must not fail the report.
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")
    try:
        distribution = importlib.metadata.distribution(DISTRIBUTION)
    except importlib.metadata.PackageNotFoundError:
        report = Report(python=sys.executable)
        report.failures.append(
            Failure(
                "",
                f"the distribution {DISTRIBUTION} is not installed in this interpreter "
                f"({sys.executable}, Python {sys.version.split()[0]}); "
                f"install it with: {install_hint()}",
                [],
            )
        )
        return finish(report, arguments)

    installed = shadowed_by(distribution)
    if installed is not None:
        note = (
            f"note: {PACKAGE_DIR} shadows the installed {DISTRIBUTION} at {installed}; "
            f"checking the installed one, as python -P -m {DISTRIBUTION} and "
            f"{DISTRIBUTION}-check do"
        )
        if sys.flags.safe_path:
            # Already away from the working directory: the folder comes from
            # PYTHONPATH or the like, and running again would meet it again.
            report = Report(python=sys.executable)
            report.failures.append(
                Failure(
                    "",
                    f"{PACKAGE_DIR} shadows the installed {DISTRIBUTION} at {installed}: "
                    f"take it off sys.path (PYTHONPATH)",
                    [],
                )
            )
            return finish(report, arguments)
        if not arguments.quiet:
            print(note, file=sys.stderr, flush=True)
        command = [sys.executable, "-P", "-m", DISTRIBUTION, *argv]
        return subprocess.run(command).returncode

    return finish(run_check(distribution), arguments)


def finish(report: Report, arguments: argparse.Namespace) -> int:
    if arguments.json:
        print(json.dumps(report.to_json()))
    elif arguments.quiet:
        print(report.verdict())
    else:
        print_report(report)
        print(report.verdict())
    return 0 if report.started else 1
