"""The text report, a line as each step of the start-up ends: a step that hangs
is the one after the last line."""

from __future__ import annotations

import sys

from .report import (
    DISTRIBUTION,
    Dlls,
    ModuleImport,
    Report,
    Ribbon,
    Timing,
    counted,
    counted_as,
    milliseconds,
)


class Progress:
    """Shows nothing: what --json and --quiet run with, printing the report at the end."""

    def started(self, report: Report) -> None:
        pass

    def host_load_probed(self, timing: Timing, failed: bool) -> None:
        pass

    def entry_point_loaded(self, timing: Timing, failed: bool) -> None:
        pass

    def dlls_checked(self, dlls: Dlls) -> None:
        pass

    def modules_called(self, timing: Timing, names: list[str] | None) -> None:
        """names: what modules() returned, None when it failed."""

    def module_imported(self, module: ModuleImport) -> None:
        pass

    def modules_imported(self, modules: list[ModuleImport]) -> None:
        pass

    def ribbon_called(self, timing: Timing, path: str | None) -> None:
        """path: the document's, None when ribbon() failed."""

    def document_read(self, ribbon: Ribbon | None) -> None:
        """ribbon: what the document holds, None when it could not be read."""


class TextProgress(Progress):
    """Prints each step's line on standard output as the step ends."""

    def show(self, line: str) -> None:
        print(line, flush=True)

    def started(self, report: Report) -> None:
        self.show(
            f"{DISTRIBUTION} {report.version} start-up, as the PyXLL host runs it "
            f"(Python {report.python_version} at {report.python})"
        )

    def host_load_probed(self, timing: Timing, failed: bool) -> None:
        self.show(f"{timing.step}: {milliseconds(timing.seconds)}" + (" FAILED" if failed else ""))

    def entry_point_loaded(self, timing: Timing, failed: bool) -> None:
        self.show(f"{timing.step}: {milliseconds(timing.seconds)}" + (" FAILED" if failed else ""))

    def dlls_checked(self, dlls: Dlls) -> None:
        if dlls.checked:
            self.show(f"DLLs the built module imports: {', '.join(dlls.imports)}")
        else:
            self.show(f"DLLs: {dlls.note}")

    def modules_called(self, timing: Timing, names: list[str] | None) -> None:
        took = milliseconds(timing.seconds)
        if names is None:
            self.show(f"modules() in {took}: FAILED")
        elif not names:
            self.show(f"modules() named no modules in {took}")
        else:
            self.show(f"modules() named {counted(names, 'module')} in {took}:")

    def module_imported(self, module: ModuleImport) -> None:
        status = "imported" if module.imported else "FAILED"
        self.show(f"  {module.name:<22} {status:<9} {milliseconds(module.seconds):>10}")

    def modules_imported(self, modules: list[ModuleImport]) -> None:
        if not modules:
            return
        slowest = max(modules, key=lambda module: module.seconds)
        total = sum(module.seconds for module in modules)
        self.show(
            f"  slowest import: {slowest.name}, {milliseconds(slowest.seconds)} of "
            f"{milliseconds(total)} for all"
        )

    def ribbon_called(self, timing: Timing, path: str | None) -> None:
        took = milliseconds(timing.seconds)
        if path is None:
            self.show(f"ribbon() in {took}: FAILED")
        else:
            self.show(f"ribbon() in {took}:")
            self.show(f"  path   {path}")

    def document_read(self, ribbon: Ribbon | None) -> None:
        if ribbon is None:
            self.show("  document FAILED: Office reads no ribbon from it")
            return
        self.show(f"  size   {ribbon.size} characters")
        self.show(f"  tabs   {', '.join(ribbon.tabs) or '(none)'}")
        self.show(f"  groups {', '.join(ribbon.groups) or '(none)'}")
        self.show(
            f"  names  {counted_as(ribbon.callbacks, 'callback')} and "
            f"{counted_as(ribbon.images, 'image')} resolved"
            + (f"; not checked: {', '.join(ribbon.unchecked)}" if ribbon.unchecked else "")
        )


def print_tracebacks(report: Report) -> None:
    """The failing code's tracebacks, on standard error, after the steps' lines."""
    sys.stdout.flush()
    for failure in report.failures:
        if failure.traceback_text:
            print(f"\n{failure.step} failed:\n{failure.traceback_text}", end="", file=sys.stderr)
    sys.stderr.flush()
