"""The check's records: a finding, the steps' times and modules, and the report
with its verdict."""

from __future__ import annotations

import enum
import sys
from dataclasses import asdict, dataclass, field
from typing import Any

DISTRIBUTION = "mossgrove"
# Bumped whenever a field of --json's object changes meaning or goes away.
FORMAT_VERSION = 1


class Cost(enum.Enum):
    """What a failure costs the host's start-up, gravest first: the verdict
    speaks of the gravest cost among the findings."""

    NOT_STARTED = "not started"
    NOT_CHECKED = "not checked"
    WITHOUT_RIBBON = "without ribbon"
    RIBBON_BY_CODE_PAGE = "ribbon by code page"
    WITHOUT_MODULE = "without module"
    # The ribbon is shown, and a control fails when used: a callback or an
    # image that the document names is not there.
    RIBBON_INCOMPLETE = "ribbon incomplete"

    @classmethod
    def gravest(cls, costs: set[Cost]) -> Cost:
        order = list(cls)
        return min(costs, key=order.index)


@dataclass
class Finding:
    """One failure: what it costs, a message naming file, place and fix, and the
    traceback of the failing code (none when the check found the fault itself)."""

    step: str
    cost: Cost
    message: str
    traceback: list[dict[str, Any]] = field(default_factory=list)
    traceback_text: str = ""
    module: str | None = None

    def to_json(self) -> dict[str, Any]:
        return {
            "step": self.step,
            "message": self.message,
            "traceback": self.traceback,
            "module": self.module,
        }


@dataclass(frozen=True)
class Timing:
    """How long one step of the start-up took, whether it failed or not."""

    step: str
    seconds: float


@dataclass(frozen=True)
class ModuleImport:
    """The import of one module that modules() names."""

    name: str
    imported: bool
    seconds: float


@dataclass
class Ribbon:
    path: str
    size: int
    tabs: list[str]
    groups: list[str]
    # What the document names that the host looks up: callbacks by their
    # dotted names, images by their files; and the host's own callbacks left
    # unchecked where its package is not installed.
    callbacks: int = 0
    images: int = 0
    unchecked: list[str] = field(default_factory=list)


@dataclass
class Dlls:
    """The built module's DLL imports, checked on Windows only."""

    checked: bool
    module: str | None = None
    imports: list[str] = field(default_factory=list)
    note: str = ""


@dataclass
class Report:
    python: str
    version: str | None = None
    # The interpreter's version as it names itself (3.13.0rc1): a re-used
    # environment may hold an older interpreter than its path suggests.
    python_version: str = field(default_factory=lambda: sys.version.split()[0])
    modules: list[ModuleImport] = field(default_factory=list)
    ribbon: Ribbon | None = None
    dlls: Dlls | None = None
    timings: list[Timing] = field(default_factory=list)
    failures: list[Finding] = field(default_factory=list)

    @property
    def started(self) -> bool:
        return not self.failures

    @property
    def incomplete(self) -> bool:
        """It starts, and only callbacks or images of its ribbon are missing."""
        return bool(self.failures) and all(
            failure.cost is Cost.RIBBON_INCOMPLETE for failure in self.failures
        )

    def slowest_module(self) -> str | None:
        return max(self.modules, key=lambda module: module.seconds).name if self.modules else None

    def verdict(self) -> str:
        if not self.failures:
            return f"{DISTRIBUTION} will start: {self.started_with()}"
        messages = "; ".join(failure.message for failure in self.failures)
        costs = {failure.cost for failure in self.failures}
        gravest = Cost.gravest(costs)
        if gravest is Cost.NOT_STARTED:
            return f"{DISTRIBUTION} will not start: {messages}"
        if gravest is Cost.NOT_CHECKED:
            return f"{DISTRIBUTION} cannot be checked: {messages}"
        missing = [f.module for f in self.failures if f.cost is Cost.WITHOUT_MODULE and f.module]
        if Cost.WITHOUT_RIBBON in costs:
            missing.append("its ribbon")
        parts = [f"without {join_names(missing)}"] if missing else []
        if gravest is Cost.RIBBON_BY_CODE_PAGE:
            parts.append("with its ribbon misread or missing, depending on the code page")
        elif Cost.RIBBON_INCOMPLETE in costs and Cost.WITHOUT_RIBBON not in costs:
            parts.append("with its ribbon incomplete")
        return f"{DISTRIBUTION} will start {', '.join(parts)}: {messages}"

    def started_with(self) -> str:
        imported = sum(1 for module in self.modules if module.imported)
        assert self.ribbon is not None
        tabs, groups = self.ribbon.tabs, self.ribbon.groups
        read = f"({counted(tabs, 'tab')}, {counted(groups, 'group')})" if tabs else "(no tab added)"
        resolved = (
            f"; {counted_as(self.ribbon.callbacks, 'callback')} and "
            f"{counted_as(self.ribbon.images, 'image')} resolved"
        )
        if self.ribbon.unchecked:
            resolved += (
                f", {counted_as(len(self.ribbon.unchecked), 'callback')} of the host's own not "
                "checked (its package pyxll is not installed here)"
            )
        return (
            f"{imported} of {len(self.modules)} modules imported, ribbon document read {read}"
            f"{resolved}"
        )

    def to_json(self) -> dict[str, Any]:
        return {
            "format_version": FORMAT_VERSION,
            "distribution": DISTRIBUTION,
            "version": self.version,
            "python": self.python,
            "python_version": self.python_version,
            "started": self.started,
            "modules": [asdict(module) for module in self.modules],
            "slowest_module": self.slowest_module(),
            "ribbon": None if self.ribbon is None else asdict(self.ribbon),
            "dlls": None if self.dlls is None else asdict(self.dlls),
            "timings": [asdict(timing) for timing in self.timings],
            "failures": [failure.to_json() for failure in self.failures],
            "verdict": self.verdict(),
        }


def counted(items: list[str], noun: str) -> str:
    return counted_as(len(items), noun)


def counted_as(number: int, noun: str) -> str:
    return f"{number} {noun}{'' if number == 1 else 's'}"


def join_names(names: list[str]) -> str:
    return names[0] if len(names) == 1 else f"{', '.join(names[:-1])} and {names[-1]}"


def milliseconds(seconds: float) -> str:
    return f"{seconds * 1000:.1f} ms"
