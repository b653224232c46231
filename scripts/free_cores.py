"""Prints how many of the cores this process may run on are idle now, at least 1.

Each allowed core's idle share is measured from /proc/stat over one second,
so the count follows what other work on the machine leaves free, not the
number of cores (as pytest-xdist's -n auto does).

    jobs=$(python3 scripts/free_cores.py)
"""

from __future__ import annotations

import os
import time


def core_times(cores: set[int]) -> dict[int, tuple[int, int]]:
    """(idle, total) ticks so far of each core in cores."""
    found: dict[int, tuple[int, int]] = {}
    with open("/proc/stat", encoding="ascii") as stat:
        for line in stat:
            name, *fields = line.split()
            if not name.startswith("cpu") or name == "cpu" or int(name[3:]) not in cores:
                continue
            ticks = [int(field) for field in fields]
            found[int(name[3:])] = (ticks[3] + ticks[4], sum(ticks[:8]))  # idle + iowait
    return found


def free_cores(sample_seconds: float = 1.0) -> int:
    cores = os.sched_getaffinity(0)
    before = core_times(cores)
    time.sleep(sample_seconds)
    after = core_times(cores)
    idle = 0.0
    for core, (idle_after, total_after) in after.items():
        idle_before, total_before = before[core]
        if total_after > total_before:
            idle += (idle_after - idle_before) / (total_after - total_before)
    return max(1, round(idle))


if __name__ == "__main__":
    print(free_cores())
