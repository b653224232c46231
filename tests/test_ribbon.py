"""ribbon(): the ribbon document's path and text, the with block over the file,
the global reads and the calls."""

from __future__ import annotations

import locale
import os
import sys
from pathlib import Path

import pytest

import mossgrove.pyxll as pyxll
from harness.child_code import clash_once
from harness.facts import (
    READ_LINE,
    RIBBON_FILE_LINE,
    RIBBON_RETURN_LINE,
    WITH_OPEN_LINE,
    entry,
    module_entries,
)
from harness.paths import DIRECTORY_OPEN_ERROR
from harness.processes import ENTRY_HELPERS, run_python

PATH_ENTRY = entry("ribbon", RIBBON_FILE_LINE)
WITH_ENTRY = entry("ribbon", WITH_OPEN_LINE)
READ_ENTRY = entry("ribbon", READ_LINE)
RETURN_ENTRY = entry("ribbon", RIBBON_RETURN_LINE)

# The module opens the document with the interpreter's default encoding:
# UTF-8 on Linux, the ANSI code page (cp1252) on Windows.
DEFAULT_ENCODING = locale.getpreferredencoding(False)
# Bytes that neither UTF-8 (a stray continuation byte) nor cp1252 (two
# unassigned bytes) decode.
UNDECODABLE = b"\x81\x8d"


@pytest.fixture
def package_dir(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """A folder that the module's __file__ points into, with an empty ribbon/ folder."""
    (tmp_path / "ribbon").mkdir()
    monkeypatch.setitem(vars(pyxll), "__file__", str(tmp_path / "pyxll.so"))
    return tmp_path


def write_ribbon(package_dir: Path, data: bytes) -> Path:
    path = package_dir / "ribbon" / "ribbon.xml"
    path.write_bytes(data)
    return path


class TestDocument:
    def test_installed_document_path_and_text(self) -> None:
        path, text = pyxll.ribbon()
        expected = os.path.join(os.path.dirname(pyxll.__file__), "ribbon", "ribbon.xml")
        assert path == expected
        with open(expected) as f:
            assert text == f.read()
        assert 'xmlns="http://schemas.microsoft.com/office/2009/07/customui"' in text

    @pytest.mark.parametrize(
        ("data", "text"),
        [
            (b"", ""),
            (b"<customUI/>", "<customUI/>"),
            (b"line one\r\nline two\rthree\n", "line one\nline two\nthree\n"),
            ("caf\u00e9 \u2013 ok".encode(DEFAULT_ENCODING), "caf\u00e9 \u2013 ok"),
            (b"x" * (3 << 20), "x" * (3 << 20)),
        ],
        ids=["empty", "small", "universal-newlines", "non-ascii", "3-MiB"],
    )
    def test_whole_text_read_in_text_mode(self, package_dir: Path, data: bytes, text: str) -> None:
        path = write_ribbon(package_dir, data)
        result = pyxll.ribbon()
        assert type(result) is tuple
        assert result == (str(path), text)

    def test_new_tuple_each_call_and_changes_between_calls_are_seen(
        self, package_dir: Path
    ) -> None:
        write_ribbon(package_dir, b"first")
        first = pyxll.ribbon()
        write_ribbon(package_dir, b"second")
        second = pyxll.ribbon()
        assert first is not second
        assert (first[1], second[1]) == ("first", "second")
        assert pyxll.ribbon() is not pyxll.ribbon()


class TestFileFailures:
    def test_missing_file_fails_at_the_with_line(self, package_dir: Path) -> None:
        with pytest.raises(FileNotFoundError) as raised:
            pyxll.ribbon()
        assert raised.value.filename == str(package_dir / "ribbon" / "ribbon.xml")
        assert module_entries(raised.value.__traceback__) == [WITH_ENTRY]

    def test_directory_in_place_of_the_file_fails_at_the_with_line(self, package_dir: Path) -> None:
        (package_dir / "ribbon" / "ribbon.xml").mkdir()
        with pytest.raises(DIRECTORY_OPEN_ERROR) as raised:
            pyxll.ribbon()
        assert module_entries(raised.value.__traceback__) == [WITH_ENTRY]

    def test_undecodable_bytes_fail_at_the_with_line_above_the_read_line(
        self, package_dir: Path
    ) -> None:
        write_ribbon(package_dir, b"<ok/>" + UNDECODABLE)
        with pytest.raises(UnicodeDecodeError) as raised:
            pyxll.ribbon()
        assert module_entries(raised.value.__traceback__) == [WITH_ENTRY, READ_ENTRY]


class TestGlobals:
    @pytest.mark.parametrize(
        ("name", "value", "error", "message"),
        [
            ("os", None, NameError, "name 'os' is not defined"),
            ("__file__", None, NameError, "name '__file__' is not defined"),
            ("__file__", "keep-None", TypeError, None),
            ("os", "not a module", AttributeError, "'str' object has no attribute 'path'"),
        ],
        ids=["os-deleted", "file-deleted", "file-none", "os-a-string"],
    )
    def test_failures_of_the_path_line_are_reported_at_that_line(
        self,
        monkeypatch: pytest.MonkeyPatch,
        name: str,
        value: object,
        error: type[BaseException],
        message: str | None,
    ) -> None:
        if value is None:
            monkeypatch.delitem(vars(pyxll), name)
        else:
            monkeypatch.setitem(vars(pyxll), name, None if value == "keep-None" else value)
        with pytest.raises(error) as raised:
            pyxll.ribbon()
        if message is not None:
            assert str(raised.value) == message
        assert module_entries(raised.value.__traceback__) == [PATH_ENTRY]

    def test_os_rebound_to_another_module_is_used_at_the_next_call(
        self, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        import types

        calls: list[tuple[str, tuple[object, ...]]] = []

        def dirname(path: str) -> str:
            calls.append(("dirname", (path,)))
            return "/elsewhere"

        def join(*parts: str) -> str:
            calls.append(("join", parts))
            return "/elsewhere/nothing.xml"

        fake_os = types.ModuleType("fake_os")
        fake_os.path = types.SimpleNamespace(dirname=dirname, join=join)  # type: ignore[attr-defined]
        monkeypatch.setitem(vars(pyxll), "os", fake_os)
        with pytest.raises(FileNotFoundError) as raised:
            pyxll.ribbon()
        assert raised.value.filename == "/elsewhere/nothing.xml"
        assert calls == [
            ("dirname", (pyxll.__file__,)),
            ("join", ("/elsewhere", "ribbon", "ribbon.xml")),
        ]

    def test_os_found_in_builtins_when_the_module_has_none(self) -> None:
        result = run_python(
            ENTRY_HELPERS
            + r"""
import builtins, os, types
import mossgrove.pyxll as m
del m.os
fake = types.SimpleNamespace(path=types.SimpleNamespace(
    dirname=lambda p: "/builtin-os", join=lambda *parts: "/".join(parts)))
builtins.os = fake
first = None
try:
    m.ribbon()
except FileNotFoundError as error:
    first = error.filename
builtins.os = os   # replaced builtins are read afresh at every call
second = m.ribbon()[0] == os.path.join(os.path.dirname(m.__file__), "ribbon", "ribbon.xml")
del builtins.os
try:
    m.ribbon()
except NameError as error:
    third = [str(error), module_entries(error.__traceback__)]
emit([first, second, third])
"""
        ).json()
        assert result == [
            "/builtin-os/ribbon/ribbon.xml",
            True,
            ["name 'os' is not defined", [PATH_ENTRY]],
        ]

    def test_open_is_the_builtin_of_import_time(self) -> None:
        result = run_python(
            r"""
import builtins, json
import mossgrove.pyxll as m
def hijacked(*args):
    raise AssertionError("the open of import time must be used")
builtins.open = hijacked
m.open = hijacked
print(json.dumps(m.ribbon()[1].startswith("<?xml")))
"""
        ).json()
        assert result is True

    def test_only_the_ribbon_document_is_opened_and_no_environment_is_read(self) -> None:
        result = run_python(
            ENTRY_HELPERS
            + r"""
import mossgrove.pyxll as m
events = []
def audit(event, args):
    if event in ("open", "os.getenv", "os.putenv", "os.listdir", "os.scandir") or \
            event.startswith(("winreg.", "os.environ")):
        events.append([event, str(args[0])])
sys.addaudithook(audit)
path, _ = m.ribbon()
m.ribbon()
emit([events, path])
"""
        ).json()
        events, path = result
        assert events == [["open", path], ["open", path]]


class TestHandledException:
    def test_success_leaves_the_handled_exception_in_place(self) -> None:
        try:
            raise KeyError("handled")
        except KeyError as handled:
            pyxll.ribbon()
            assert sys.exc_info()[1] is handled

    def test_failure_leaves_the_handled_exception_in_place(self, package_dir: Path) -> None:
        write_ribbon(package_dir, UNDECODABLE)
        try:
            raise KeyError("handled")
        except KeyError as caught:
            handled = caught
            with pytest.raises(UnicodeDecodeError) as raised:
                pyxll.ribbon()
            assert sys.exc_info()[1] is handled
        # Raised while the caller handled KeyError, the error says so.
        assert raised.value.__context__ is handled

    def test_no_handled_exception_before_none_after(self, package_dir: Path) -> None:
        write_ribbon(package_dir, UNDECODABLE)
        with pytest.raises(UnicodeDecodeError):
            pyxll.ribbon()
        assert sys.exc_info() == (None, None, None)

    def test_inside_a_generator_the_outer_handled_exception_is_not_captured(
        self, package_dir: Path
    ) -> None:
        write_ribbon(package_dir, UNDECODABLE)

        def generator():  # type: ignore[no-untyped-def]
            try:
                pyxll.ribbon()
            except UnicodeDecodeError:
                pass
            yield sys.exc_info()[1]
            yield sys.exc_info()[1]

        steps = generator()
        try:
            raise KeyError("outer")
        except KeyError as outer:
            assert next(steps) is outer  # seen through the outer handler
        assert next(steps) is None  # the outer handler is over


# A test opener (harness.openers): builtins.open replaced before the first
# import, so the module's open of import time hands out handles of OPENED,
# Recorded unless the test names another; every step goes to log.
OPENER = (
    ENTRY_HELPERS
    + r'''
import builtins, json, os, tempfile
from harness.openers import ReleasedHandle, make_opener
real_open = builtins.open
log = []
class Recorded(ReleasedHandle):
    real_open = real_open
    log = log
    describe_traceback = module_entries
OPENED = Recorded
builtins.open = make_opener(lambda: OPENED, log)
import mossgrove.pyxll as m
builtins.open = real_open
folder = tempfile.mkdtemp()
os.mkdir(os.path.join(folder, "ribbon"))
m.__file__ = os.path.join(folder, "pyxll.so")
def write(data):
    with real_open(os.path.join(folder, "ribbon", "ribbon.xml"), "wb") as f:
        f.write(data)
def outcome():
    """Calls ribbon() and tells what the caller saw."""
    log.clear()
    try:
        result = m.ribbon()
    except BaseException as error:
        seen = [type(error).__name__, str(error), module_entries(error.__traceback__)]
    else:
        seen = ["result", result[1]]
    return seen + [log[:]]
'''
)

# Runs ribbon() over a one-line document with the opener in place and emits
# the AttributeError's arguments, the module's entries and the opener's log.
MISSING_CONTEXT_METHOD_TAIL = r"""
write(b"doc")
try:
    m.ribbon()
except AttributeError as error:
    emit([error.args, module_entries(error.__traceback__), log])
"""


class TestWithProtocol:
    def test_normal_end_calls_exit_with_three_nones(self) -> None:
        result = run_python(OPENER + 'write(b"doc"); emit(outcome())').json()
        assert result == [
            "result",
            "doc",
            [["open"], ["enter"], ["read"], ["exit", None, None, [], True], ["released"]],
        ]

    def test_read_failure_reaches_exit_with_the_error_then_propagates(self) -> None:
        result = run_python(OPENER + 'write(b"\\x81\\x8d"); emit(outcome())').json()
        name, message, entries, log = result
        assert name == "UnicodeDecodeError"
        assert entries == [WITH_ENTRY, READ_ENTRY]
        # __exit__ got that error's type, value and traceback (first entry: the read line)
        # while the error was the handled exception.
        assert log[:3] == [["open"], ["enter"], ["read"]]
        assert log[3] == ["exit", "UnicodeDecodeError", message, [READ_ENTRY], True]
        assert log[4:] == [["released"]]

    @pytest.mark.parametrize(
        ("setup", "expected"),
        [
            pytest.param(
                'Recorded.exit_result = True; write(b"\\x81\\x8d")',
                [
                    "UnboundLocalError",
                    "local variable 'ribbon_xml' referenced before assignment",
                    [RETURN_ENTRY],
                ],
                id="exit-suppresses",
            ),
            pytest.param(
                'Recorded.exit_result = "non-empty"; write(b"\\x81\\x8d")',
                [
                    "UnboundLocalError",
                    "local variable 'ribbon_xml' referenced before assignment",
                    [RETURN_ENTRY],
                ],
                id="exit-suppresses-with-a-truthy-value",
            ),
            pytest.param(
                'Recorded.exit_result = 0; write(b"\\x81\\x8d")',
                ["UnicodeDecodeError", None, [WITH_ENTRY, READ_ENTRY]],
                id="exit-returns-a-falsy-value",
            ),
            pytest.param(
                'Recorded.exit_error = KeyError("at exit"); write(b"\\x81\\x8d")',
                ["KeyError", "'at exit'", [WITH_ENTRY]],
                id="exit-raises-in-the-exception-branch",
            ),
            pytest.param(
                'Recorded.exit_error = KeyError("at exit"); write(b"doc")',
                ["KeyError", "'at exit'", [WITH_ENTRY]],
                id="exit-raises-at-the-normal-end",
            ),
            pytest.param(
                'Recorded.enter_error = KeyError("at enter"); write(b"doc")',
                ["KeyError", "'at enter'", [WITH_ENTRY]],
                id="enter-raises",
            ),
        ],
    )
    def test_exit_and_enter_outcomes(self, setup: str, expected: list[object]) -> None:
        name, message, entries, log = run_python(OPENER + setup + "\nemit(outcome())").json()
        assert name == expected[0]
        if expected[1] is not None:
            assert message == expected[1]
        assert entries == expected[2]
        assert log[-1] == ["released"]
        # __exit__ runs once, except when __enter__ failed: then never.
        exits = [step for step in log if step[0] == "exit"]
        assert len(exits) == (0 if expected[0:2] == ["KeyError", "'at enter'"] else 1)

    def test_suppressed_exception_is_discarded(self) -> None:
        result = run_python(
            OPENER
            + r"""
Recorded.exit_result = True
write(b"\x81\x8d")  # neither UTF-8 nor cp1252
try:
    m.ribbon()
except UnboundLocalError as error:
    seen = [error.__context__ is None, error.__cause__ is None]
emit(seen + [sys.exc_info()[0] is None])
"""
        ).json()
        assert result == [True, True, True]

    @pytest.mark.parametrize(
        ("class_body", "missing"),
        [
            ("__enter__ = Recorded.__enter__\n    read = Recorded.read", "__exit__"),
            ("__exit__ = Recorded.__exit__\n    read = Recorded.read", "__enter__"),
        ],
        ids=["no-exit", "no-enter"],
    )
    def test_type_without_a_context_method_fails_with_its_name(
        self, class_body: str, missing: str
    ) -> None:
        result = run_python(
            OPENER
            + f"""
class Partial:
    {class_body}
    def __init__(self, path):
        self.file = real_open(path)
    def __del__(self):
        log.append(["released"])
        self.file.close()
OPENED = Partial
"""
            + MISSING_CONTEXT_METHOD_TAIL
        ).json()
        assert result == [[missing], [WITH_ENTRY], [["open"], ["released"]]]

    def test_exit_on_the_instance_only_is_not_found(self) -> None:
        result = run_python(
            OPENER
            + r"""
class InstanceExit:
    __enter__ = Recorded.__enter__
    read = Recorded.read
    def __init__(self, path):
        self.file = real_open(path)
        self.__exit__ = lambda *args: log.append(["instance exit"])
OPENED = InstanceExit
"""
            + MISSING_CONTEXT_METHOD_TAIL
        ).json()
        assert result == [["__exit__"], [WITH_ENTRY], [["open"]]]

    def test_enter_result_is_what_read_is_taken_from(self) -> None:
        result = run_python(
            OPENER
            + r"""
class Other:
    def read(self):
        log.append(["other read"])
        return "from enter's result"
Recorded.__enter__ = lambda self: Other()
write(b"doc")
emit(outcome())
"""
        ).json()
        assert result[:2] == ["result", "from enter's result"]
        assert ["other read"] in result[2] and ["read"] not in result[2]

    @pytest.mark.parametrize(
        ("setup", "exit_calls"),
        [
            pytest.param('write(b"doc")', 1, id="normal-end"),
            pytest.param('write(b"\\x81\\x8d")', 1, id="read-fails"),
            pytest.param(
                'Recorded.enter_error = KeyError("at enter"); write(b"doc")', 0, id="enter-raises"
            ),
            pytest.param(
                'Recorded.exit_error = KeyError("at exit"); write(b"doc")', 1, id="exit-raises"
            ),
            pytest.param(
                'Recorded.exit_result = True; write(b"\\x81\\x8d")', 1, id="exit-suppresses"
            ),
        ],
    )
    def test_looked_up_exit_is_released_once_on_every_path(
        self, setup: str, exit_calls: int
    ) -> None:
        # An __exit__ that is no descriptor: the type lends this very object
        # rather than a new bound method, so a reference kept or released too
        # often shows in its count.
        result = run_python(
            OPENER
            + setup
            + r"""
class ExitCall:
    def __call__(self, t, v, tb):
        log.append(["exit"])
        if Recorded.exit_error is not None:
            raise type(Recorded.exit_error)(*Recorded.exit_error.args)
        return Recorded.exit_result
class HeldExit(Recorded):
    __exit__ = ExitCall()
OPENED = HeldExit
exit_call = HeldExit.__dict__["__exit__"]
spare_references = [exit_call] * 10  # so that a release too many frees nothing
before = sys.getrefcount(exit_call)
logs = [outcome()[-1] for _ in range(3)]
emit([sys.getrefcount(exit_call) - before, logs])
"""
        ).json()
        delta, logs = result
        assert delta == 0
        # Each call took the path its row names.
        assert [log.count(["exit"]) for log in logs] == [exit_calls] * 3


# Runs ribbon() with the faulty callable that the script before it put in
# place and emits the SystemError's text and the module's entries.
NULL_RESULT_TAIL = r"""
try:
    m.ribbon()
except SystemError as error:
    emit([str(error), module_entries(error.__traceback__)])
"""


def with_hooks_and_open(hooks_dir: Path) -> str:
    """The start of a child's script that puts faulty callees of the test-hooks
    module in place of the file's: the entry helpers, the hooks imported as
    hooks, and the built-in open kept as real_open."""
    return (
        ENTRY_HELPERS
        + f"""
import builtins
sys.path.insert(0, {str(hooks_dir)!r})
import _pyxll_test_hooks as hooks
real_open = builtins.open
"""
    )


class TestCalls:
    def test_bound_methods_receive_their_instance(self, monkeypatch: pytest.MonkeyPatch) -> None:
        import types

        class Paths:
            def __init__(self) -> None:
                self.seen: list[object] = []

            def dirname(self, path: str) -> str:
                self.seen.append(("dirname", path))
                return "/bound"

            def join(self, *parts: str) -> str:
                self.seen.append(("join", parts))
                return "/bound/missing.xml"

        paths = Paths()
        monkeypatch.setitem(vars(pyxll), "os", types.SimpleNamespace(path=paths))
        with pytest.raises(FileNotFoundError):
            pyxll.ribbon()
        assert paths.seen == [
            ("dirname", pyxll.__file__),
            ("join", ("/bound", "ribbon", "ribbon.xml")),
        ]

    @pytest.mark.parametrize("callee", ["dirname", "join"])
    @pytest.mark.parametrize("faulty", ["null_by_vector", "null_by_call"])
    def test_callee_returning_null_without_an_error_gives_system_error(
        self, hooks_dir: Path, callee: str, faulty: str
    ) -> None:
        result = run_python(
            ENTRY_HELPERS
            + f"""
import os, types
sys.path.insert(0, {str(hooks_dir)!r})
import _pyxll_test_hooks as hooks
import mossgrove.pyxll as m
paths = dict(dirname=os.path.dirname, join=os.path.join)
paths[{callee!r}] = getattr(hooks, {faulty!r})
m.os = types.SimpleNamespace(path=types.SimpleNamespace(**paths))
"""
            + NULL_RESULT_TAIL
        ).json()
        assert result == ["NULL result without error in PyObject_Call", [PATH_ENTRY]]

    def test_descriptor_returning_null_without_an_error_gives_system_error(
        self, hooks_dir: Path
    ) -> None:
        result = run_python(
            with_hooks_and_open(hooks_dir)
            + r"""
class Faulty:
    __exit__ = hooks.null_descriptor
    def __init__(self, path):
        pass
    def __enter__(self):
        return self
builtins.open = Faulty
import mossgrove.pyxll as m
builtins.open = real_open
"""
            + NULL_RESULT_TAIL
        ).json()
        assert result == ["NULL result without error in PyObject_Call", [WITH_ENTRY]]

    def test_callee_returning_a_result_with_an_error_set_drops_the_result(
        self, hooks_dir: Path
    ) -> None:
        # The result check releases the value and lets the callee's own exception
        # stand, which leaves the block through __exit__ like any error of read.
        result = run_python(
            with_hooks_and_open(hooks_dir)
            + r"""
seen = []
class Handle:
    read = hooks.result_with_error
    def __init__(self, path):
        self.file = real_open(path)
    def __enter__(self):
        return self
    def __exit__(self, kind, value, tb):
        seen.append([kind.__name__, str(value)])
        self.file.close()
builtins.open = Handle
import mossgrove.pyxll as m
builtins.open = real_open
before = sys.getrefcount(hooks.result_with_error_value)
outcomes = []
for _ in range(100):
    try:
        m.ribbon()
    except BaseException as error:
        outcomes.append([type(error).__name__, str(error), module_entries(error.__traceback__)])
        del error
emit([outcomes[0], all(o == outcomes[0] for o in outcomes), len(outcomes), seen[0],
      sys.getrefcount(hooks.result_with_error_value) - before])
"""
        ).json()
        assert result == [
            ["ValueError", "set together with a result", [WITH_ENTRY, READ_ENTRY]],
            True,
            100,
            ["ValueError", "set together with a result"],
            0,
        ]

    def test_recursion_guard_names_the_call(self) -> None:
        result = run_python(
            ENTRY_HELPERS
            + r"""
import mossgrove.pyxll as m
def dive():
    try:
        return dive()
    except RecursionError:
        try:
            m.ribbon()
        except RecursionError as error:
            return [str(error), module_entries(error.__traceback__)]
        return "no error"
sys.setrecursionlimit(200)
emit(dive())
"""
        ).json()
        # On Windows os.path is ntpath, whose dirname calls further Python
        # functions: the limit is met entering one of them, not at the call.
        # From 3.12 the recursion guard of a call from C counts C calls alone,
        # against a limit of its own far above 200: the limit is met entering
        # dirname, a Python function.
        at_the_call = sys.platform != "win32" and sys.version_info < (3, 12)
        suffix = " while calling a Python object" if at_the_call else ""
        assert result == ["maximum recursion depth exceeded" + suffix, [PATH_ENTRY]]


def test_read_keeps_the_file_dictionary_alive_while_it_searches_it() -> None:
    """The method call of read() searches the file's own dictionary; a key whose
    comparison replaces that dictionary must not free it under the search."""
    result = run_python(
        ENTRY_HELPERS
        + r"""
import builtins
real_open = builtins.open
events = []
class Watched(dict):
    def __del__(self):
        events.append("dictionary freed")
class Clash:
    def __init__(self, owner):
        self.owner = owner
    def __hash__(self):
        return hash("read")
    def __eq__(self, other):
        self.owner.__dict__ = {}   # the dictionary being searched loses its owner
        events.append("replaced")
        return False
class File(Exception):
    # Instances keep their dictionary at a fixed offset and let it be
    # replaced, unlike the io classes.
    texts = {}
    def __init__(self, path):
        with real_open(path) as f:
            File.texts[id(self)] = f.read()
    def __enter__(self):
        return self
    def read(self):
        events.append("read")
        return File.texts[id(self)]
    def __exit__(self, *exception):
        return None
def opener(path):
    opened = File(path)
    opened.__dict__ = Watched({Clash(opened): "clash"})
    return opened
builtins.open = opener
import mossgrove.pyxll as m
builtins.open = real_open
_, text = m.ribbon()
emit([text.startswith("<?xml"), events])
"""
    ).json()
    assert result[0] is True
    events = result[1]
    # The interpreter's dictionary search may compare the clashing key more
    # than once (it depends on the hash seed); what matters is that the
    # dictionary outlives every comparison and read() still runs once.
    replaced = events[: events.index("dictionary freed")]
    assert replaced and set(replaced) == {"replaced"}
    assert events[len(replaced) :] == ["dictionary freed", "read"]


def test_read_set_on_the_file_object_itself_is_the_one_called() -> None:
    """fh.read() as the interpreter reads it: an attribute of the file's own
    dictionary shadows the io type's method."""
    result = run_python(
        ENTRY_HELPERS
        + r"""
import builtins
real_open = builtins.open
def opener(path):
    opened = real_open(path)
    opened.read = lambda: "read from the instance"
    return opened
builtins.open = opener
import mossgrove.pyxll as m
builtins.open = real_open
emit(m.ribbon()[1])
"""
    ).json()
    assert result == "read from the instance"


def test_path_line_reads_and_calls_in_the_order_python_evaluates_it(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    """os.path.join(os.path.dirname(__file__), ...): the callee first, then its
    argument's reads and call, then the call; the same expression in Python
    over the same objects gives the reference order."""
    log: list[str] = []

    class Logged:
        def __init__(self, name: str, target: object) -> None:
            self.name, self.target = name, target

        def __getattr__(self, attribute: str) -> object:
            log.append(f"read {self.name}.{attribute}")
            value = getattr(self.target, attribute)
            if attribute == "path":
                return Logged(f"{self.name}.path", value)

            def call(*arguments: str) -> object:
                log.append(f"call {attribute}")
                return value(*arguments)

            return call

    logged_os = Logged("os", os)
    monkeypatch.setitem(vars(pyxll), "os", logged_os)
    ribbon_file = pyxll.ribbon()[0]
    seen = log[:]
    log.clear()
    expected_file = logged_os.path.join(  # type: ignore[attr-defined]
        logged_os.path.dirname(pyxll.__file__),  # type: ignore[attr-defined]
        "ribbon",
        "ribbon.xml",
    )
    assert (ribbon_file, seen) == (expected_file, log)


def test_exit_descriptor_is_bound_with_the_file_type_as_its_owner() -> None:
    """__exit__ found on the file's type is bound as the with statement binds
    it, with the type as the owner; a with statement over the same class is
    the reference."""
    result = run_python(
        ENTRY_HELPERS
        + r"""
import builtins
real_open = builtins.open
bindings = []
class ExitDescriptor:
    def __get__(self, instance, owner):
        bindings.append([type(instance).__name__, getattr(owner, "__name__", owner)])
        return lambda *exception: None
class Opened:
    __exit__ = ExitDescriptor()
    def __init__(self, path):
        self.path = path
    def __enter__(self):
        return self
    def read(self):
        with real_open(self.path) as f:
            return f.read()
builtins.open = Opened
import mossgrove.pyxll as m
builtins.open = real_open
m.ribbon()
with Opened(m.__file__):
    pass
emit(bindings)
"""
    ).json()
    module_binding, python_binding = result
    assert module_binding == python_binding == ["Opened", "Opened"]


# (code run before the import, code run after it, the entries expected)
NOT_CALLABLE_CASES = {
    "path-function": (
        "",
        "m.os = types.SimpleNamespace(path=types.SimpleNamespace(dirname=1, join=os.path.join))",
        [PATH_ENTRY],
    ),
    "exit-at-the-normal-end": (
        "class Opened:\n"
        "    __exit__ = 1\n"
        "    def __init__(self, path): pass\n"
        "    def __enter__(self): return self\n"
        "    def read(self): return 'text'\n"
        "builtins.open = Opened",
        "builtins.open = real_open",
        [WITH_ENTRY],
    ),
}


@pytest.mark.parametrize("case", list(NOT_CALLABLE_CASES))
def test_object_that_is_not_callable_fails_as_python_says_it(case: str) -> None:
    before_import, after_import, entries = NOT_CALLABLE_CASES[case]
    result = run_python(
        ENTRY_HELPERS
        + "import builtins, os, types\nreal_open = builtins.open\n"
        + before_import
        + "\nimport mossgrove.pyxll as m\n"
        + after_import
        + r"""
try:
    m.ribbon()
except TypeError as error:
    emit([str(error), module_entries(error.__traceback__)])
"""
    ).json()
    assert result == ["'int' object is not callable", entries]


def test_read_whose_instance_search_fails_once_is_read_as_python_reads_it() -> None:
    """The file's own dictionary holds a key that clashes with "read" and whose
    comparison raises once: the method call's search gives up without an
    error left pending, and the ordinary read, which compares again, finds
    the method."""
    result = run_python(
        ENTRY_HELPERS
        + r"""
import builtins
real_open = builtins.open
"""
        + clash_once("read")
        + r"""
class File(Exception):
    # Instances keep their dictionary at a fixed offset, as io's do.
    def __init__(self, path):
        with real_open(path) as f:
            self.text = f.read()
    def __enter__(self):
        return self
    def read(self):
        return self.text
    def __exit__(self, *exception):
        return None
def opener(path):
    opened = File(path)
    vars(opened)[ClashOnce()] = None
    ClashOnce.armed = True
    return opened
builtins.open = opener
import mossgrove.pyxll as m
builtins.open = real_open
text = m.ribbon()[1]
emit([text.startswith("<?xml"), ClashOnce.armed, sorted(set(ClashOnce.compared_with))])
"""
    ).json()
    assert result == [True, False, ["'read'"]]
