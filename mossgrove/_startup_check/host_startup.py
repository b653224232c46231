"""The host's start-up, step by step: the distribution's pyxll entry points
loaded, modules() called and every module it names imported, ribbon() called
and its document checked; the built module's DLLs checked on Windows.

Each step returns what it found; run_check gathers it into the report and
shows each step's line as the step ends.
"""

from __future__ import annotations

import importlib
import importlib.machinery
import importlib.metadata
import os
import sys
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from . import host_load, ribbon_document, ribbon_names
from .dlls import built_module_file, check_dlls, distribution_module_file
from .environment import install_hint
from .progress import Progress
from .report import DISTRIBUTION, Cost, Finding, ModuleImport, Report, Timing
from .steps import Outcome, Step, interrupt_named, run_step

ENTRY_POINT_GROUP = "pyxll"
# The host's protocol: it calls the entry points of these names in group pyxll.
HOST_ENTRY_POINTS = ("modules", "ribbon")

CALL_MODULES = Step("modules()", "modules()", "calling modules()")
CALL_RIBBON = Step("ribbon()", "ribbon()", "calling ribbon()")


def import_step(name: str) -> Step:
    return Step(f"import of {name}", f"import {name}", f"importing {name}")


def entry_point_step(name: str, value: str) -> Step:
    step = f"loading the entry point {name} = {value}"
    return Step(step, step, step)


@dataclass
class EntryPoints:
    """The host's entry points, loaded by name; None when one is missing or
    does not load, with the findings saying which."""

    functions: dict[str, Callable[[], Any]] | None
    timings: list[Timing] = field(default_factory=list)
    findings: list[Finding] = field(default_factory=list)


def load_entry_points(
    distribution: importlib.metadata.Distribution,
    progress: Progress,
    time_limit: float = host_load.TIME_LIMIT,
) -> EntryPoints:
    with interrupt_named(f"reading the {ENTRY_POINT_GROUP} entry points"):
        found = {ep.name: ep for ep in distribution.entry_points if ep.group == ENTRY_POINT_GROUP}
        missing = [name for name in HOST_ENTRY_POINTS if name not in found]
        if missing:
            finding = Finding(
                "loading the pyxll entry points",
                Cost.NOT_STARTED,
                f"{DISTRIBUTION} {distribution.version} declares no {ENTRY_POINT_GROUP} entry "
                f"point {' or '.join(missing)} (in {metadata_place(distribution)}): install a "
                f"sound build: {install_hint(distribution)}",
            )
            return EntryPoints(None, findings=[finding])
    functions: dict[str, Callable[[], Any]] = {}
    timings: list[Timing] = []
    # The built module's load, where a crash or a hang cannot take the check with it.
    with interrupt_named("loading the built module in a child process"):
        values = {name: found[name].value for name in HOST_ENTRY_POINTS}
        for module in host_load.built_modules(values):
            reinstall = f"install a sound build over it: {install_hint(distribution, again=True)}"
            timing, failure = host_load.probe(module, time_limit, reinstall)
            progress.host_load_probed(timing, failure is not None)
            timings.append(timing)
            if failure is not None:
                return EntryPoints(None, timings, [failure])
    for name in HOST_ENTRY_POINTS:
        outcome = run_step(
            entry_point_step(name, found[name].value), found[name].load, Cost.NOT_STARTED
        )
        progress.entry_point_loaded(outcome.timing, outcome.failed)
        timings.append(outcome.timing)
        if outcome.failed:
            advice = built_module_advice(outcome.error, found[name].module, distribution)
            if advice:
                (finding,) = outcome.findings
                finding.message += f"; {advice}"
            return EntryPoints(None, timings, outcome.findings)
        functions[name] = outcome.value
    return EntryPoints(functions, timings)


def metadata_place(distribution: importlib.metadata.Distribution) -> str:
    path = getattr(distribution, "_path", None)  # PathDistribution's folder
    return str(Path(path) / "entry_points.txt") if path is not None else "its metadata"


def call_modules(function: Callable[[], Any]) -> Outcome[list[str]]:
    """modules(), and the names it returned when they are a list of module names."""
    outcome = run_step(CALL_MODULES, function, Cost.NOT_STARTED)
    if outcome.failed:
        return outcome
    names = outcome.value
    if isinstance(names, list | tuple) and all(isinstance(name, str) for name in names):
        return Outcome(outcome.timing, list(names))
    message = f"modules() returned {names!r}, not a list of module names"
    return Outcome(outcome.timing, findings=[Finding("modules()", Cost.NOT_STARTED, message)])


def import_startup_module(
    name: str, distribution: importlib.metadata.Distribution
) -> tuple[ModuleImport, Timing, list[Finding]]:
    """Imports a module that modules() names, as the host does: a failure is
    reported and the host goes on with the next module and the ribbon."""
    outcome = run_step(
        import_step(name), lambda: importlib.import_module(name), Cost.WITHOUT_MODULE, name
    )
    error = outcome.error
    if isinstance(error, ModuleNotFoundError) and error.name and is_within(name, error.name):
        (finding,) = outcome.findings
        finding.message += f"; {not_found_advice(name, distribution)}"
    module = ModuleImport(name, not outcome.failed, outcome.timing.seconds)
    return module, outcome.timing, outcome.findings


def built_module_advice(
    error: BaseException | None, module: str, distribution: importlib.metadata.Distribution
) -> str:
    """What to do when the module of mossgrove that an entry point names is not
    there, or is a built module that does not load; "" for any other failure."""
    if not isinstance(error, ImportError) or not is_within(module, DISTRIBUTION):
        return ""
    again = install_hint(distribution, again=True)
    if isinstance(error, ModuleNotFoundError):
        if not (error.name and is_within(module, error.name)):
            return ""
        return (
            f"{DISTRIBUTION} {distribution.version} lacks {module}, its built module (an "
            f"antivirus may have quarantined it): install a sound build over it: {again}"
        )
    path = error.path or ""
    if not path.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
        return ""
    return (
        f"the built module {module} at {path} does not load: it is damaged, or built for "
        f"another Python or platform: install a sound build over it: {again}"
    )


def is_within(name: str, package: str) -> bool:
    return name == package or name.startswith(f"{package}.")


def not_found_advice(name: str, distribution: importlib.metadata.Distribution) -> str:
    """What to do when a module that modules() names is not there at all."""
    if is_within(name, DISTRIBUTION):
        return (
            f"{DISTRIBUTION} {distribution.version} lacks {name}, which its modules() names: "
            f"install a sound build over it: {install_hint(distribution, again=True)}"
        )
    return f"{name}, which modules() names, is not installed in this interpreter: install it"


def call_ribbon(
    function: Callable[[], Any], distribution: importlib.metadata.Distribution
) -> Outcome[tuple[str, str]]:
    """ribbon(), and the (path, text) it returned when it is that."""
    outcome = run_step(CALL_RIBBON, function, Cost.WITHOUT_RIBBON)
    if isinstance(outcome.error, UnicodeDecodeError):
        # The document's bytes say where and why, better than the decoder's message.
        outcome.findings = undecodable_document(function) or outcome.findings
    elif isinstance(outcome.error, OSError) and is_within(
        getattr(function, "__module__", "") or "", DISTRIBUTION
    ):
        advice = missing_document_advice(function, distribution)
        if advice:
            (finding,) = outcome.findings
            finding.message += f"; {advice}"
    if outcome.failed:
        return outcome
    result = outcome.value
    if isinstance(result, tuple) and len(result) == 2 and all(isinstance(x, str) for x in result):
        return outcome
    message = f"ribbon() returned {result!r}, not (path, text)"
    return Outcome(outcome.timing, findings=[Finding("ribbon()", Cost.WITHOUT_RIBBON, message)])


def document_path(function: Callable[[], Any]) -> str | None:
    """Where ribbon() reads its document: ribbon/ribbon.xml beside its module's file."""
    module = sys.modules.get(getattr(function, "__module__", "") or "")
    module_file = getattr(module, "__file__", None)
    if not isinstance(module_file, str):
        return None
    return os.path.join(os.path.dirname(module_file), "ribbon", "ribbon.xml")


def missing_document_advice(
    function: Callable[[], Any], distribution: importlib.metadata.Distribution
) -> str:
    """What to do when the package's own ribbon document is not there, or a
    folder stands in its place; "" when it is there."""
    path = document_path(function)
    if path is None:
        return ""
    again = install_hint(distribution, again=True)
    if os.path.isdir(path):
        return (
            f"{path} is a folder, not the ribbon document: remove the folder and install a "
            f"sound build over it: {again}"
        )
    if not os.path.exists(path):
        return (
            f"{DISTRIBUTION} {distribution.version} lacks its ribbon document {path}: install "
            f"a sound build over it: {again}"
        )
    return ""


def undecodable_document(function: Callable[[], Any]) -> list[Finding]:
    """Why ribbon() could not decode its document, read from the document's bytes."""
    path = document_path(function)
    if path is None or not os.path.isfile(path):
        return []
    return ribbon_document.undecodable_document(path)


def checked_dlls(
    module: Path | None,
    report: Report,
    progress: Progress,
    distribution: importlib.metadata.Distribution,
) -> None:
    with interrupt_named("checking the built module's DLLs"):
        reinstall = f"install a sound build over it: {install_hint(distribution, again=True)}"
        report.dlls, findings = check_dlls(module, reinstall)
    report.failures.extend(findings)
    progress.dlls_checked(report.dlls)


def run_check(
    distribution: importlib.metadata.Distribution,
    progress: Progress,
    time_limit: float = host_load.TIME_LIMIT,
) -> Report:
    """The host's start-up against the distribution, gathered into a report."""
    report = Report(python=sys.executable, version=distribution.version)
    progress.started(report)
    entry_points = load_entry_points(distribution, progress, time_limit)
    report.timings.extend(entry_points.timings)
    report.failures.extend(entry_points.findings)
    if entry_points.functions is None:
        checked_dlls(distribution_module_file(distribution), report, progress, distribution)
        return report
    ribbon_function = entry_points.functions["ribbon"]
    checked_dlls(built_module_file(ribbon_function), report, progress, distribution)

    modules = call_modules(entry_points.functions["modules"])
    report.timings.append(modules.timing)
    report.failures.extend(modules.findings)
    progress.modules_called(modules.timing, modules.value)
    if modules.value is None:
        return report
    for name in modules.value:
        module, timing, findings = import_startup_module(name, distribution)
        report.modules.append(module)
        report.timings.append(timing)
        report.failures.extend(findings)
        progress.module_imported(module)
    progress.modules_imported(report.modules)

    ribbon = call_ribbon(ribbon_function, distribution)
    report.timings.append(ribbon.timing)
    report.failures.extend(ribbon.findings)
    progress.ribbon_called(ribbon.timing, None if ribbon.value is None else ribbon.value[0])
    if ribbon.value is None:
        return report
    path, text = ribbon.value
    with interrupt_named("reading the ribbon document"):
        document = ribbon_document.check_document(path, text)
    report.failures.extend(document.findings)
    report.ribbon = document.ribbon
    if document.ribbon is not None and document.references:
        with interrupt_named("looking up the ribbon's callbacks and images"):
            names = ribbon_names.resolve(path, document.references)
        report.failures.extend(names.findings)
        document.ribbon.callbacks, document.ribbon.images = names.callbacks, names.images
        document.ribbon.unchecked = names.unchecked
    progress.document_read(document.ribbon)
    return report
