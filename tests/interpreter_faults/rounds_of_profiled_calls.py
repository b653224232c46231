"""Rounds of calls of len(()), each under a profile function set just before
it and removed after (as the profiled leak hunts call), measured as the
hunts measure a round: the allocated blocks before and after, with the
collector run and the type cache emptied at both ends, less what a round
without calls shows.

3.14.10 and 3.15.2: every such round keeps one block, whether it makes 10
calls or 1,000: the measurement's own code keeps it, no call of a round does.
3.11 to 3.13 keep none.

Prints the growth of three rounds of 10 calls, then of three of 1,000.
"""

from __future__ import annotations

import functools
import gc
import itertools
import json
import sys
import warnings

warnings.simplefilter("ignore", DeprecationWarning)  # sys._clear_type_cache from 3.13


def quiet(frame: object, event: str, arg: object) -> None:
    pass


install = functools.partial(sys.setprofile, quiet)
remove = functools.partial(sys.setprofile, None)


def profiled() -> object:
    install()
    try:
        return len(())
    finally:
        remove()


def total_refcount() -> int | None:
    counter = getattr(sys, "gettotalrefcount", None)
    return None if counter is None else counter()


def growth_per_round(calls_of_each_round: list[int]) -> list[int]:
    def settle() -> None:
        gc.collect()
        sys._clear_type_cache()

    def one_round(round_calls: int) -> int:
        settle()
        blocks = sys.getallocatedblocks()
        total_refcount()
        for _ in itertools.repeat(None, round_calls):  # no int left bound after the loop
            profiled()
        settle()
        total_refcount()
        return sys.getallocatedblocks() - blocks

    for _ in range(2_000):
        profiled()
    one_round(0)
    offset = one_round(0)
    return [one_round(calls) - offset for calls in calls_of_each_round]


print(json.dumps(growth_per_round([10, 10, 10, 1_000, 1_000, 1_000])))
