"""The test opener: a replacement for open, put in builtins before the module's
import so that the module captures it, which hands out handles on the real
file whose __enter__, read and __exit__ record what they get and raise or
return what they are told.

A Handle's class attributes say what its methods do: a test changes them on
the class (``Recorded.exit_result = True``), on a subclass, or through
handle_type(), which also makes a type that lacks some of the methods. The
module is standard library only, so that a child interpreter imports it
with nothing else of the tests.
"""

from __future__ import annotations

import builtins
import sys
import weakref
from collections.abc import Callable
from types import TracebackType
from typing import Any

Step = list[object]


class ScenarioError(Exception):
    """Raised by a handle's method or an __exit__ result, as the test asks."""


class Readless:
    """What __enter__ returns when the block's read is to fail for want of read."""


class Untestable:
    """An __exit__ result whose truth cannot be told."""

    def __bool__(self) -> bool:
        raise ScenarioError("raised by __bool__")


def exception_name(kind: type[BaseException] | None) -> str | None:
    return None if kind is None else kind.__name__


class Handle:
    """A handle on the real file, opened in mode by real_open.

    enter_error and exit_error, when set, are raised anew (a fresh exception
    of the same type and arguments) by __enter__ and __exit__; __enter__
    returns enter_result, or the handle itself when that is None; __exit__
    closes the file and returns exit_result. read returns the file's text,
    decoded by bytes.decode when the mode is binary. With a log, each method
    appends its step: ["enter"], ["read"], and for __exit__ the exception's
    type name and text, describe_traceback(traceback) and whether the
    exception passed is the one being handled.
    """

    real_open: Callable[..., Any] = builtins.open
    mode = "r"
    log: list[Step] | None = None
    describe_traceback: Callable[[TracebackType | None], object] | None = None
    enter_error: BaseException | None = None
    enter_result: object = None
    exit_error: BaseException | None = None
    exit_result: object = None

    def __init__(self, path: str) -> None:
        self.file = type(self).real_open(path, self.mode)

    def __enter__(self) -> object:
        if self.log is not None:
            self.log.append(["enter"])
        if self.enter_error is not None:
            raise type(self.enter_error)(*self.enter_error.args)
        return self if self.enter_result is None else self.enter_result

    def read(self) -> str:
        if self.log is not None:
            self.log.append(["read"])
        data = self.file.read()
        # The binary mode's bytes.decode: the text-mode reader's incremental
        # decoder is Python code, beneath which the interpreter itself (3.11)
        # can lose the exception of a failed allocation.
        text: str = data.decode() if isinstance(data, bytes) else data
        return text

    def __exit__(
        self,
        kind: type[BaseException] | None,
        value: BaseException | None,
        tb: TracebackType | None,
    ) -> object:
        if self.log is not None:
            handled = sys.exc_info()[1]
            describe = type(self).describe_traceback
            self.log.append(
                [
                    "exit",
                    exception_name(kind),
                    None if value is None else str(value),
                    None if describe is None else describe(tb),
                    handled is value,
                ]
            )
        self.file.close()
        if self.exit_error is not None:
            raise type(self.exit_error)(*self.exit_error.args)
        return self.exit_result


class ReleasedHandle(Handle):
    """A Handle that logs ["released"] when it goes, and closes its file if
    __exit__ did not."""

    def __del__(self) -> None:
        if self.log is not None:
            self.log.append(["released"])
        if not self.file.closed:
            self.file.close()


def handle_type(base: type = Handle, lacks: tuple[str, ...] = (), **attributes: object) -> type:
    """A handle type with base's methods and attributes, attributes changed as
    given, and without the methods named in lacks (found nowhere on the type)."""
    namespace: dict[str, object] = {}
    for klass in reversed(base.__mro__[:-1]):
        namespace.update(
            (name, value)
            for name, value in vars(klass).items()
            if name not in ("__dict__", "__weakref__")
        )
    namespace.update(attributes)
    for name in lacks:
        namespace.pop(name, None)
    return type(base.__name__, (), namespace)


def make_opener(
    choose: Callable[[], Callable[[str], object]],
    log: list[Step] | None = None,
    live: weakref.WeakSet[object] | None = None,
) -> Callable[[str], object]:
    """The replacement open: each call logs ["open"] (with a log), makes a
    handle of the type that choose() gives at that call, and adds it to live
    (with a weak set), so that a test can tell whether any outlived the call."""

    def opener(path: str) -> object:
        if log is not None:
            log.append(["open"])
        handle = choose()(path)
        if live is not None:
            live.add(handle)
        return handle

    return opener
