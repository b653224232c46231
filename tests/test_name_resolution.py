"""Global names read by ribbon(): the module dictionary, then builtins, then NameError,
with the per-site caching never returning a stale binding."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

from harness.child_code import clash_once
from harness.processes import run_python

# The property runs in a child: it rebinds builtins, which is process-wide.
MODEL_CHECK = r'''
import builtins, json, sys, types
from hypothesis import given, settings, strategies as st, HealthCheck
import mossgrove.pyxll as m

def fake_os(tag):
    """An os whose path functions reveal, through the opened path, which os ran."""
    return types.SimpleNamespace(path=types.SimpleNamespace(
        dirname=lambda p: f"/nonexistent/{tag}/{p}",
        join=lambda *parts: "/".join(parts) + f"#{tag}",
    ))

OS_VALUES = {"A": fake_os("A"), "B": fake_os("B")}
FILE_VALUES = {"f1": "one.so", "f2": "two.so"}
ABSENT = object()
NAMES = ("os", "__file__")
MODULE = vars(m)
ORIGINAL = {name: MODULE[name] for name in NAMES}

def value_for(name, key):
    return (OS_VALUES if name == "os" else FILE_VALUES)[key]

def expected(model):
    """The resolution rule: module dictionary, then builtins, else NameError."""
    resolved = {}
    for name in ("os", "__file__"):
        key = model["module", name]
        if key is ABSENT:
            key = model["builtins", name]
        if key is ABSENT:
            return ["NameError", f"name '{name}' is not defined"]
        resolved[name] = key
    directory = f"/nonexistent/{resolved['os']}/{FILE_VALUES[resolved['__file__']]}"
    return ["FileNotFoundError", f"{directory}/ribbon/ribbon.xml#{resolved['os']}"]

def observed():
    try:
        m.ribbon()
    except NameError as error:
        return ["NameError", str(error)]
    except FileNotFoundError as error:
        return ["FileNotFoundError", error.filename]
    raise AssertionError("ribbon() succeeded with a fake os")

where = st.sampled_from(["module", "builtins"])
name = st.sampled_from(NAMES)
step = st.one_of(
    st.tuples(st.just("bind"), where, st.just("os"), st.sampled_from(sorted(OS_VALUES))),
    st.tuples(st.just("bind"), where, st.just("__file__"), st.sampled_from(sorted(FILE_VALUES))),
    st.tuples(st.just("delete"), where, name, st.none()),
    st.tuples(st.just("unrelated"), st.sampled_from(["set", "delete"]),
              st.sampled_from(["x", "y"]), st.integers(0, 3)),
    st.tuples(st.just("call"), st.none(), st.none(), st.none()),
)

def reset():
    for n in NAMES:
        MODULE[n] = ORIGINAL[n]
        if hasattr(builtins, n):
            delattr(builtins, n)
    for k in ("x", "y"):
        MODULE.pop(k, None)

@settings(max_examples=300, deadline=None, suppress_health_check=list(HealthCheck))
@given(st.lists(step, min_size=1, max_size=40))
def check(steps):
    reset()
    model = {("module", "os"): "A", ("module", "__file__"): "f1",
             ("builtins", "os"): ABSENT, ("builtins", "__file__"): ABSENT}
    MODULE["os"], MODULE["__file__"] = OS_VALUES["A"], FILE_VALUES["f1"]
    for kind, a, b, c in steps + [("call", None, None, None)]:
        if kind == "bind":
            target = MODULE if a == "module" else builtins.__dict__
            target[b] = value_for(b, c)
            model[a, b] = c
        elif kind == "delete":
            target = MODULE if a == "module" else builtins.__dict__
            target.pop(b, None)
            model[a, b] = ABSENT
        elif kind == "unrelated":
            if a == "set":
                MODULE[b] = c
            else:
                MODULE.pop(b, None)
        else:
            assert observed() == expected(model), (steps, model)

try:
    check()
finally:
    reset()
print(json.dumps([m.ribbon()[1].startswith("<?xml")]))
'''


def test_global_reads_follow_the_resolution_rule_under_random_rebinding() -> None:
    assert run_python(MODEL_CHECK, timeout=600).json() == [True]


def test_module_binding_shadows_the_builtin_and_deleting_it_reveals_the_builtin() -> None:
    result = run_python(
        r"""
import builtins, json, os, types
import mossgrove.pyxll as m
seen = []
builtins.__file__ = "/builtin-dir/pyxll.so"
m.__file__ = "/module-dir/pyxll.so"
for _ in range(2):
    try:
        m.ribbon()
    except FileNotFoundError as error:
        seen.append(error.filename)
del m.__dict__["__file__"]
try:
    m.ribbon()
except FileNotFoundError as error:
    seen.append(error.filename)
builtins.__file__ = "/other-builtin/pyxll.so"   # read afresh: not cached
try:
    m.ribbon()
except FileNotFoundError as error:
    seen.append(error.filename)
del builtins.__file__
try:
    m.ribbon()
except NameError as error:
    seen.append(str(error))
print(json.dumps(seen))
"""
    ).json()
    # The module joins with the platform's os.path: backslashes on Windows.
    documents = [
        os.path.join(folder, "ribbon", "ribbon.xml")
        for folder in ("/module-dir", "/module-dir", "/builtin-dir", "/other-builtin")
    ]
    assert result == [*documents, "name '__file__' is not defined"]


def test_builtins_attribute_hook_errors() -> None:
    """A builtins module whose attribute hook raises: an AttributeError subclass
    counts as missing (NameError), any other exception is passed on."""
    result = run_python(
        r"""
import builtins, json, sys, types
import mossgrove.pyxll as m
class OwnAttributeError(AttributeError):
    pass
class Builtins(types.ModuleType):
    raise_with = OwnAttributeError
    def __getattribute__(self, name):
        if name == "os":
            raise type(self).raise_with(name)
        return super().__getattribute__(name)
builtins.__class__ = Builtins
del m.os
seen = []
for error_type in (OwnAttributeError, LookupError):
    Builtins.raise_with = error_type
    try:
        m.ribbon()
    except Exception as error:
        seen.append([type(error).__name__, str(error)])
builtins.__class__ = types.ModuleType
print(json.dumps(seen))
"""
    ).json()
    assert result == [["NameError", "name 'os' is not defined"], ["LookupError", "os"]]


def test_dictionary_lookup_error_is_passed_on_without_consulting_builtins() -> None:
    result = run_python(
        r"""
import builtins, json
import mossgrove.pyxll as m
class Clash(str):
    # Same hash as "os", and a comparison that fails.
    def __hash__(self):
        return hash("os")
    def __eq__(self, other):
        raise ArithmeticError("comparison failed")
del m.os
builtins.os = __import__("os")
vars(m)[Clash("not os")] = 1
seen = []
for _ in range(3):   # a failed search is made again at every call
    try:
        m.ribbon()
    except Exception as error:
        seen.append([type(error).__name__, str(error)])
    else:
        seen.append("no error")
print(json.dumps(seen))
"""
    ).json()
    assert result == [["ArithmeticError", "comparison failed"]] * 3


def test_attribute_of_a_module_subclass_goes_through_its_type() -> None:
    """os.path read on a module of a ModuleType subclass: a property of the
    subclass wins over the module dictionary's entry, as for any data
    descriptor."""
    result = run_python(
        r"""
import json, os, types
import mossgrove.pyxll as m
class Patched(types.ModuleType):
    @property
    def path(self):
        return types.SimpleNamespace(dirname=lambda p: "/from-property", join=os.path.join)
fake_os = types.ModuleType("fake_os")
fake_os.path = os.path          # shadowed by the property below
fake_os.__class__ = Patched
m.os = fake_os
try:
    m.ribbon()
except FileNotFoundError as error:
    print(json.dumps(error.filename))
"""
    ).json()
    assert result == os.path.join("/from-property", "ribbon", "ribbon.xml")


def test_comparison_failing_once_in_a_module_dictionary_leaves_the_ordinary_read_to_decide() -> (
    None
):
    """A key of os's dictionary that clashes with "path" and whose comparison
    raises only the first time: the module's own search gives up without an
    error left pending, and the type's read, which compares again (calling
    built-ins, which would fail with an exception pending), finds os.path."""
    result = run_python(
        r"""
import json, os, types
import mossgrove.pyxll as m
"""
        + clash_once("path")
        + r"""
fake_os = types.ModuleType("fake_os")
vars(fake_os)[ClashOnce()] = None   # entered first: compared before "path"
fake_os.path = os.path
m.os = fake_os
ClashOnce.armed = True
ClashOnce.compared_with.clear()
path, text = m.ribbon()
print(json.dumps([path == os.path.join(os.path.dirname(m.__file__), "ribbon", "ribbon.xml"),
                  text.startswith("<?xml"), ClashOnce.armed, sorted(set(ClashOnce.compared_with))]))
"""
    ).json()
    assert result == [True, True, False, ["'path'"]]


# --- a rebound global is seen at the next call, whatever changed the dictionary ---
# Each case changes vars(m) (or the dictionary of the os module, which the read
# of os.path goes through) after a call has filled the caches; d is the
# module's dictionary, fake an os whose path leads nowhere. Up to 3.13 the
# caches keep the version tag, which moves differently by version (3.11 by
# one, 3.12 by 256, 3.13 by 4096, above the watchers' bits); from 3.14 they
# keep the count of their watcher's events: each kind of change must move it.
REBINDINGS = {
    "item": 'd["os"] = fake',
    "update": "d.update(os=fake)",
    "in-place-or": 'd |= {"os": fake}',
    "setattr": 'setattr(m, "os", fake)',
    "statement": 'd["_fake"] = fake\nexec("os = _fake", d)',
    "pop-then-insert": 'd.pop("os")\nd["os"] = fake',
    "delete-then-setdefault": 'del d["os"]\nd.setdefault("os", fake)',
    "after-a-resize": 'd.update({f"k{i}": i for i in range(2000)})\nd["os"] = fake',
    "clear-then-refill": "saved = dict(d)\nd.clear()\nd.update(saved, os=fake)",
    "same-object-then-another": 'd["os"] = d["os"]\nd["os"] = fake',
    "path-of-the-os-module": 'vars(real_os)["path"] = fake.path',
}
REMOVALS = {
    "del": 'del d["os"]',
    "pop": 'd.pop("os")',
    "delattr": 'delattr(m, "os")',
    "popitem": 'd["os"] = d.pop("os")\nd.popitem()',
    "clear": 'saved = dict(d)\nd.clear()\nd.update({k: v for k, v in saved.items() if k != "os"})',
}
CHANGE_CHILD = r"""
import json, os as real_os, types
import mossgrove.pyxll as m
d = vars(m)
fake = types.SimpleNamespace(path=types.SimpleNamespace(
    dirname=lambda p: "/nonexistent/fake", join=lambda *parts: "/nonexistent/fake/ribbon.xml"))
m.ribbon()
m.ribbon()
CHANGE
try:
    m.ribbon()
except (FileNotFoundError, NameError) as error:
    print(json.dumps([type(error).__name__, getattr(error, "filename", None) or str(error)]))
"""


def run_change(change: str) -> object:
    return run_python(CHANGE_CHILD.replace("CHANGE", change)).json()


@pytest.mark.parametrize("change", list(REBINDINGS))
def test_a_rebound_global_is_seen_at_the_next_call(change: str) -> None:
    assert run_change(REBINDINGS[change]) == ["FileNotFoundError", "/nonexistent/fake/ribbon.xml"]


@pytest.mark.parametrize("change", list(REMOVALS))
def test_a_removed_global_is_missed_at_the_next_call(change: str) -> None:
    assert run_change(REMOVALS[change]) == ["NameError", "name 'os' is not defined"]


# --- another extension's dictionary watcher runs Python code mid-change ---------
# A watcher is told before its dictionary changes. Here the test hooks' watcher
# calls ribbon() at every event of the module's dictionary and os's, so that the
# caches are read, and may be filled, while the change is still to be made;
# the call after the change must see it all the same. The arrangements of
# watcher ids (3.14 on, the module's own watcher takes the last free id, and
# keeps nothing where that is not the last of all): the other's registered
# before the module's import, after it, holding the last id, or every id.
WATCHER_ARRANGEMENTS = {
    "registered-before-the-import": ("ids = [hooks.add_dict_watcher(window)]", ""),
    "registered-after-the-import": ("ids = []", "ids.append(hooks.add_dict_watcher(window))"),
    "holding-the-last-id": (
        "ids = fill()\nfor other in ids[:-1]:\n    hooks.clear_dict_watcher(other)\nids = ids[-1:]",
        "",
    ),
    "holding-every-id": ("ids = fill()", ""),
}
WATCHER_CHILD = r"""
import json, os as real_os, sys, types
sys.path.insert(0, HOOKS_DIR)
import _pyxll_test_hooks as hooks
seen_in_window = []
def window(event, dictionary, key, new_value):
    if window.busy or "m" not in globals():
        return
    window.busy = True
    try:
        seen_in_window.append(list(m.ribbon())[0])
    except Exception as error:
        seen_in_window.append(type(error).__name__)
    finally:
        window.busy = False
window.busy = False
def fill():
    taken = []
    while True:
        try:
            taken.append(hooks.add_dict_watcher(window))
        except (ValueError, RuntimeError):  # none free: RuntimeError from 3.13
            return taken
BEFORE
import mossgrove.pyxll as m
AFTER
for watcher in ids:
    hooks.watch_dict(watcher, vars(m))
    hooks.watch_dict(watcher, vars(real_os))
d = vars(m)
fake = types.SimpleNamespace(path=types.SimpleNamespace(
    dirname=lambda p: "/nonexistent/fake", join=lambda *parts: "/nonexistent/fake/ribbon.xml"))
m.ribbon()
m.ribbon()
seen_in_window.clear()
CHANGE
try:
    m.ribbon()
except (FileNotFoundError, NameError) as error:
    print(json.dumps([[type(error).__name__, getattr(error, "filename", None) or str(error)],
                      len(seen_in_window) > 0]))
"""

needs_watchers = pytest.mark.skipif(
    sys.version_info < (3, 12), reason="3.11 has no dictionary watchers (PyDict_AddWatcher)"
)
# Every change of the tables above: whether it rebinds os, or removes it.
CHANGES = {f"rebound-{name}": (code, True) for name, code in REBINDINGS.items()}
CHANGES.update({f"removed-{name}": (code, False) for name, code in REMOVALS.items()})


@needs_watchers
@pytest.mark.parametrize("arrangement", list(WATCHER_ARRANGEMENTS))
@pytest.mark.parametrize("change", list(CHANGES))
def test_a_change_is_seen_at_the_next_call_when_another_watcher_calls_in_between(
    arrangement: str, change: str, hooks_dir: Path
) -> None:
    before, after = WATCHER_ARRANGEMENTS[arrangement]
    code, rebound = CHANGES[change]
    child = (
        WATCHER_CHILD.replace("HOOKS_DIR", repr(str(hooks_dir)))
        .replace("BEFORE", before)
        .replace("AFTER", after)
        .replace("CHANGE", code)
    )
    outcome, called_in_window = run_python(child).json()
    expected = (
        ["FileNotFoundError", "/nonexistent/fake/ribbon.xml"]
        if rebound
        else ["NameError", "name 'os' is not defined"]
    )
    assert outcome == expected
    assert called_in_window, "the other watcher never called ribbon() while a change was pending"
