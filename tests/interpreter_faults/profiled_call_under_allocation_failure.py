"""A built-in function called from a Python function under a profile
function, with each allocation in turn made to fail (the interpreter's own
failing allocator, _testcapi.set_nomemory), each trial in a forked child.

3.12.1 and 3.13.0: when the failing allocation is the calling frame's frame
object, which the profile function is to receive, the interpreter drops the
MemoryError and raises "SystemError: Missing frame when calling profile
function." (legacy_tracing.c's call_profile_func). 3.13.0 also loses the
MemoryError of a failing allocation in the process's first sys.setprofile:
"SystemError: <built-in function setprofile> returned a result with an
exception set". 3.11 raises MemoryError at every failure point.

Prints the messages of the SystemErrors seen, sorted, each once.
"""

from __future__ import annotations

import _testcapi
import functools
import json
import os
import sys


def quiet(frame: object, event: str, arg: object) -> None:
    pass


# Called through partial, as the fault harness does: a call of sys.setprofile
# from Python code would itself be reported.
install = functools.partial(sys.setprofile, quiet)
remove = functools.partial(sys.setprofile, None)


def profiled() -> object:
    install()
    try:
        return len(())
    finally:
        remove()


def trial(n: int) -> str | None:
    """The SystemError's message, if the n-th allocation's failure gave one."""
    _testcapi.set_nomemory(n, n + 1)
    try:
        profiled()
    except SystemError as error:
        _testcapi.remove_mem_hooks()
        return str(error)
    except MemoryError:
        pass
    _testcapi.remove_mem_hooks()
    return None


def in_child(n: int) -> str | None:
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.write(write_end, json.dumps(trial(n)).encode())
        os._exit(0)
    os.close(write_end)
    data = os.read(read_end, 1 << 16)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    if not data:
        return f"the child died: status {status}"
    found: str | None = json.loads(data)
    return found


# The call makes a few dozen allocations at most under the profile function.
messages = {message for n in range(200) if (message := in_child(n)) is not None}
print(json.dumps(sorted(messages)))
