"""Threads calling the module at once while another rebinds os and rewrites the document."""

from __future__ import annotations

from harness.facts import PACKAGE_MODULES
from harness.processes import run_python

STRESS = (
    f"PACKAGE_MODULES = {list(PACKAGE_MODULES)!r}\n"
    + r"""
import json, os, sys, tempfile, threading, types
import mossgrove.pyxll as m
sys.setswitchinterval(1e-6)
folder = tempfile.mkdtemp()
os.mkdir(os.path.join(folder, "ribbon"))
m.__file__ = os.path.join(folder, "pyxll.so")
target = os.path.join(folder, "ribbon", "ribbon.xml")
DOCUMENTS = ["<old>" + "o" * 50_000 + "</old>", "<new>" + "n" * 70_000 + "</new>"]
def publish(text):
    staging = target + ".tmp"
    with open(staging, "w") as f:
        f.write(text)
    # The document changes whole. Windows refuses to replace a file that is
    # open: the publisher tries again until no reader holds it.
    while True:
        try:
            os.replace(staging, target)
            return
        except PermissionError:
            if sys.platform != "win32":
                raise
publish(DOCUMENTS[0])
real_os = os
proxy_os = types.SimpleNamespace(path=types.SimpleNamespace(
    dirname=os.path.dirname, join=os.path.join))
stop = threading.Event()
problems, counts = [], {"ribbon": 0, "modules": 0}
def call_ribbon():
    while not stop.is_set():
        path, text = m.ribbon()
        if path != target or text not in DOCUMENTS:
            problems.append(["ribbon", path, len(text)])
        counts["ribbon"] += 1
def call_modules():
    while not stop.is_set():
        if m.modules() != PACKAGE_MODULES:
            problems.append(["modules"])
        counts["modules"] += 1
def churn():
    try:
        for i in range(3000):
            vars(m)["os"] = proxy_os if i % 2 else real_os
            if i % 10 == 0:
                publish(DOCUMENTS[(i // 10) % 2])
    except BaseException as error:
        problems.append(["churn", repr(error)])
    finally:
        stop.set()   # a failing churn ends the test, not its timeout
threads = [threading.Thread(target=f) for f in (call_ribbon, call_ribbon, call_modules, churn)]
for t in threads:
    t.start()
for t in threads:
    t.join()
vars(m)["os"] = real_os
print(json.dumps([problems[:5], counts["ribbon"] > 0, counts["modules"] > 0, m.ribbon()[1] in DOCUMENTS]))
"""
)


def test_concurrent_calls_see_whole_documents_and_no_crash() -> None:
    assert run_python(STRESS, timeout=300).json() == [[], True, True, True]
