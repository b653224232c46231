"""The check's records: a finding, the steps' times and modules, and the report
with its verdict."""

from __future__ import annotations

import enum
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
    modules: list[ModuleImport] = field(default_factory=list)
    ribbon: Ribbon | None = None
    dlls: Dlls | None = None
    timings: list[Timing] = field(default_factory=list)
    failures: list[Finding] = field(default_factory=list)

    @property
    def started(self) -> bool:
        return not self.failures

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
        return f"{DISTRIBUTION} will start {', '.join(parts)}: {messages}"

    def started_with(self) -> str:
        imported = sum(1 for module in self.modules if module.imported)
        assert self.ribbon is not None
        tabs, groups = self.ribbon.tabs, self.ribbon.groups
        read = f"({counted(tabs, 'tab')}, {counted(groups, 'group')})" if tabs else "(no tab added)"
        return f"{imported} of {len(self.modules)} modules imported, ribbon document read {read}"

    def to_json(self) -> dict[str, Any]:
        return {
            "format_version": FORMAT_VERSION,
            "distribution": DISTRIBUTION,
            "version": self.version,
            "python": self.python,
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
    return f"{len(items)} {noun}{'' if len(items) == 1 else 's'}"


def join_names(names: list[str]) -> str:
    return names[0] if len(names) == 1 else f"{', '.join(names[:-1])} and {names[-1]}"


def milliseconds(seconds: float) -> str:
    return f"{seconds * 1000:.1f} ms"
