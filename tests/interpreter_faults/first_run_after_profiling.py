"""From 3.12 on, a Python function's first run after a profile function was
set and removed allocates one block that it keeps (its code's instrumentation
data, made once monitoring has been on), also for a function that ran before;
its second run allocates nothing. 3.11 allocates nothing at either run.

Prints [blocks kept by the first run, blocks kept by the second run], each
less what a run of a function that ran since the profile function was
removed keeps (the measurement's own objects).
"""

from __future__ import annotations

import gc
import json
import sys


def quiet(frame: object, event: str, arg: object) -> None:
    pass


def ran_before() -> object:
    return None


def reference() -> object:
    return None


def kept_by(call: object) -> int:
    gc.collect()
    before = sys.getallocatedblocks()
    call()  # type: ignore[operator]
    gc.collect()
    return sys.getallocatedblocks() - before


ran_before()
sys.setprofile(quiet)
len(())
sys.setprofile(None)
kept_by(reference)
offset = kept_by(reference)
print(json.dumps([kept_by(ran_before) - offset, kept_by(ran_before) - offset]))
