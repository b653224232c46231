"""The import of a standard-library extension module that makes types in its
exec step (_csv), loaded from its spec as an import statement does, with
each allocation in turn made to fail (_testcapi.set_nomemory), each trial in
a forked child, as the fault harness sweeps mossgrove.pyxll's import.

3.13.0: some of those trials die of a segmentation fault inside the exec
step, in the interpreter's own type machinery: PyType_FromModuleAndSpec's
type_ready fills the new type's dictionary (type_ready_fill_dict,
type_dict_set_doc) and the dictionary's resize reads a broken entry
(build_indices_unicode), as a core dump of a dead child shows. The CPython
tracker could not be reached from here to find its number. 3.11.7 and 3.12.1
raise MemoryError or another exception at every failure point and live.

Prints the failure points whose child died.
"""

from __future__ import annotations

import _testcapi
import gc
import importlib._bootstrap
import importlib.util
import json
import os

SPEC = importlib.util.find_spec("_csv")
assert SPEC is not None


def trial(n: int) -> bool:
    """Whether the n-th allocation from the start of the load was reached."""
    _testcapi.set_nomemory(n, n + 1)
    try:
        importlib._bootstrap._load(SPEC)  # type: ignore[attr-defined]
    except BaseException:  # noqa: BLE001,S110 - only a dead child counts here
        pass
    try:
        probe = [bytearray(8), bytearray(8), bytearray(8), bytearray(8)]
    except MemoryError:
        reached = False
    else:
        del probe
        reached = True
    _testcapi.remove_mem_hooks()
    return reached


def in_child(n: int) -> bool | None:
    """Whether the failure was reached, or None when the child died."""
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
    if os.WIFSIGNALED(status) or not data:
        return None
    reached: bool = json.loads(data)
    return reached


gc.collect()
gc.disable()
died: list[int] = []
misses = 0
n = 0
# Until the failure is no longer reached three times in a row, as the sweeps do.
while misses < 3 and n < 5000:
    reached = in_child(n)
    if reached is None:
        died.append(n)
    misses = misses + 1 if reached is False else 0
    n += 1
print(json.dumps(died))
