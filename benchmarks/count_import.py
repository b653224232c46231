"""The program whose import benchmarks/bench.py counts under callgrind.

Usage: count_import.py MODULE

Imports MODULE's package first (as the host's import of it does), then
MODULE alone between two calls of pyxll_floor.mark(); run with
--dump-before=pyxll_floor_mark, callgrind's second part is that import.

The cyclic collector is off between the marks: under 3.12 and 3.13 the young
generation's count sits a few objects below its threshold there, so that
whichever import crosses it pays for a whole collection inside its window
(some 250,000 instructions on 3.12, 690,000 on 3.13) and the others just
after theirs.
"""

from __future__ import annotations

import gc
import sys

import pyxll_floor


def main(arguments: list[str]) -> None:
    if len(arguments) != 1:
        raise SystemExit(__doc__)
    module = arguments[0]
    __import__(module.partition(".")[0])
    gc.disable()
    pyxll_floor.mark()
    __import__(module)
    pyxll_floor.mark()


if __name__ == "__main__":
    main(sys.argv[1:])
