"""The program that benchmarks/bench.py runs under callgrind.

For each candidate it calls the function in a loop of its own, first to warm
up (so that the interpreter's specialisation of the loop has settled), then
LONG times, then SHORT times, with a call of pyxll_floor.mark() before each
stretch. Run with --dump-before=pyxll_floor_mark, callgrind writes one
profile part per stretch, and (LONG stretch - SHORT stretch) / (LONG - SHORT)
is the cost of one call with every fixed cost cancelled.

Usage: callgrind_loops.py CANDIDATE LONG SHORT [CANDIDATE LONG SHORT ...]
The parts come in the order of the arguments, three per stretch (warm-up,
long, short), after the part of the start-up; a candidate may come more than
once (benchmarks/plan.py's rounds).
"""

from __future__ import annotations

import gc
import sys
from collections.abc import Callable

from plan import FLOORS, candidate_names

import mossgrove.pyxll as compiled
import mossgrove_twin.pyxll as twin
import pyxll_floor as floor

WARM_UP_CALLS = 200

LOOP_SOURCE = """
def loop(function, count):
    for _ in range(count):
        function()
"""

BARE_LOOP_SOURCE = """
def loop(function, count):
    for _ in range(count):
        pass
"""


def candidates() -> dict[str, Callable[[], object]]:
    """Each stretch name of the plan (benchmarks/plan.py) with its function."""
    floor.prepare(compiled.__file__)
    found: dict[str, Callable[[], object]] = {"loop": floor.mark}  # never called
    for function, variants in FLOORS.items():
        for name in candidate_names(function):
            if name in ("compiled", "twin"):
                module = compiled if name == "compiled" else twin
                found[f"{function}.{name}"] = getattr(module, function)
            else:
                variant = variants[0] if name == "floor" else name.partition(".")[2]
                found[f"{function}.{name}"] = getattr(floor, variant)
    return found


def new_loop(source: str) -> Callable[[Callable[[], object], int], None]:
    """A loop function of its own, so that each call site sees one callee."""
    namespace: dict[str, object] = {}
    exec(source, namespace)
    loop = namespace["loop"]
    assert callable(loop)
    return loop  # type: ignore[return-value]


def main(arguments: list[str]) -> None:
    if len(arguments) % 3 != 0 or not arguments:
        raise SystemExit(__doc__)
    functions = candidates()
    plan = [
        (arguments[i], int(arguments[i + 1]), int(arguments[i + 2]))
        for i in range(0, len(arguments), 3)
    ]
    gc.disable()
    # Every candidate called before the first stretch too, so that what the
    # process's first calls pay (the allocator's new pools, the type caches'
    # first entries) falls in no candidate's stretch.
    for name, function in functions.items():
        if name != "loop":
            new_loop(LOOP_SOURCE)(function, WARM_UP_CALLS)
    for name, long_count, short_count in plan:
        function = functions[name]
        loop = new_loop(BARE_LOOP_SOURCE if name == "loop" else LOOP_SOURCE)
        loop(function, WARM_UP_CALLS)
        floor.mark()
        loop(function, long_count)
        floor.mark()
        loop(function, short_count)
        floor.mark()


if __name__ == "__main__":
    main(sys.argv[1:])
