"""Running one step of the host's start-up: timed, its failure turned into a
finding, an interrupt named by the step in progress."""

from __future__ import annotations

import time
import traceback
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Generic, TypeVar

from .report import Cost, Finding, Timing

# The check's own package: its frames are left out of the failing code's traceback.
PACKAGE = __name__.rpartition(".")[0]
# The modules of the import machinery, whose frames a failing import passes through.
IMPORT_MACHINERY = ("importlib", "_frozen_importlib", "_frozen_importlib_external")

T = TypeVar("T")


class Interrupted(KeyboardInterrupt):
    """Ctrl-C came while the check was doing what ``doing`` says."""

    def __init__(self, doing: str) -> None:
        super().__init__(doing)
        self.doing = doing


@contextmanager
def interrupt_named(doing: str) -> Iterator[None]:
    """An interrupt inside the block is raised again as Interrupted(doing)."""
    try:
        yield
    except Interrupted:
        raise
    except KeyboardInterrupt as interrupt:
        raise Interrupted(doing) from interrupt


@dataclass(frozen=True)
class Step:
    """A step of the host's start-up: its name in a failure's message, in the
    times, and in the line that an interrupt prints."""

    name: str
    timed_as: str
    doing: str


@dataclass
class Outcome(Generic[T]):
    """A step's time and its value, or the exception it raised and its finding."""

    timing: Timing
    value: T | None = None
    error: BaseException | None = None
    findings: list[Finding] = field(default_factory=list)

    @property
    def failed(self) -> bool:
        return self.error is not None


def run_step(
    step: Step, call: Callable[[], T], cost: Cost, module: str | None = None
) -> Outcome[T]:
    """Calls call() as the host would: any exception but an interrupt is the
    step's failure, with the cost given."""
    start = time.perf_counter()
    with interrupt_named(step.doing):
        try:
            value = call()
        except KeyboardInterrupt:
            raise
        except BaseException as error:
            timing = Timing(step.timed_as, time.perf_counter() - start)
            return Outcome(
                timing, error=error, findings=[code_failure(step.name, cost, error, module)]
            )
    return Outcome(Timing(step.timed_as, time.perf_counter() - start), value)


def is_own_module(name: str) -> bool:
    return name == PACKAGE or name.startswith(f"{PACKAGE}.")


def failing_code_frames(error: BaseException) -> traceback.StackSummary:
    """The traceback's frames of the failing code: the check's own frames and
    the import machinery's are left out, known by their module's name (file
    names differ: the embeddable Windows CPython's standard library is a zip)."""
    kept = []
    entry = error.__traceback__
    while entry is not None:
        module = str(entry.tb_frame.f_globals.get("__name__", ""))
        if not is_own_module(module) and module.partition(".")[0] not in IMPORT_MACHINERY:
            kept.append((entry.tb_frame, entry.tb_lineno))
        entry = entry.tb_next
    return traceback.StackSummary.extract(iter(kept))


def describe_exception(error: BaseException) -> str:
    if isinstance(error, SystemExit):
        return f"SystemExit with exit code {error.code!r}"
    return "".join(traceback.format_exception_only(error)).strip().splitlines()[-1]


def code_failure(step: str, cost: Cost, error: BaseException, module: str | None = None) -> Finding:
    """A failure raised by the code the host runs, placed at its last frame."""
    frames = failing_code_frames(error)
    place = ""
    if isinstance(error, SyntaxError) and error.filename:
        place = f" at {error.filename}:{error.lineno}:{error.offset}"
    elif frames:
        place = f" at {frames[-1].filename}:{frames[-1].lineno}"
    # Shown when it tells more than the message: the failing code's frames, or
    # the line of a syntax error with its caret.
    text = ""
    if frames:
        text = "Traceback (most recent call last):\n" + "".join(traceback.format_list(frames))
    if frames or isinstance(error, SyntaxError):
        text += "".join(traceback.format_exception_only(error))
    return Finding(
        step,
        cost,
        f"{step} failed{place}: {describe_exception(error)}",
        [
            {"file": frame.filename, "line": frame.lineno, "function": frame.name}
            for frame in frames
        ],
        text,
        module,
    )
