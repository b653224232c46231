"""What benchmarks/bench.py measures under callgrind, and how it reads the
parts: the candidates of each function, the order of the stretches that
benchmarks/callgrind_loops.py runs, and the instructions per call taken from
the parts' totals. Standard library only, so that the tests can read it
without the candidates installed.
"""

from __future__ import annotations

import re
import statistics
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

# The candidates of each function: the module, the twin and its floors, each
# floor a name of pyxll_floor; the cheapest floor is the function's floor.
FLOORS = {
    "modules": ("modules", "modules_noargs", "modules_vectorcall"),
    "ribbon": ("ribbon",),
}


def candidate_names(function: str) -> list[str]:
    """compiled, twin, then floor, floor.<variant> for each further floor."""
    variants = FLOORS[function]
    return ["compiled", "twin", "floor", *(f"floor.{variant}" for variant in variants[1:])]


# Loop lengths (long, short) per function; "loop" is the bare calling loop.
LOOP_LENGTHS = {"loop": (20000, 10000), "modules": (20000, 10000), "ribbon": (1500, 500)}
LOOP_ROUNDS = 3
# Full turns of each function's rotation: its first rounds can cost every
# candidate more (on 3.14 and 3.15 some 250 instructions a ribbon() call in
# the first round, whichever runs first), which the median of two turns
# leaves out.
ROTATIONS = 2


def callgrind_plan() -> list[tuple[str, int, int]]:
    """The stretches callgrind_loops.py runs, in order: per function, ROTATIONS
    turns of one round per candidate, the order rotated by one from round to
    round, so that each candidate runs first once a turn; the bare loop
    LOOP_ROUNDS times before them."""
    plan = [("loop", *LOOP_LENGTHS["loop"])] * LOOP_ROUNDS
    for function in FLOORS:
        names = candidate_names(function)
        for round_index in range(ROTATIONS * len(names)):
            shift = round_index % len(names)
            rotated = names[shift:] + names[:shift]
            plan += [(f"{function}.{name}", *LOOP_LENGTHS[function]) for name in rotated]
    return plan


@dataclass
class InstructionCounts:
    """Instructions per call of each stretch name of callgrind_plan(), one
    figure per round."""

    rounds: dict[str, list[float]]

    def figure(self, name: str) -> float:
        """The median over the rounds."""
        return statistics.median(self.rounds[name])

    def spread(self, name: str) -> float:
        return max(self.rounds[name]) - min(self.rounds[name])

    def best_floor(self, function: str) -> str:
        """The stretch name of the function's cheapest floor."""
        floors = [f"{function}.{name}" for name in candidate_names(function)[2:]]
        return min(floors, key=self.figure)


def part_totals(output_directory: Path) -> dict[int, int]:
    """The instruction total of each callgrind part file, by part number."""
    totals: dict[int, int] = {}
    for part_file in output_directory.glob("callgrind.out.*"):
        text = part_file.read_text(encoding="utf-8", errors="replace")
        part = re.search(r"^part: (\d+)$", text, re.MULTILINE)
        total = re.search(r"^totals: (\d+)", text, re.MULTILINE)
        if part and total:
            totals[int(part.group(1))] = int(total.group(1))
    return totals


def per_call_counts(
    plan: Sequence[tuple[str, int, int]], totals: dict[int, int]
) -> InstructionCounts:
    """Parts 3i+2 and 3i+3 are the long and short stretch of the plan's i-th
    entry (part 1 is the start-up with the first warm-up, 3i+1 the others)."""
    rounds: dict[str, list[float]] = {}
    for index, (name, long_count, short_count) in enumerate(plan):
        difference = totals[3 * index + 2] - totals[3 * index + 3]
        rounds.setdefault(name, []).append(difference / (long_count - short_count))
    return InstructionCounts(rounds)
