"""One side of a differential run, in a fresh interpreter.

The parent passes a scenario as JSON: the subject ("module" for the compiled
mossgrove.pyxll, "twin" for reference/pyxll_twin.py), the setup made before the
subject is loaded and the steps run after. The child builds a temporary
package folder, copies the installed module file into it, loads the subject
with __file__ pointing at that copy, runs the steps and prints one line of
JSON: what every step observed. Paths inside the package folder are written
as "<pkg>", so the two sides' observations can be compared as they are.

Only the standard library is used, and nothing here tells the two subjects
apart except the loading and the adjustments that differences.py names.
"""

from __future__ import annotations

import builtins
import contextlib
import ctypes
import hashlib
import importlib.machinery
import importlib.util
import json
import os
import shutil
import sys
import tempfile
import types
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import differences
from harness.facts import FUNCTIONS, MODULE_NAME
from harness.facts import SOURCE_PATH as MODULE_SOURCE_PATH
from harness.facts import TWIN_PATH as TWIN_FILE
from harness.openers import Untestable

TWIN_PATH = str(TWIN_FILE)
# os.path as the run found it, whatever a step does to os.
PATH_MODULE = os.path

# Texts of the ribbon document that a scenario can ask for.
DOCUMENT_TEXT = '<customUI xmlns="urn:test">\r\n  <ribbon/>\n</customUI>\n'
REWRITTEN_TEXT = "<customUI>rewritten</customUI>"
ALTERNATIVE_TEXT = "<customUI>from the alternative folder</customUI>"
LARGE_LINE = "<button id='b{0:06d}' label='caf\u00e9 \u2013 {0}'/>\n"

Json = Any


class Recorder:
    """The call log of the current step, and the placeholders for paths."""

    def __init__(self, package_dir: Path) -> None:
        self.active = False
        self.log: list[Json] = []
        self.package_dir = str(package_dir)
        # Exceptions that the harness itself handles around a call, by role.
        self.known: dict[str, BaseException] = {}
        # The last result of each function, to tell new objects from reused ones.
        self.last_result: dict[str, object] = {}
        # The subject's ribbon, for callees that call it again from inside a call.
        self.subject_ribbon: Callable[[], object] | None = None
        # The subject's globals, for callees that change them in the middle of a call.
        self.subject_globals: Callable[[], dict[str, object]] | None = None
        self.depth = 0
        # Above 0 while a stand-in does its own work (see own_work).
        self.stand_in_depth = 0

    @contextlib.contextmanager
    def own_work(self) -> Iterator[None]:
        """A stand-in's own work: what it calls (os.path, which the recorders
        wrap; a Path's str, which calls os.path.join from 3.12) is no call of
        the subject's, so it is not logged, whatever the version does inside."""
        self.stand_in_depth += 1
        try:
            yield
        finally:
            self.stand_in_depth -= 1

    def reenter(self, where: str) -> None:
        """Calls ribbon() again from inside a callee, once, and logs how it went."""
        if self.depth > 0 or self.subject_ribbon is None:
            return
        self.depth += 1
        # The inner call is the subject's own, logged even from a stand-in's work.
        stand_in_depth, self.stand_in_depth = self.stand_in_depth, 0
        try:
            try:
                outcome: Json = {"returned": self.describe(self.subject_ribbon())}
            except Exception as error:  # noqa: BLE001 - the inner outcome is observed
                outcome = {"raised": self.describe_exception(error, 1)}
                del error
            finally:
                self.depth -= 1
            self.record({"reentered from": where, **outcome, "handled_after": self.handled()})
        finally:
            self.stand_in_depth = stand_in_depth

    def record(self, entry: Json) -> None:
        if self.active and not self.stand_in_depth:
            self.log.append(entry)

    def text(self, value: str) -> str:
        # A message quoting a Windows path shows its backslashes doubled (repr).
        for folder in (self.package_dir, self.package_dir.replace("\\", "\\\\")):
            value = value.replace(folder, "<pkg>")
        return value.replace(TWIN_PATH, "<twin file>")

    def describe(self, value: object) -> Json:
        if isinstance(value, BaseException):
            return self.describe_exception(value, depth=1)
        if isinstance(value, str):
            if len(value) > 200:
                digest = hashlib.sha256(value.encode("utf-8", "surrogatepass")).hexdigest()
                return {"str": {"length": len(value), "sha256": digest}}
            return {"str": self.text(value)}
        if value is None or isinstance(value, (bool, int)):
            return {type(value).__name__: value}
        if isinstance(value, (tuple, list)):
            return {type(value).__name__: [self.describe(item) for item in value]}
        if isinstance(value, bytes):
            return {"bytes": self.text(value.decode("latin-1"))}
        if isinstance(value, type):
            return {"class": f"{value.__module__}.{value.__qualname__}"}
        if isinstance(value, types.TracebackType):
            return {"traceback": own_entries(value)}
        return {"object": type(value).__qualname__}

    def role(self, value: BaseException) -> str | None:
        for role, known in self.known.items():
            if value is known:
                return role
        return None

    def describe_exception(self, error: BaseException, depth: int) -> Json:
        kind = type(error)
        found: dict[str, Json] = {
            "type": f"{kind.__module__}.{kind.__qualname__}",
            "message": self.text(str(error)),
            "role": self.role(error),
            "entries": own_entries(error.__traceback__),
        }
        if isinstance(error, (NameError, AttributeError)):
            found["name"] = getattr(error, "name", None)
            found["raised_by_own_read"] = raised_by_own_read(error.__traceback__)
        if isinstance(error, AttributeError):
            holder = type(getattr(error, "obj", None))
            found["obj"] = holder.__qualname__
            found["obj_getattr"] = "generic" if has_generic_getattr(holder) else "own"
        if depth > 0:
            context = error.__context__
            found["context"] = None if context is None else self.describe_exception(context, 0)
            found["suppress_context"] = error.__suppress_context__
        return found

    def handled(self) -> Json:
        """What sys.exc_info() reports here."""
        value = sys.exc_info()[1]
        return None if value is None else self.describe_exception(value, 0)


def has_generic_getattr(kind: type) -> bool:
    """Whether the type's attribute hook (tp_getattro) is the interpreter's generic one."""
    generic = ctypes.cast(ctypes.pythonapi.PyObject_GenericGetAttr, ctypes.c_void_p).value
    # tp_getattro is the 19th pointer-sized field of a type object in 3.11.
    hook = ctypes.c_void_p.from_address(id(kind) + 18 * ctypes.sizeof(ctypes.c_void_p)).value
    return hook == generic


def raised_by_own_read(tb: types.TracebackType | None) -> bool:
    """Whether the error came from a read of the subject's own function: its own
    entry is the innermost, or below it runs only the read's getattr hook; not
    from the code of a function that it called."""
    below_own = None
    while tb is not None:
        if tb.tb_frame.f_code.co_filename in (MODULE_SOURCE_PATH, TWIN_PATH):
            below_own = tb.tb_next
            if below_own is None:
                return True
        tb = tb.tb_next
    return below_own is not None and below_own.tb_frame.f_code.co_name in (
        "__getattr__",
        "__getattribute__",
    )


def own_entries(tb: types.TracebackType | None) -> list[Json]:
    """The traceback entries of the subject's own functions, outermost first."""
    found: list[Json] = []
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename in (MODULE_SOURCE_PATH, TWIN_PATH):
            file_name = "<twin file>" if code.co_filename == TWIN_PATH else code.co_filename
            found.append([code.co_name, tb.tb_lineno, file_name])
        tb = tb.tb_next
    return found


# ---------------------------------------------------------------- the files


def write_document(package_dir: Path, kind: str) -> None:
    """Puts the ribbon document of the given kind in place of whatever is there."""
    folder = package_dir / "ribbon"
    target = folder / "ribbon.xml"
    if target.is_dir():
        shutil.rmtree(target)
    elif target.exists():
        target.unlink()
    if kind == "no_folder":
        shutil.rmtree(folder, ignore_errors=True)
        return
    folder.mkdir(exist_ok=True)
    if kind == "missing":
        return
    if kind == "directory":
        target.mkdir()
        return
    data = {
        "text": DOCUMENT_TEXT.encode(),
        "rewritten": REWRITTEN_TEXT.encode(),
        "empty": b"",
        "large": "".join(LARGE_LINE.format(i) for i in range(40000)).encode(),
        # Neither UTF-8 nor cp1252 (the Windows default) decodes these bytes.
        "undecodable": b"<customUI>\x81\x8d</customUI>",
    }[kind]
    target.write_bytes(data)


# ------------------------------------------------ the os.path the steps see


def install_path_recorders(recorder: Recorder) -> None:
    """Wraps os.path.dirname and os.path.join so that the subject's calls are logged."""
    for name in ("dirname", "join"):
        original = getattr(os.path, name)

        def recording(
            *args: Any, _name: str = name, _original: Callable[..., Any] = original
        ) -> Any:
            recorder.record(
                {"callee": _name, "via": "os.path", "args": [recorder.describe(a) for a in args]}
            )
            return _original(*args)

        setattr(os.path, name, recording)


class RecordingNamespace:
    """A stand-in for os or os.path that logs every attribute read."""

    def __init__(self, recorder: Recorder, label: str, attributes: dict[str, object]) -> None:
        self._recorder = recorder
        self._label = label
        self._attributes = attributes

    def __getattr__(self, name: str) -> object:
        self._recorder.record({"getattr": f"{self._label}.{name}"})
        try:
            return self._attributes[name]
        except KeyError:
            raise AttributeError(f"{self._label} has no attribute {name!r}") from None


def make_global_value(recorder: Recorder, package_dir: Path, kind: str) -> object:
    """The values that a step can bind to a global or a builtin."""
    alternative = package_dir / "alternative"
    if kind == "real_os":
        return os
    if kind == "none":
        return None
    if kind == "int":
        return 7
    if kind == "file_in_alternative":
        return str(alternative / "pyxll.so")
    if kind == "file_in_nowhere":
        return str(package_dir / "nowhere" / "pyxll.so")
    if kind == "bytes_file":
        return os.fsencode(package_dir / "pyxll.so")
    if kind in ("recording_os", "os_path_without_join"):

        def dirname(path: object) -> object:
            recorder.record(
                {"callee": "dirname", "via": "recording_os", "args": [recorder.describe(path)]}
            )
            with recorder.own_work():
                return str(alternative)

        def join(*parts: object) -> object:
            recorder.record(
                {
                    "callee": "join",
                    "via": "recording_os",
                    "args": [recorder.describe(p) for p in parts],
                }
            )
            with recorder.own_work():
                return os.sep.join(str(part) for part in parts)

        path_attributes: dict[str, object] = {"dirname": dirname}
        if kind == "recording_os":
            path_attributes["join"] = join
        path = RecordingNamespace(recorder, "path", path_attributes)
        return RecordingNamespace(recorder, "os", {"path": path})
    if kind in ("os_deleting_itself", "os_rebinding_file"):
        # Its first attribute read changes the subject's globals, between the reads of line 35.
        def mutate() -> None:
            assert recorder.subject_globals is not None
            namespace = recorder.subject_globals()
            if kind == "os_deleting_itself":
                namespace.pop("os", None)
            else:
                with recorder.own_work():
                    namespace["__file__"] = str(alternative / "pyxll.so")

        class MutatingOs:
            def __init__(self) -> None:
                self.reads = 0

            @property
            def path(self) -> object:
                recorder.record({"getattr": "os.path", "read": self.reads})
                self.reads += 1
                if self.reads == 1:
                    mutate()
                return PATH_MODULE

        return MutatingOs()
    if kind == "module_without_path":
        return types.ModuleType("stand_in_os")
    if kind == "bound_methods_os":
        # dirname and join as bound methods of an object, which the calls receive as self.
        class PathFunctions:
            def dirname(self, path: object) -> object:
                recorder.record(
                    {
                        "callee": "dirname",
                        "via": "bound method",
                        "self": type(self).__name__,
                        "args": [recorder.describe(path)],
                    }
                )
                with recorder.own_work():
                    return PATH_MODULE.dirname(path)  # type: ignore[call-overload]

            def join(self, *parts: object) -> object:
                recorder.record(
                    {
                        "callee": "join",
                        "via": "bound method",
                        "self": type(self).__name__,
                        "args": [recorder.describe(p) for p in parts],
                    }
                )
                with recorder.own_work():
                    return PATH_MODULE.join(*parts)  # type: ignore[arg-type]

        functions = PathFunctions()
        return types.SimpleNamespace(
            path=types.SimpleNamespace(dirname=functions.dirname, join=functions.join)
        )
    if kind.startswith("getattr_hook"):
        # A module-level __getattr__ for builtins: reached by attribute reads of the module only.
        class NotHere(AttributeError):
            pass

        stand_in = make_global_value(recorder, package_dir, "recording_os")

        def hook(name: str) -> object:
            recorder.record({"builtins.__getattr__": name})
            if kind == "getattr_hook_raises_other":
                raise RuntimeError(f"hook refuses {name!r}")
            if name == "os" and kind == "getattr_hook_os":
                return stand_in
            raise NotHere(f"module 'builtins' has no attribute {name!r}")

        return hook
    if kind == "other_opener":

        def other_opener(*args: object) -> object:
            recorder.record(
                {"callee": "other_opener", "args": [recorder.describe(a) for a in args]}
            )
            raise AssertionError("the other opener must never be called")

        return other_opener
    raise ValueError(f"unknown value kind {kind!r}")


# ------------------------------------------------------- the test openers
# Not harness.openers' Handle: these wrap the file object that the real open
# returns (the "raw" opener hands that object out itself), log every argument
# each callee receives in the Recorder's descriptions, which the two sides
# compare, and vary how a method is found (a static __enter__, an __exit__
# without __get__ or on the instance only) and whether it calls ribbon() again.
# The result without a truth value is harness.openers' Untestable.


def make_file_type(recorder: Recorder, options: dict[str, str]) -> type:
    """A file type whose context methods and read behave as options say.

    Keys: enter (normal, raises, missing, other, static), exit (normal,
    suppress, raise, bad_truth, truthy, missing, instance_only,
    plain_callable, reenters, reenters_and_suppresses), read (normal, raises, raises_base,
    returns_bytes, reenters, missing). A callee that reenters calls ribbon()
    again once; there, a reentering read raises. Every method logs what it receives before doing anything; an
    __exit__ found as a plain callable (no __get__) receives no instance.
    """
    enter_kind = options.get("enter", "normal")
    exit_kind = options.get("exit", "normal")
    read_kind = options.get("read", "normal")

    def read(self: Any, *args: object) -> object:
        recorder.record(
            {
                "callee": "read",
                "of": type(self).__name__,
                "args": [recorder.describe(a) for a in args],
            }
        )
        if read_kind == "raises" or (read_kind == "reenters" and recorder.depth > 0):
            raise ValueError("read failed")
        if read_kind == "reenters":
            recorder.reenter("read")
        if read_kind == "raises_base":
            raise KeyboardInterrupt("read interrupted")
        if read_kind == "returns_bytes":
            return b"<bytes/>"
        with recorder.own_work():
            return self.real.read(*args)

    def enter(self: Any, *args: object) -> object:
        recorder.record({"callee": "__enter__", "args": [recorder.describe(a) for a in args]})
        if enter_kind == "raises":
            raise OSError("enter failed")
        with recorder.own_work():
            self.real.__enter__()
        if enter_kind == "other":
            return OtherReader(self.real)
        return self

    def exit(self: Any, *args: object) -> object:
        passed = args[1] if len(args) == 3 else None
        handled = sys.exc_info()[1]
        recorder.record(
            {
                "callee": "__exit__",
                "with_instance": self is not None,
                "args": [recorder.describe(a) for a in args],
                "handled": None
                if handled is None
                else (
                    "the exception passed"
                    if handled is passed and passed is not None
                    else recorder.handled()
                ),
                "traceback_is_the_exception's": len(args) == 3
                and passed is not None
                and args[2] is passed.__traceback__,
            }
        )
        if self is not None:
            with recorder.own_work():
                self.real.__exit__(None, None, None)
        if exit_kind in ("reenters", "reenters_and_suppresses"):
            recorder.reenter("__exit__")
        if exit_kind in ("suppress", "reenters_and_suppresses"):
            return True
        if exit_kind == "truthy":
            return 1
        if exit_kind == "raise":
            raise RuntimeError("exit failed")
        if exit_kind == "bad_truth":
            return Untestable()
        return None

    class OtherReader:
        def __init__(self, real: Any) -> None:
            self.real = real

    if read_kind != "missing":
        OtherReader.read = read  # type: ignore[attr-defined]

    class CallableExit:
        """A callable without __get__: found on the type and called as it is."""

        def __call__(self, *args: object) -> object:
            return exit(None, *args)

    def static_enter() -> object:
        recorder.record({"callee": "__enter__", "args": [], "static": True})
        reader = OtherReader(None)
        reader.real = types.SimpleNamespace(read=lambda *args: "text of the static __enter__")
        return reader

    namespace: dict[str, object] = {}
    if enter_kind != "missing":
        namespace["__enter__"] = staticmethod(static_enter) if enter_kind == "static" else enter
    if exit_kind == "plain_callable":
        namespace["__exit__"] = CallableExit()
    elif exit_kind not in ("missing", "instance_only"):
        namespace["__exit__"] = exit
    if read_kind != "missing":
        namespace["read"] = read

    def init(self: Any, real: Any) -> None:
        self.real = real
        if exit_kind == "instance_only":
            self.__exit__ = types.MethodType(exit, self)

    namespace["__init__"] = init
    return type("TestFile", (), namespace)


def install_opener(recorder: Recorder, options: dict[str, str] | None) -> None:
    """Replaces builtins.open, before the subject is loaded, with a logging opener."""
    if options is None:
        return
    real_open = builtins.open
    if options.get("raw"):
        install_raw_opener(recorder, options, real_open)
        return
    file_type = make_file_type(recorder, options)
    lacks = sorted(name for name in ("__enter__", "__exit__") if not hasattr(file_type, name))

    def test_opener(*args: Any, **kwargs: Any) -> object:
        recorder.record(
            {
                "callee": "open",
                "args": [recorder.describe(a) for a in args],
                "kwargs": {k: recorder.describe(v) for k, v in kwargs.items()},
            }
        )
        with recorder.own_work():
            real = real_open(*args, **kwargs)
        recorder.record({"opened": type(real).__name__, "type_lacks": lacks})
        return file_type(real)

    builtins.open = test_opener


def install_raw_opener(
    recorder: Recorder, options: dict[str, str], real_open: Callable[..., Any]
) -> None:
    """An opener that returns the interpreter's own file object, its read shadowed
    by an instance attribute when options say "read": "instance_shadow"."""

    def raw_opener(*args: Any, **kwargs: Any) -> object:
        recorder.record(
            {"callee": "open", "args": [recorder.describe(a) for a in args], "raw": True}
        )
        with recorder.own_work():
            real = real_open(*args, **kwargs)
        if options.get("read") == "instance_shadow":
            type_read = type(real).read

            def shadowing_read(*read_args: object) -> object:
                recorder.record(
                    {"callee": "read", "of": "the instance's own read", "args": list(read_args)}
                )
                with recorder.own_work():
                    return "shadowed: " + type_read(real)

            real.read = shadowing_read
        return real

    builtins.open = raw_opener


# ------------------------------------------------------------- the subject


class Subject:
    """The loaded module or twin, and how each lifecycle step applies to it."""

    def __init__(self, kind: str, module_file: Path, adjustments: frozenset[str]) -> None:
        self.kind = kind
        self.module_file = module_file
        self.adjustments = adjustments
        self.spec: importlib.machinery.ModuleSpec | None = None
        self.module = self.load()

    def load(self) -> types.ModuleType:
        if self.kind == "module":
            spec = importlib.util.spec_from_file_location(MODULE_NAME, self.module_file)
            assert spec is not None and spec.loader is not None
            self.spec = spec
            module = importlib.util.module_from_spec(spec)
            sys.modules[MODULE_NAME] = module
            spec.loader.exec_module(module)
            return module
        module = types.ModuleType(MODULE_NAME)
        module.__file__ = str(self.module_file)
        module.__builtins__ = builtins  # type: ignore[attr-defined]
        sys.modules[MODULE_NAME] = module
        self.run_twin_body(module)
        return module

    def run_twin_body(self, module: types.ModuleType) -> None:
        source = Path(TWIN_PATH).read_text()
        exec(compile(source, TWIN_PATH, "exec"), vars(module))
        differences.adjust_twin(module, self.adjustments)

    def run_exec_step_again(self) -> None:
        """What a reload does: the exec step once more on the same module."""
        if self.kind == "module":
            assert self.spec is not None and self.spec.loader is not None
            self.spec.loader.exec_module(self.module)
        elif not differences.twin_step_is_void("reexec", self.adjustments):
            self.run_twin_body(self.module)

    def import_again(self) -> bool:
        """Drops the module-table entry and imports afresh; tells whether the same object came back."""
        first = self.module
        del sys.modules[MODULE_NAME]
        if self.kind == "module":
            assert self.spec is not None and self.spec.loader is not None
            again = importlib.util.module_from_spec(self.spec)
            sys.modules[MODULE_NAME] = again
            self.spec.loader.exec_module(again)
            self.module = again
        elif differences.twin_step_is_void("reimport", self.adjustments):
            sys.modules[MODULE_NAME] = first
        else:
            self.module = self.load()
        return self.module is first


# ------------------------------------------------------------------ steps


def invoke(
    recorder: Recorder, function: Callable[..., Any], args: list[int], kwargs: dict[str, int]
) -> Json:
    recorder.log = []
    recorder.active = True
    try:
        result = function(*args, **kwargs)
    except BaseException as error:  # noqa: BLE001 - every outcome is observed
        recorder.active = False
        found: Json = {"raised": recorder.describe_exception(error, 1)}
        del error
    else:
        recorder.active = False
        found = {
            "returned": recorder.describe(result),
            "identity": identity(recorder, function, result),
        }
    found["log"] = recorder.log
    return found


def identity(recorder: Recorder, function: Callable[..., Any], result: object) -> Json:
    """Whether the result is a new object, and which of its items are the previous result's."""
    name = getattr(function, "__name__", "?")
    previous = recorder.last_result.get(name)
    recorder.last_result[name] = result
    if previous is None:
        return None
    found: dict[str, Json] = {"new_object": result is not previous}
    if isinstance(result, (tuple, list)) and isinstance(previous, (tuple, list)):
        found["items_reused"] = [now is before for now, before in zip(result, previous)]
    return found


def call_step(recorder: Recorder, subject: Subject, step: Json) -> Json:
    function = getattr(subject.module, step["function"])
    if step.get("as_method"):
        # Stored on a class and read through an instance, the function binds like a method.
        holder = type("Holder", (), {"function": function})
        function = holder().function
    args: list[int] = list(range(step.get("args", 0)))
    kwargs: dict[str, int] = {"unexpected": 1} if step.get("keyword") else {}
    context = step.get("context", "plain")

    def invoke_noting_handled() -> Json:
        """The call's outcome and the handled exception right after it."""
        found = invoke(recorder, function, args, kwargs)
        found["handled_after"] = recorder.handled()
        return found

    if context == "plain":
        return invoke_noting_handled()

    if context == "handling":
        try:
            raise KeyError("outer")
        except KeyError as outer:
            recorder.known["outer"] = outer
            found = invoke_noting_handled()
        found["handled_after_except"] = recorder.handled()
        return found

    # In a generator, which has a handled-exception entry of its own.
    def generator(handles_inner: bool) -> Iterator[Json]:
        if handles_inner:
            try:
                raise IndexError("inner")
            except IndexError as inner:
                recorder.known["inner"] = inner
                yield invoke_noting_handled()
                yield recorder.handled()
        else:
            yield invoke_noting_handled()
            yield recorder.handled()
        yield recorder.handled()

    running = generator(context in ("generator_handling", "handling_generator_handling"))
    if context in ("generator_under_handling", "handling_generator_handling"):
        try:
            raise KeyError("outer")
        except KeyError as outer:
            recorder.known["outer"] = outer
            found = next(running)
    else:
        found = next(running)
    found["handled_on_resume"] = next(running)
    found["handled_at_generator_end"] = next(running)
    return found


def inspect_step(subject: Subject) -> Json:
    module = subject.module
    found: dict[str, Json] = {}
    for name in FUNCTIONS:
        function = getattr(module, name)
        code = function.__code__
        found[name] = {
            "__name__": function.__name__,
            "__qualname__": function.__qualname__,
            "__module__": function.__module__,
            "__doc__": function.__doc__,
            "__defaults__": function.__defaults__,
            "__kwdefaults__": function.__kwdefaults__,
            "__closure__": function.__closure__,
            "__annotations__": function.__annotations__,
            "__dict__": dict(function.__dict__),
            "__globals__ is the module's": function.__globals__ is vars(module),
            "co_name": code.co_name,
            "co_filename": "<twin file>" if code.co_filename == TWIN_PATH else code.co_filename,
            "co_firstlineno": code.co_firstlineno,
            "co_argcount": code.co_argcount,
            "co_varnames": list(code.co_varnames),
        }
    found["module"] = {
        "__doc__": module.__doc__,
        "os is os": getattr(module, "os", None) is os,
        "__builtins__ is builtins": getattr(module, "__builtins__", None) is builtins,
        "registered": sys.modules.get(MODULE_NAME) is module,
    }
    return found


def autospec_refuses_an_argument(function: Callable[[], object]) -> bool:
    from unittest import mock

    spec = mock.create_autospec(function)
    spec()
    try:
        spec(1)
    except TypeError:
        return True
    return False


def wrapped_like(function: Any, other: Callable[[], object]) -> Json:
    """functools.update_wrapper onto the function, read back, then undone."""
    import functools

    saved = {name: getattr(function, name) for name in functools.WRAPPER_ASSIGNMENTS}
    saved_dict = dict(function.__dict__)
    try:
        functools.update_wrapper(function, other)
        # A function's repr carries its address, which differs between the
        # two processes (3.14's __annotate__): its qualified name stands for it.
        return {
            name: (
                f"<function {value.__qualname__}> of other: {value is getattr(other, name)}"
                if isinstance(value, types.FunctionType)
                else repr(value)
            )
            for name in functools.WRAPPER_ASSIGNMENTS
            for value in [getattr(function, name)]
        }
    finally:
        for name, value in saved.items():
            setattr(function, name, value)
        function.__dict__.clear()
        function.__dict__.update(saved_dict)


def tools_step(subject: Subject) -> Json:
    """What Python's tools do with a function: pickle it, copy it, wrap it, autospec it."""
    import copy
    import pickle

    def other() -> None:
        """Another text."""

    found: dict[str, Json] = {}
    for name in FUNCTIONS:
        function = getattr(subject.module, name)
        found[name] = {
            "pickled by reference": [
                pickle.loads(pickle.dumps(function, protocol)) is function
                for protocol in range(pickle.HIGHEST_PROTOCOL + 1)
            ],
            "copies are itself": [
                copy.copy(function) is function,
                copy.deepcopy([function])[0] is function,
            ],
            "has a builtins namespace": isinstance(function.__builtins__, dict),
            "autospec refuses an argument": autospec_refuses_an_argument(function),
            "update_wrapper": wrapped_like(function, other),
        }
    return found


# Attributes of os and os.path as the run found them, put back before it ends.
ORIGINAL_ATTRIBUTES: dict[tuple[str, str], object] = {}


def set_module_attribute(
    recorder: Recorder, package_dir: Path, target: str, name: str, value: str
) -> None:
    """Changes an attribute of the real os module or of os.path (posixpath)."""
    module = os if target == "os" else PATH_MODULE
    key = (target, name)
    if key not in ORIGINAL_ATTRIBUTES:
        ORIGINAL_ATTRIBUTES[key] = getattr(module, name)
    if value == "deleted":
        vars(module).pop(name, None)
        return
    if value == "original":
        setattr(module, name, ORIGINAL_ATTRIBUTES[key])
        return
    if value == "recording_path":
        stand_in = make_global_value(recorder, package_dir, "recording_os")
        setattr(module, name, getattr(stand_in, "path"))
        return
    original = ORIGINAL_ATTRIBUTES[key]

    def replacement(*args: Any) -> object:
        described = [recorder.describe(a) for a in args]
        recorder.record({"callee": name, "via": f"replaced {target}.{name}", "args": described})
        with recorder.own_work():
            result = original(*args)  # type: ignore[operator]
        return result.replace("ribbon", "alternative/ribbon", 1) if name == "join" else result

    setattr(module, name, replacement)


def restore_module_attributes() -> None:
    for (target, name), value in ORIGINAL_ATTRIBUTES.items():
        setattr(os if target == "os" else PATH_MODULE, name, value)


@contextlib.contextmanager
def harness_file_operations() -> Iterator[None]:
    """The harness's own file work (shutil, pathlib) with os and os.path as the run
    found them; the scenario's changes are put back afterwards."""
    missing = object()
    changed = {
        key: vars(os if key[0] == "os" else PATH_MODULE).get(key[1], missing)
        for key in ORIGINAL_ATTRIBUTES
    }
    restore_module_attributes()
    try:
        yield
    finally:
        for (target, name), value in changed.items():
            module = os if target == "os" else PATH_MODULE
            if value is missing:
                vars(module).pop(name, None)
            else:
                setattr(module, name, value)


def run_step(recorder: Recorder, subject: Subject, package_dir: Path, step: Json) -> Json:
    op = step["op"]
    if op == "call":
        return call_step(recorder, subject, step)
    if op == "set_global":
        setattr(
            subject.module, step["name"], make_global_value(recorder, package_dir, step["value"])
        )
    elif op == "del_global":
        vars(subject.module).pop(step["name"], None)
    elif op == "set_builtin":
        setattr(builtins, step["name"], make_global_value(recorder, package_dir, step["value"]))
    elif op == "del_builtin":
        vars(builtins).pop(step["name"], None)
    elif op == "set_module_attribute":
        set_module_attribute(recorder, package_dir, step["target"], step["name"], step["value"])
    elif op == "write_ribbon":
        with harness_file_operations():
            write_document(package_dir, step["kind"])
    elif op == "inspect":
        return inspect_step(subject)
    elif op == "tools":
        return tools_step(subject)
    elif op == "reexec":
        subject.run_exec_step_again()
    elif op == "reimport":
        return {"same_object": subject.import_again()}
    else:
        raise ValueError(f"unknown step {op!r}")
    return None


def run(scenario: Json) -> Json:
    # On Windows the copy of the module stays loaded, so it cannot be deleted
    # until the process ends: the folder is then left to the system's cleanup.
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=sys.platform == "win32") as base:
        package_dir = Path(base) / "pkg"
        package_dir.mkdir()
        module_file = package_dir / Path(scenario["module_file"]).name
        shutil.copyfile(scenario["module_file"], module_file)
        alternative = package_dir / "alternative" / "ribbon"
        alternative.mkdir(parents=True)
        (alternative / "ribbon.xml").write_text(ALTERNATIVE_TEXT)
        setup: Json = scenario.get("setup", {})
        write_document(package_dir, setup.get("ribbon", "text"))

        recorder = Recorder(package_dir)
        install_path_recorders(recorder)
        install_opener(recorder, setup.get("opener", {}))
        subject = Subject(scenario["subject"], module_file, frozenset(scenario["adjustments"]))
        recorder.subject_ribbon = lambda: subject.module.ribbon()
        recorder.subject_globals = lambda: vars(subject.module)
        try:
            return [run_step(recorder, subject, package_dir, step) for step in scenario["steps"]]
        finally:
            restore_module_attributes()


def main(scenario_json: str) -> None:
    observations = run(json.loads(scenario_json))
    print(json.dumps(observations))
