"""Allocation-failure sweeps of mossgrove.pyxll, run inside a child interpreter.

Each trial makes exactly one allocation fail: the n-th after the hooks go in
(``set_nomemory(n, n + 1)`` of the test-hooks module's failing allocator), n
counted from 0. Every trial runs in a process forked from a parent that has
prepared the scenario, so each trial starts from the same state, a crash costs
only that trial, and its outcome is read back through a pipe. Where there is
no fork (Windows), each trial runs in a new interpreter that prepares the
scenario the same way before its trial, and prints its outcome. The sweep
goes on with the next n until the trial's failing allocation is no longer
reached: the first allocation after the operation (a probe of at least
SETTLE_TRIALS allocations) then fails instead, which tells that the operation
made fewer than n + 1 allocations.

The test modules run the sweeps (``python -c`` with the tests' folder and the
test-hooks module's folder on sys.path, through harness.trials) and judge the records; this module
only runs them and describes what it saw.
"""

from __future__ import annotations

import builtins
import copy
import functools
import gc
import json
import os
import pickle
import sys
import warnings
import weakref
from collections.abc import Callable
from importlib.machinery import ModuleSpec
from types import FrameType, TracebackType
from typing import Any

from harness.facts import MODULE_NAMES, module_entries
from harness.openers import Readless, ScenarioError, Untestable, handle_type
from harness.openers import make_opener as make_test_opener

# From 3.15 the interpreter writes an ignored exception (a weak reference's
# callback that failed for lack of memory, "Exception ignored while clearing
# object weakrefs") through the traceback module, which imports _colorize at
# its first, and the traceback module's suggestion for an AttributeError
# ("Did you mean ...?") imports inspect at its first: all imported before any
# trial, so that a trial's first such exception makes no module that holds a
# new reference to os.
for _printing_module in ("traceback", "_colorize", "inspect"):
    try:
        __import__(_printing_module)
    except ImportError:  # 3.11 and 3.12 have no _colorize
        pass

# Only the failure sweeps need the test-hooks module's failing allocator; the
# leak hunts run without it.
try:
    import _pyxll_test_hooks as hooks
except ImportError:
    hooks = None

# Without fork (Windows), each trial runs in a new interpreter. On a system
# with fork the sweeps make and import nothing for that, so that the forked
# children start from the same state as before: importing subprocess with the
# harness, for one, changed the allocations that the cold sweeps count.
FORKS = hasattr(os, "fork")
# Without fork, a trial costs a new interpreter (half a second to a second
# under Wine, against a fork's few milliseconds; with every other point, the
# whole Windows stage took 20 minutes on a loaded 8-core machine):
# there, the entry-point sweeps try every third failure point, so that the
# stage stays within CI's time. The import sweep, whose checks follow the exec
# step statement by statement, tries every point everywhere.
ENTRY_POINT_STRIDE = 1 if FORKS else 3
# After this many consecutive trials whose failure was not reached, the sweep
# is over. A forked trial repeats its parent exactly, so one would do; the
# margin guards against a stray allocation outside the operation.
SETTLE_TRIALS = 3
# A sweep that has not settled by then is reported as such, never cut short
# silently.
TRIAL_LIMIT = 20_000

Record = dict[str, Any]


def exception_chain(error: BaseException) -> list[BaseException]:
    """The error, then every exception along its __cause__ and __context__ links, once each."""
    chain: list[BaseException] = []
    seen: set[int] = set()
    pending: list[BaseException] = [error]
    while pending:
        current = pending.pop(0)
        if id(current) in seen:
            continue
        seen.add(id(current))
        chain.append(current)
        pending.extend(
            linked for linked in (current.__cause__, current.__context__) if linked is not None
        )
    return chain


def innermost_frame(tb: TracebackType | None) -> list[str] | None:
    """[file name, function name] of the frame where an exception was raised."""
    if tb is None:
        return None
    while tb.tb_next is not None:
        tb = tb.tb_next
    code = tb.tb_frame.f_code
    return [os.path.basename(code.co_filename), code.co_name]


def system_errors(error: BaseException) -> list[Record]:
    """Each SystemError along the chain, with the frame that raised it."""
    return [
        {"message": str(current), "raised_in": innermost_frame(current.__traceback__)}
        for current in exception_chain(error)
        if isinstance(current, SystemError)
    ]


def describe_exception(error: BaseException) -> Record:
    context = error.__context__
    return {
        "system_errors": system_errors(error),
        "type": type(error).__name__,
        "message": str(error),
        "entries": module_entries(error.__traceback__),
        "chain": [type(linked).__name__ for linked in exception_chain(error)],
        # None only when the caller's own traceback step ran out of memory
        # after the operation had returned (see attempt()).
        "caller_traceback": error.__traceback__ is not None,
        "context": None
        if context is None
        else {
            "type": type(context).__name__,
            "message": str(context),
            "entries": module_entries(context.__traceback__),
        },
    }


def describe_call(operation: Callable[[], object]) -> Record:
    """Calls operation with no fault injected and tells the outcome."""
    try:
        result = operation()
    except BaseException as error:  # noqa: BLE001 - every outcome is described
        return {"raised": describe_exception(error)}
    return {"result": result}


def open_descriptors() -> int | None:
    """How many file descriptors the process holds, where the system shows them
    (Linux; under Wine, /proc shows Wine's own descriptors, not the program's)."""
    if sys.platform == "win32":
        return None
    try:
        return len(os.listdir("/proc/self/fd"))
    except OSError:
        return None


def attempt(
    operation: Callable[[], object],
    n: int,
    tracked: Callable[[], dict[str, int]] | None,
) -> Record:
    """One trial: the n-th allocation fails while operation runs.

    Runs while the caller handles an exception of its own, so that a change
    of the handled exception shows. tracked, when given, returns the
    reference counts that must be the same before and after.
    """
    # Materialise this frame's object now, so that when the operation raises,
    # the interpreter's traceback step for this frame needs one allocation
    # (the traceback record) and no frame object.
    sys._getframe()
    descriptors_before = open_descriptors()
    counts_before = tracked() if tracked is not None else None
    record: Record = {"n": n}
    try:
        raise KeyError("handled by the caller")
    except KeyError as handled:
        result: object = None
        error: BaseException | None = None
        reached = True
        hooks.set_nomemory(n, n + 1)
        try:
            result = operation()
        except BaseException as caught:  # noqa: BLE001
            error = caught
        try:
            probe = [bytearray(8), bytearray(8), bytearray(8), bytearray(8)]
        except MemoryError:
            reached = False
        else:
            del probe
        hooks.remove_mem_hooks()
        record["handled_kept"] = sys.exc_info()[1] is handled
    record["reached"] = reached
    if error is not None:
        # Copied through JSON: the description holds none of the exception's
        # own strings, whose counts may be tracked.
        record["raised"] = json.loads(json.dumps(describe_exception(error)))
        # This frame's variable and getrefcount's argument, nothing else.
        record["refcount"] = sys.getrefcount(error)
    else:
        # A copy: the result itself would hold references to what is tracked.
        record["result"] = json.loads(json.dumps(result))
    error = None
    result = None
    if counts_before is not None and tracked is not None:
        counts_after = tracked()
        record["refcounts_changed"] = {
            name: [counts_before[name], counts_after[name]]
            for name in counts_before
            if counts_before[name] != counts_after[name]
        }
    record["descriptors"] = [descriptors_before, open_descriptors()]
    return record


def in_child(work: Callable[[], Record]) -> Record:
    """Runs work in a forked child and returns its record, or how the child died."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        status = 0
        try:
            payload = json.dumps(work()).encode()
        except BaseException as error:  # noqa: BLE001 - reported to the parent
            payload = json.dumps({"harness_error": repr(error)}).encode()
            status = 3
        view = memoryview(payload)
        while view:
            view = view[os.write(write_end, view) :]
        os.close(write_end)
        os._exit(status)
    os.close(write_end)
    chunks: list[bytes] = []
    while chunk := os.read(read_end, 1 << 16):
        chunks.append(chunk)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return {"crashed": f"signal {os.WTERMSIG(status)}"}
    code = os.WEXITSTATUS(status)
    if not chunks or code not in (0, 3):
        return {"crashed": f"exit status {code}"}
    record: Record = json.loads(b"".join(chunks))
    return record


def in_new_interpreter(call: str) -> Record:
    """Runs the harness call in a new interpreter with this one's sys.path and
    options, and returns the record it printed, or how it died."""
    # Imported here, not with the harness (see FORKS).
    import subprocess

    options = ["-X", "utf8"] if sys.flags.utf8_mode else []
    for option in sys.warnoptions:
        options += ["-W", option]
    code = (
        f"import sys; sys.path[:] = {sys.path!r}; from harness import faults; "
        f"faults.print_record(lambda: faults.{call})"
    )
    done = subprocess.run(
        [sys.executable, *options, "-c", code],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    lines = done.stdout.strip().splitlines()
    if not lines or done.returncode not in (0, 3):
        return {"crashed": f"exit status {done.returncode}"}
    record: Record = json.loads(lines[-1])
    return record


def print_record(work: Callable[[], Record]) -> None:
    """In a new interpreter: prints work's record, or the harness's own error
    with status 3, as a forked child reports them."""
    try:
        record = work()
    except BaseException as error:  # noqa: BLE001 - reported to the parent
        emit({"harness_error": repr(error)})
        sys.exit(3)
    emit(record)


def settle_for_trials() -> None:
    """What every trial starts from: no collections and no resource warnings."""
    # A file whose __exit__ could not be called closes when its last reference
    # goes, with a ResourceWarning; shown (a debug build's default), the
    # warning machinery would fill its caches in the middle of a trial.
    warnings.simplefilter("ignore", ResourceWarning)
    gc.collect()
    gc.disable()


def sweep(
    trial: Callable[[int], Record], anew: Callable[[int], str] | None, stride: int = 1
) -> list[Record]:
    """Runs trial(n) in a fresh child for n = 0, stride, 2 * stride, ... until
    the failure is no longer reached SETTLE_TRIALS times in a row. Where there
    is no fork, anew(n) is the harness call that does the same in a new
    interpreter."""
    settle_for_trials()
    records: list[Record] = []
    misses = 0
    n = 0
    while misses < SETTLE_TRIALS:
        if n == TRIAL_LIMIT:
            records.append({"n": n, "unsettled": True})
            break
        record = in_child(lambda: trial(n)) if anew is None else in_new_interpreter(anew(n))
        record.setdefault("n", n)
        records.append(record)
        misses = misses + 1 if record.get("reached") is False else 0
        n += stride
    gc.enable()
    return records


def emit(value: object) -> None:
    print(json.dumps(value))


# --- the import ------------------------------------------------------------


def import_trial(n: int, spec: ModuleSpec) -> Record:
    """Loads the module from its spec, as an import statement does once it has
    found the spec, with the n-th allocation failing; then checks that the
    module works, importing it again first if the load failed."""
    import importlib._bootstrap

    def load() -> None:
        importlib._bootstrap._load(spec)  # type: ignore[attr-defined]

    record = attempt(load, n, None)
    record["registered_after_failure"] = "raised" in record and "mossgrove.pyxll" in sys.modules
    record["afterwards"] = describe_call(check_working_module)
    return record


def check_working_module() -> list[object]:
    import mossgrove.pyxll as module

    path, text = module.ribbon()
    expected_path = os.path.join(os.path.dirname(module.__file__), "ribbon", "ribbon.xml")
    with open(expected_path) as document:
        expected_text = document.read()
    return [module.modules() == MODULE_NAMES, path == expected_path, text == expected_text]


def import_sweep_spec() -> ModuleSpec:
    """The package imported and the module's spec found, so that the trials
    exercise the loading of the module (its create and exec steps and the
    import system's work around them) rather than the search of the path,
    whose failures are the interpreter's own (a debug build of 3.11 even
    aborts in it)."""
    import importlib.util

    import mossgrove  # noqa: F401

    assert "mossgrove.pyxll" not in sys.modules
    spec = importlib.util.find_spec("mossgrove.pyxll")
    assert spec is not None and spec.origin is not None
    return spec


def import_trial_anew(n: int) -> Record:
    spec = import_sweep_spec()
    settle_for_trials()
    return import_trial(n, spec)


def run_import_sweep() -> None:
    """The import sweep, from the state import_sweep_spec() prepares."""
    spec = import_sweep_spec()
    emit(sweep(lambda n: import_trial(n, spec), None if FORKS else import_trial_call))


def import_trial_call(n: int) -> str:
    return f"import_trial_anew({n})"


# --- the entry points --------------------------------------------------------


# What the opener's config asks for, as the test opener's handle attributes.
EXIT_RESULTS: dict[str, Callable[[], object]] = {
    "true": lambda: True,
    "truthy": lambda: "suppress",
    "untestable": Untestable,
}


def live_count(handles: weakref.WeakSet[object] | None) -> int | None:
    """How many of the handles are alive. A dead handle can keep its entry: the
    set's removal callback, Python code run when the handle dies, fails when
    an allocation of its own does and the interpreter ignores its exception
    (under 3.13, one failure point of the test opener's warm sweep)."""
    if handles is None:
        return None
    return sum(1 for entry in handles.data if entry() is not None)


def make_opener(
    config: dict[str, Any], real_open: Callable[..., Any]
) -> tuple[Callable[[str], object], weakref.WeakSet[object]]:
    """The test opener that the module captures as its open: it hands out
    handles on the real file, read as bytes, whose context-manager methods do
    what config says (keys: without, enter_raises, enter_returns_readless,
    exit_raises, exit_returns, read)."""
    live: weakref.WeakSet[object] = weakref.WeakSet()
    attributes: dict[str, object] = {}
    if config.get("enter_raises"):
        attributes["enter_error"] = ScenarioError("raised by __enter__")
    if config.get("enter_returns_readless"):
        attributes["enter_result"] = Readless()
    if config.get("exit_raises"):
        attributes["exit_error"] = ScenarioError("raised by __exit__")
    if "exit_returns" in config:
        attributes["exit_result"] = EXIT_RESULTS[config["exit_returns"]]()
    if config.get("read") == "result_with_error":
        # The test hooks' callee that returns a value with an exception set.
        import _pyxll_test_hooks

        attributes["read"] = _pyxll_test_hooks.result_with_error
    without = config.get("without")
    configured = handle_type(
        lacks=() if without is None else (without,),
        real_open=real_open,
        mode="rb",
        **attributes,
    )
    plain = handle_type(real_open=real_open, mode="rb")
    # Once the scenario is over (config emptied), handles behave plainly.
    opener = make_test_opener(lambda: configured if config else plain, live=live)
    return opener, live


class RibbonScenario:
    """The module imported (with the test opener where config asks for one) and
    its globals and document set up as config says."""

    def __init__(self, config: dict[str, Any], folder: str | None = None) -> None:
        """folder: one that a scenario of the same config has laid out already,
        so that its paths are the same."""
        self.config = config
        real_open = builtins.open
        self.live_handles: weakref.WeakSet[object] | None = None
        # The opener's own copy, emptied by restore().
        self.opener_config: dict[str, Any] = dict(config.get("opener") or {})
        if "hooks_dir" in config:
            sys.path.insert(0, config["hooks_dir"])
        if "opener" in config:
            opener, self.live_handles = make_opener(self.opener_config, real_open)
            builtins.open = opener  # type: ignore[assignment]
        try:
            import mossgrove.pyxll as module
        finally:
            builtins.open = real_open
        self.module = module
        self.os_module = module.os
        self.installed_file = module.__file__
        if folder is None:
            # Imported here: a trial in a new interpreter is given its folder,
            # and every import is part of each such trial's start.
            import tempfile

            self.folder = tempfile.mkdtemp(prefix="mossgrove-faults-")
            self.lay_out_document()
        else:
            self.folder = folder
        installed_document = os.path.join(
            os.path.dirname(self.installed_file), "ribbon", "ribbon.xml"
        )
        with open(installed_document) as document:
            self.installed_result = [installed_document, document.read()]
        self.apply()

    def document_path(self) -> str:
        return os.path.join(self.folder, "ribbon", "ribbon.xml")

    def lay_out_document(self) -> None:
        """Makes the scenario's folder hold the document it asks for."""
        os.mkdir(os.path.join(self.folder, "ribbon"))
        document = self.config.get("document", "installed")
        if document != "installed":
            if document == "directory":
                os.mkdir(self.document_path())
            elif document == "undecodable":
                with open(self.document_path(), "wb") as file:
                    file.write(b"<customUI>\xff\xfe</customUI>")
            elif document == "text":
                with open(self.document_path(), "w") as file:
                    file.write("<customUI/>")
            elif document != "missing":
                raise ValueError(f"unknown document {document!r}")

    def apply(self) -> None:
        """Sets the module's globals up for the scenario and its document."""
        module_globals = vars(self.module)
        if self.config.get("document", "installed") != "installed":
            module_globals["__file__"] = os.path.join(self.folder, "pyxll.so")
        change = self.config.get("globals")
        if change == "delete os":
            del module_globals["os"]
        elif change == "os is text":
            module_globals["os"] = "not a module"
        elif change == "delete __file__":
            del module_globals["__file__"]
        elif change == "__file__ is None":
            module_globals["__file__"] = None
        elif change is not None:
            raise ValueError(f"unknown change {change!r}")

    def restore(self) -> None:
        """Puts back the installed module's own globals and file."""
        module_globals = vars(self.module)
        module_globals["os"] = self.os_module
        module_globals["__file__"] = self.installed_file
        self.opener_config.clear()

    def tracked_refcounts(self) -> dict[str, int]:
        """Reference counts of the objects that a call of the module touches."""
        module = self.module
        module_globals = vars(module)
        os_module = self.os_module
        tracked: dict[str, object] = {
            "module os": os_module,
            "os.path": os_module.path,
            "os.path.join": os_module.path.join,
            "os.path.dirname": os_module.path.dirname,
            "module dictionary": module_globals,
            "ribbon function": module.ribbon,
            "modules function": module.modules,
            "ribbon code": module.ribbon.__code__,
            "modules code": module.modules.__code__,
            "module name": module.ribbon.__module__,
        }
        hooks = sys.modules.get("_pyxll_test_hooks")
        if hooks is not None:
            tracked["test hooks' result_with_error value"] = hooks.result_with_error_value
        for key in ("os", "__file__"):
            # Not None: on 3.11 its count moves with everything the
            # interpreter does, and from 3.12 it is immortal, its count fixed,
            # so it would tell nothing either way.
            if module_globals.get(key) is not None:
                tracked[f"global {key}"] = module_globals[key]
        for text in (
            "os",
            "path",
            "join",
            "dirname",
            "__file__",
            "read",
            "__enter__",
            "__exit__",
            "ribbon",
            "ribbon_file",
            "fh",
            "ribbon_xml",
        ):
            tracked[f"string {text}"] = sys.intern(text)
        for position, name in enumerate(module.modules()):
            tracked[f"module name {position}"] = name
        # Cycles that a failure left (an exception and the frames it holds)
        # go; the interpreter's attribute cache holds references to the names
        # it has looked up lately: emptied, it holds none of the tracked ones.
        gc.collect()
        sys._clear_type_cache()
        counts = {name: sys.getrefcount(value) for name, value in tracked.items()}
        return counts

    def entry_point(self) -> Callable[[], object]:
        """The call under test: ribbon() or modules(), with the scenario's arguments,
        or one of the operations that Python's tools perform on the function."""
        function = getattr(self.module, self.config.get("function", "ribbon"))
        operation = self.config.get("operation")
        if operation == "reduce and copy":
            return lambda: reduce_and_copy(function)
        if operation == "write attributes":
            return lambda: write_attributes(function)
        arguments = self.config.get("arguments")
        if arguments == "positional":
            return lambda: function(1)
        if arguments == "keyword":
            return lambda: function(unexpected=1)
        return function

    def after_fault(self) -> Record:
        """With no fault injected: the scenario's call again, then the module
        with its own globals and file."""
        live = live_count(self.live_handles)
        again = describe_call(self.entry_point())
        self.restore()
        return {
            "live_handles": live,
            "again": again,
            "ribbon_works": json_ready(describe_call(self.module.ribbon))
            == {"result": self.installed_result},
            "modules_works": describe_call(self.module.modules) == {"result": MODULE_NAMES},
        }

    def trial(self, n: int, check_refcounts: bool) -> Record:
        operation = self.entry_point()
        tracked = self.tracked_refcounts if check_refcounts else None
        record = attempt(operation, n, tracked)
        record["afterwards"] = self.after_fault()
        return record


def reduce_and_copy(function: Any) -> list[object]:
    return [
        function.__reduce_ex__(pickle.HIGHEST_PROTOCOL),
        copy.copy(function) is function,
        copy.deepcopy(function) is function,
    ]


def write_attributes(function: Any) -> list[object]:
    """Writes the attributes that functools.update_wrapper writes, reads them
    back, deletes __doc__ and __annotations__, and puts the function's own
    values back on every path: the restoring statements allocate nothing, so
    a failed allocation cannot leave the function changed."""
    name, qualified_name, module_name = (
        function.__name__,
        function.__qualname__,
        function.__module__,
    )
    doc, annotations = function.__doc__, function.__annotations__
    try:
        function.__name__ = "renamed"
        function.__qualname__ = "Outer.renamed"
        function.__module__ = "elsewhere"
        function.__doc__ = "another text"
        function.__annotations__ = {"return": "str"}
        found: list[object] = [
            function.__name__,
            function.__qualname__,
            function.__module__,
            function.__doc__,
            function.__annotations__,
        ]
        del function.__doc__
        del function.__annotations__
        found += [function.__doc__, function.__annotations__]
        return found
    finally:
        function.__name__ = name
        function.__qualname__ = qualified_name
        function.__module__ = module_name
        function.__doc__ = doc
        function.__annotations__ = annotations


def warm_up(scenario: RibbonScenario) -> list[Record]:
    """The scenario's call three times, so that its code objects and caches exist."""
    return [json_ready(describe_call(scenario.entry_point())) for _ in range(3)]


def designed_anew(config: dict[str, Any], folder: str) -> Record:
    return json_ready(describe_call(RibbonScenario(config, folder).entry_point()))


def entry_point_trial_anew(config: dict[str, Any], warm: bool, folder: str, n: int) -> Record:
    scenario = RibbonScenario(config, folder)
    if warm:
        warm_up(scenario)
    settle_for_trials()
    return scenario.trial(n, check_refcounts=warm)


def run_entry_point_sweep(config: dict[str, Any], warm: bool, profiled: bool = False) -> None:
    """Sweeps one call of an entry point. Warm: the call has run three times
    before the sweep, so its code objects and caches exist; cold: never.
    Profiled: the call runs under a profile function (ProfiledScenario), in
    forked trials only."""
    assert FORKS or not profiled, "a profiled sweep needs fork"
    scenario = ProfiledScenario(config) if profiled else RibbonScenario(config)
    folder = scenario.folder
    if warm:
        designed = warm_up(scenario)
    elif FORKS:
        # Told by a child, so that this process stays cold.
        designed = [in_child(lambda: json_ready(describe_call(scenario.entry_point())))]
    else:
        designed = [in_new_interpreter(f"designed_anew({config!r}, {folder!r})")]
    header = {
        "designed": designed,
        "document": scenario.document_path(),
        "installed_result": scenario.installed_result,
    }
    records = sweep(
        lambda n: scenario.trial(n, check_refcounts=warm),
        None if FORKS else lambda n: f"entry_point_trial_anew({config!r}, {warm}, {folder!r}, {n})",
        ENTRY_POINT_STRIDE,
    )
    emit({"header": header, "records": records})


def json_ready(record: Record) -> Record:
    """A record as it reads after the trip through JSON (tuples become lists)."""
    ready: Record = json.loads(json.dumps(record))
    return ready


# --- the leak hunt -----------------------------------------------------------


def repeat(operation: Callable[[], object], calls: int) -> None:
    """Calls operation calls times, dropping whatever it returns or raises."""
    for _ in range(calls):
        try:
            operation()
        except BaseException:  # noqa: BLE001,S110 - the outcome is not the point here
            pass


def total_refcount() -> int | None:
    """The interpreter's count of all references: debug builds only."""
    counter: Callable[[], int] | None = getattr(sys, "gettotalrefcount", None)
    return None if counter is None else counter()


def measure_rounds(
    operation: Callable[[], object],
    warmup: int,
    rounds: int,
    calls: int,
    tracked: Callable[[], dict[str, int]],
    baseline: Callable[[], object] | None = None,
) -> Record:
    """Warms operation up, then tells how the allocated-block count, the total
    reference count (debug builds) and the tracked reference counts moved over
    each of rounds rounds of calls calls, less what a round of calls calls of
    baseline shows (a round without calls when there is none)."""
    repeat(operation, warmup)
    gc.collect()
    counts_before = tracked()
    descriptors_before = open_descriptors()

    def settle() -> None:
        gc.collect()
        # The interpreter's attribute cache keeps the last name strings looked
        # up in each of its slots, a few thousand at most: emptied, it keeps none.
        sys._clear_type_cache()

    def one_round(round_calls: int, called: Callable[[], object]) -> tuple[int, int | None]:
        settle()
        blocks = sys.getallocatedblocks()
        references = total_refcount()
        repeat(called, round_calls)
        settle()
        references_after = total_refcount()
        blocks_after = sys.getallocatedblocks()
        if references is None or references_after is None:
            return blocks_after - blocks, None
        return blocks_after - blocks, references_after - references

    # What a round without calls shows: the measurement's own objects. The
    # first round runs the measurement's own functions once more first: from
    # 3.12 on, a Python function's first run after a profile function was set
    # (and removed) allocates one block that it keeps, which the offset must
    # not count (tests/interpreter_faults/first_run_after_profiling.py). With
    # a baseline, its rounds stand for the round without calls: from 3.14 on,
    # a round of profiled calls keeps one block of the measurement's own,
    # whatever is called and however often
    # (tests/interpreter_faults/rounds_of_profiled_calls.py).
    def offset_round() -> tuple[int, int | None]:
        # No variable of this frame holds operation: its count may be tracked.
        return one_round(0, operation) if baseline is None else one_round(calls, baseline)

    offset_round()
    block_offset, reference_offset = offset_round()
    block_growth: list[int] = []
    reference_growth: list[int] = []
    for _ in range(rounds):
        blocks, references = one_round(calls, operation)
        block_growth.append(blocks - block_offset)
        if references is not None and reference_offset is not None:
            reference_growth.append(references - reference_offset)
    counts_after = tracked()
    return {
        "calls_per_round": calls,
        "block_growth": block_growth,
        "total_refcount_growth": reference_growth if reference_growth else None,
        "refcounts_changed": {
            name: [counts_before[name], counts_after[name]]
            for name in counts_before
            if counts_before[name] != counts_after[name]
        },
        "descriptors": [descriptors_before, open_descriptors()],
    }


def run_entry_point_leak_hunt(
    config: dict[str, Any], warmup: int, rounds: int, calls: int, profiled: bool = False
) -> None:
    scenario = ProfiledScenario(config) if profiled else RibbonScenario(config)
    baseline = scenario.profiled(NO_CALL) if isinstance(scenario, ProfiledScenario) else None
    measured = measure_rounds(
        scenario.entry_point(), warmup, rounds, calls, scenario.tracked_refcounts, baseline
    )
    measured["live_handles"] = live_count(scenario.live_handles)
    measured["designed"] = json_ready(describe_call(scenario.entry_point()))
    emit(measured)


def run_failing_exec_leak_hunt(warmup: int, rounds: int, calls: int) -> None:
    """The module definition's create and exec steps run again and again, the
    exec step failing at its line 1 (builtins without open). The steps are run
    through the interpreter's own calls for a definition and a spec, so that
    the import system's own caches stay out of the count."""
    from harness.definition_steps import DefinitionSteps

    steps = DefinitionSteps()
    spec = steps.spec
    real_open = builtins.open

    def failing_exec() -> None:
        module = steps.create(spec)
        del builtins.open
        try:
            steps.execute(module)
        finally:
            builtins.open = real_open

    def tracked() -> dict[str, int]:
        sys._clear_type_cache()
        return {"builtins.open": sys.getrefcount(real_open), "spec": sys.getrefcount(spec)}

    measured = measure_rounds(failing_exec, warmup, rounds, calls, tracked)
    measured["designed"] = json_ready(describe_call(failing_exec))
    emit(measured)


def run_reimport_leak_hunt(warmup: int, rounds: int, calls: int) -> None:
    """The module leaves the module table and is imported again, again and again;
    each import yields the recorded module and runs its create and exec steps."""
    import importlib

    import mossgrove.pyxll as module

    def reimport() -> str:
        del sys.modules["mossgrove.pyxll"]
        again = importlib.import_module("mossgrove.pyxll")
        assert again is module
        return "same module"

    def tracked() -> dict[str, int]:
        sys._clear_type_cache()
        return {"module": sys.getrefcount(module), "modules": sys.getrefcount(module.modules)}

    measured = measure_rounds(reimport, warmup, rounds, calls, tracked)
    measured["designed"] = json_ready(describe_call(reimport))
    emit(measured)


# --- under a profile function --------------------------------------------------
# The entry-point sweep and leak hunt with profiled=True: the call under test
# runs with a profile function set on the thread, so that the module's profile
# events (c_call, then c_return or c_exception) run under every failing
# allocation and every repetition. The profile function allocates at the
# module's own events: when that fails, it raises MemoryError and
# sys.setprofile's trampoline removes it, as for any call; the trial records
# whether that happened ("profile_removed"). At every other event (the Python
# code that ribbon() calls, the harness's own weak-reference callbacks) it
# allocates nothing, so that it fails nowhere else.

BUILTIN_FUNCTION = type(len)


def quiet_profile(frame: FrameType, event: str, arg: object) -> None:
    """A profile function that keeps nothing: one list made and dropped at each
    of the module's events."""
    if type(arg) is BUILTIN_FUNCTION and arg.__module__ == "mossgrove.pyxll":  # type: ignore[attr-defined]
        [event]  # noqa: B018 - the allocation is the point


# A call that makes no call of a Python function nor of the module: the
# baseline of the profiled leak hunts.
NO_CALL = functools.partial(len, ())


class ProfiledScenario(RibbonScenario):
    """A RibbonScenario whose call under test runs under quiet_profile."""

    def __init__(self, config: dict[str, Any]) -> None:
        super().__init__(config)
        self.profile_removed = False
        # Called through partial: a call of sys.setprofile or sys.getprofile
        # from Python code would itself be reported (c_call), and that
        # report could fail once the call under test is over; partial's own
        # call is not reported and allocates nothing.
        self.install_profile = functools.partial(sys.setprofile, quiet_profile)
        self.remove_profile = functools.partial(sys.setprofile, None)
        self.current_profile = functools.partial(sys.getprofile)

    def entry_point(self) -> Callable[[], object]:
        # The call with arguments through partial rather than a lambda: the
        # interpreter itself (3.11) can lose the MemoryError of a failed
        # allocation at a Python function's call event under a profile
        # function ("error return without exception set"; len(1, 2) in a
        # lambda shows the same).
        function = getattr(self.module, self.config.get("function", "ribbon"))
        arguments = self.config.get("arguments")
        if arguments == "positional":
            operation: Callable[[], object] = functools.partial(function, 1)
        elif arguments == "keyword":
            operation = functools.partial(function, unexpected=1)
        else:
            operation = super().entry_point()
        return self.profiled(operation)

    def profiled(self, operation: Callable[[], object]) -> Callable[[], object]:
        """operation called under quiet_profile, set just before and removed after."""

        def profiled() -> object:
            self.install_profile()
            try:
                return operation()
            finally:
                self.profile_removed = self.current_profile() is None
                self.remove_profile()

        return profiled

    def trial(self, n: int, check_refcounts: bool) -> Record:
        operation = self.entry_point()
        tracked = self.tracked_refcounts if check_refcounts else None
        record = attempt(operation, n, tracked)
        record["profile_removed"] = self.profile_removed
        if self.live_handles is not None:
            # A handle that died during the call has its weak-reference
            # callback run then, under the profile function, whose trampoline
            # allocates for each new frame: when that fails, the callback
            # fails ("Exception ignored") and leaves the dead entry behind.
            dead = {entry for entry in self.live_handles.data if entry() is None}
            self.live_handles.data -= dead
        record["afterwards"] = self.after_fault()
        return record
