"""mossgrove.pyxll against its plain-Python twin and against the C floors.

Run by benchmarks/run.sh, which builds what this needs into the benchmark's
own environment: the package (mossgrove.pyxll), the twin (mossgrove_twin.pyxll,
from reference/pyxll_twin.py, beside a hard link to the package's
ribbon/ribbon.xml, so both read the same file) and the floors (pyxll_floor
and mossgrove_floor.pyxll, from benchmarks/floor/).

In one run it measures, side by side:
  * modules() and ribbon() of the module, the twin and the floors (three for
    modules(): a built-in function of each cheap calling convention and an
    object of a type of its own with a vector entry, which tests for
    profilers as the module must; the cheapest is the floor), timed with timeit in interleaved rounds (each
    round times every candidate once, the order rotating from round to
    round); the table gives the median time per call and the median of the
    per-round ratios, which cancels the drift of a shared machine;
  * the import of mossgrove.pyxll against the import of mossgrove_twin.pyxll
    from its cached bytecode and against mossgrove_floor.pyxll, an empty
    extension module in a folder laid out like the package's (the floor of an
    extension module's import), each in a fresh interpreter, as the
    interpreter's own -X importtime reports it (the module's self time),
    median of many runs in rotating order, and in instructions under
    callgrind (the import alone, cut out of a fresh interpreter's run by
    benchmarks/count_import.py, with the cyclic collector off);
  * instructions per call under callgrind, the difference of a long and a
    short loop divided by the difference of their lengths, after every
    candidate has been called once, in two turns of as many rounds as a
    function has candidates, each candidate first in one round of each turn
    (a trial with a 100 KB document saw the first to run pay 1,180 to 1,460
    instructions a call more), the median of the rounds; the ratios are printed with the calling loop's own turn and
    without it.
Times are only compared within this run; the ratios are the result. The
targets (TARGETS) are met or missed on instructions where callgrind counts
them, which a loaded machine does not move; --fail-on-miss exits 1 when one
is missed, for a person to use (CI does not run the benchmark).
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
import timeit
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path

from plan import (
    FLOORS,
    InstructionCounts,
    callgrind_plan,
    candidate_names,
    part_totals,
    per_call_counts,
)

import mossgrove.pyxll as compiled
import mossgrove_twin.pyxll as twin
import pyxll_floor as floor

HERE = Path(__file__).resolve().parent
CANDIDATES = ("compiled", "twin", "floor")
LABELS = {"compiled": "mossgrove.pyxll", "twin": "plain Python", "floor": "C floor"}


def candidate_function(function: str, name: str) -> Callable[[], object]:
    if name == "compiled":
        return getattr(compiled, function)  # type: ignore[no-any-return]
    if name == "twin":
        return getattr(twin, function)  # type: ignore[no-any-return]
    variant = FLOORS[function][0] if name == "floor" else name.partition(".")[2]
    return getattr(floor, variant)  # type: ignore[no-any-return]


# Targets: the compiled module against the twin or the floor, at most; the
# instruction targets on the figures without the calling loop's turn.
MODULES_TIME_TO_FLOOR = 1.05
RIBBON_TIME_TO_FLOOR = 1.02
MODULES_INSTRUCTIONS_TO_FLOOR = 1.000
RIBBON_INSTRUCTIONS_TO_FLOOR = 1.001
RIBBON_INSTRUCTIONS_TO_TWIN = 1.00
IMPORT_INSTRUCTIONS_TO_TWIN = 0.70

# The verdict of every target met or missed in this run, by name.
verdicts: dict[str, bool] = {}


@dataclass
class Timing:
    """Seconds per call, one sample per round, for each candidate."""

    samples: dict[str, list[float]]

    def median(self, name: str) -> float:
        return statistics.median(self.samples[name])

    def ratio(self, name: str, reference: str) -> float:
        """The median over rounds of name's time divided by reference's."""
        pairs = zip(self.samples[name], self.samples[reference])
        return statistics.median(a / b for a, b in pairs)


def check_candidates() -> None:
    """The three give the same results, and the two ribbons read one file."""
    floor.prepare(compiled.__file__)
    expected_names = compiled.modules()
    for function in (twin.modules, floor.modules, floor.modules_noargs, floor.modules_vectorcall):
        if function() != expected_names:
            raise SystemExit(f"{function} differs from mossgrove.pyxll.modules()")
    path, text = compiled.ribbon()
    twin_path, twin_text = twin.ribbon()
    floor_path, floor_text = floor.ribbon()
    if floor_path != path or twin_text != text or floor_text != text:
        raise SystemExit("the ribbon() results differ")
    if not os.path.samefile(path, twin_path):
        raise SystemExit(f"{twin_path} is not the file {path}")


def calls_per_sample(function: Callable[[], object], seconds: float) -> int:
    """A loop length whose timing takes about the given time."""
    timer = timeit.Timer("function()", globals={"function": function})
    count = 1
    while True:
        elapsed = timer.timeit(count)
        if elapsed >= seconds / 10:
            return max(1, int(count * seconds / elapsed))
        count *= 10


def time_side_by_side(
    functions: dict[str, Callable[[], object]], rounds: int, seconds: float
) -> Timing:
    reference = next(iter(functions.values()))
    count = calls_per_sample(reference, seconds)
    timers = {
        name: timeit.Timer("function()", globals={"function": function})
        for name, function in functions.items()
    }
    for timer in timers.values():
        timer.timeit(count)  # warm-up: caches and specialisation settle
    names = list(timers)
    samples: dict[str, list[float]] = {name: [] for name in names}
    for round_index in range(rounds):
        shift = round_index % len(names)
        for name in names[shift:] + names[:shift]:
            samples[name].append(timers[name].timeit(count) / count)
    return Timing(samples)


IMPORT_TIME_LINE = re.compile(r"^import time:\s+(\d+) \|\s+(\d+) \|\s*(\S+)\s*$")


def import_self_time(module: str) -> int:
    """Microseconds that -X importtime gives a fresh interpreter's import.

    -P keeps the working directory off sys.path: a checkout's mossgrove/
    folder there would shadow the installed package.
    """
    result = subprocess.run(
        [sys.executable, "-P", "-X", "importtime", "-c", f"import {module}"],
        capture_output=True,
        text=True,
        check=True,
    )
    for line in result.stderr.splitlines():
        match = IMPORT_TIME_LINE.match(line)
        if match and match.group(3) == module:
            return int(match.group(1))
    raise SystemExit(f"no import time for {module} in:\n{result.stderr}")


IMPORTED_MODULES = {
    "compiled": "mossgrove.pyxll",
    "twin": "mossgrove_twin.pyxll",
    "floor": "mossgrove_floor.pyxll",
}


def time_imports(runs: int) -> dict[str, list[int]]:
    samples: dict[str, list[int]] = {name: [] for name in IMPORTED_MODULES}
    names = list(IMPORTED_MODULES)
    for run in range(runs):
        shift = run % len(names)
        for name in names[shift:] + names[:shift]:
            samples[name].append(import_self_time(IMPORTED_MODULES[name]))
    return samples


def count_instructions(output_directory: Path) -> InstructionCounts:
    """Instructions per call of each candidate of callgrind_plan()."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        raise SystemExit("valgrind is not installed (or use --no-callgrind)")
    shutil.rmtree(output_directory, ignore_errors=True)
    output_directory.mkdir(parents=True)
    output = output_directory / "callgrind.out"
    plan = callgrind_plan()
    arguments = [str(item) for entry in plan for item in entry]
    subprocess.run(
        [
            valgrind,
            "--tool=callgrind",
            "--dump-before=pyxll_floor_mark",
            "--compress-strings=no",  # each part readable on its own
            f"--callgrind-out-file={output}",
            sys.executable,
            str(HERE / "callgrind_loops.py"),
            *arguments,
        ],
        check=True,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        # A fixed string hash, so that dictionary probes repeat from run to run.
        env={**os.environ, "PYTHONHASHSEED": "0"},
    )
    return per_call_counts(plan, part_totals(output_directory))


def verdict(value: float, limit: float, target: str, digits: int = 2) -> str:
    verdicts[target] = value <= limit
    if value <= limit:
        return f"met (<= {limit:.{digits}f})"
    return f"MISSED (<= {limit:.{digits}f}) by {100 * (value / limit - 1):.{digits - 1}f}%"


def print_call_table(title: str, function: str, timing: Timing, floor_limit: float) -> None:
    target = f"{title} time / C floor"
    names = candidate_names(function)
    best = min(names[2:], key=timing.median)
    print(f"{title}: median ns per call ({len(timing.samples['compiled'])} rounds)")
    print("  " + "  ".join(f"{label(name):>15}" for name in names))
    print("  " + "  ".join(f"{1e9 * timing.median(name):15.1f}" for name in names))
    to_twin = timing.ratio("compiled", "twin")
    to_floor = timing.ratio("compiled", best)
    floor_to_twin = timing.ratio(best, "twin")
    print(f"  mossgrove.pyxll / plain Python  {to_twin:6.3f}")
    print(f"  C floor / plain Python          {floor_to_twin:6.3f}   (the floor: {label(best)})")
    print(
        f"  mossgrove.pyxll / C floor       {to_floor:6.3f}   target "
        f"{verdict(to_floor, floor_limit, target)}"
    )


def label(name: str) -> str:
    """A candidate's column heading: a further floor by its variant's name."""
    return LABELS.get(name, f"floor {name.partition('.')[2]}")


def print_import_table(samples: dict[str, list[int]]) -> None:
    runs = len(samples["compiled"])
    medians = {name: statistics.median(values) for name, values in samples.items()}

    def pair_ratio(name: str, reference: str) -> float:
        return statistics.median(a / b for a, b in zip(samples[name], samples[reference]))

    print(f"import in a fresh interpreter: -X importtime self us, median of {runs} runs each")
    print("  " + "  ".join(f"{IMPORTED_MODULES[name]:>21}" for name in CANDIDATES))
    print("  " + "  ".join(f"{medians[name]:21.0f}" for name in CANDIDATES))
    print("  (plain Python from its cached bytecode; the C floor is an empty extension module;")
    print("  each figure includes the finder's search of the package folder)")
    ratio = medians["compiled"] / medians["twin"]
    floor_ratio = medians["floor"] / medians["twin"]
    print(f"  mossgrove.pyxll / plain Python  {ratio:6.3f}   (the target is on instructions)")
    print(f"  C floor / plain Python          {floor_ratio:6.3f}")
    print(f"  mossgrove.pyxll / C floor       {medians['compiled'] / medians['floor']:6.3f}")
    print(
        f"  (medians of the per-run ratios: {pair_ratio('compiled', 'twin'):.3f}, "
        f"{pair_ratio('floor', 'twin'):.3f}, {pair_ratio('compiled', 'floor'):.3f})"
    )


INSTRUCTION_TARGETS = {
    "modules": MODULES_INSTRUCTIONS_TO_FLOOR,
    "ribbon": RIBBON_INSTRUCTIONS_TO_FLOOR,
}


def print_instruction_table(counts: InstructionCounts, output_directory: Path) -> None:
    loop = statistics.median(counts.rounds["loop"])
    print(
        "instructions per call under callgrind (long loop - short loop), the median of "
        "the rounds, each candidate first in one round of each turn"
    )
    header = "".join(f"{LABELS[name]:>17}" for name in CANDIDATES)
    print(f"  {'':10}{header}{'/ plain':>10}{'/ floor':>10}{'/ plain-':>10}{'/ floor-':>10}")
    for function in FLOORS:
        stretches = [f"{function}.compiled", f"{function}.twin", counts.best_floor(function)]
        values = [counts.figure(name) for name in stretches]
        figures = "".join(f"{value:17.1f}" for value in values)
        compiled_value, twin_value, floor_value = values
        print(
            f"  {function + '()':10}{figures}"
            f"{compiled_value / twin_value:10.4f}{compiled_value / floor_value:10.4f}"
            f"{(compiled_value - loop) / (twin_value - loop):10.4f}"
            f"{(compiled_value - loop) / (floor_value - loop):10.4f}"
        )
    print(
        f"  (each figure includes one turn of the calling loop, {loop:.1f} instructions alone;"
        " the last two ratios leave it out)"
    )
    for function in FLOORS:
        spreads = ", ".join(
            f"{label(name)} {counts.spread(f'{function}.{name}'):.1f}"
            for name in candidate_names(function)
        )
        floors = ", ".join(
            f"{label(name)} {counts.figure(f'{function}.{name}'):.1f}"
            for name in candidate_names(function)[2:]
        )
        print(f"  {function}(): floors {floors}; spread over the rounds: {spreads}")
    for function, limit in INSTRUCTION_TARGETS.items():
        compiled_value = counts.figure(f"{function}.compiled")
        floor_value = counts.figure(counts.best_floor(function))
        ratio = (compiled_value - loop) / (floor_value - loop)
        target = f"{function}() instructions / C floor"
        print(
            f"  {function}() mossgrove.pyxll / C floor, without the loop's turn, target "
            f"{verdict(ratio, limit, target, digits=3)}"
        )
    ribbon_ratio = counts.figure("ribbon.compiled") / counts.figure("ribbon.twin")
    ribbon_verdict = verdict(
        ribbon_ratio, RIBBON_INSTRUCTIONS_TO_TWIN, "ribbon() instructions / twin"
    )
    print(f"  ribbon() mossgrove.pyxll / plain Python target {ribbon_verdict}")
    print(f"  profile parts in {output_directory}, e.g.")
    print("  callgrind_annotate --inclusive=yes callgrind.out.N, with N:")
    for index, (name, long_count, short_count) in enumerate(callgrind_plan()):
        print(
            f"    {name:28} {3 * index + 2} ({long_count} calls), {3 * index + 3} ({short_count})"
        )


def count_import_instructions(output_directory: Path) -> dict[str, int]:
    """Instructions of each candidate's import in a fresh interpreter: the
    part of a callgrind run of count_import.py between its two marks, around
    the import alone."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        raise SystemExit("valgrind is not installed (or use --no-callgrind)")
    counts: dict[str, int] = {}
    for name, module in IMPORTED_MODULES.items():
        folder = output_directory / f"import-{name}"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        subprocess.run(
            [
                valgrind,
                "--tool=callgrind",
                "--dump-before=pyxll_floor_mark",
                "--compress-strings=no",
                f"--callgrind-out-file={folder / 'callgrind.out'}",
                *(sys.executable, "-P", str(HERE / "count_import.py"), module),
            ],
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env={**os.environ, "PYTHONHASHSEED": "0"},
        )
        second = part_totals(folder).get(2)
        if second is not None:
            counts[name] = second
        if name not in counts:
            raise SystemExit(f"callgrind wrote no part for the import of {module} in {folder}")
    return counts


def print_import_instruction_table(counts: dict[str, int]) -> None:
    print("import in a fresh interpreter: instructions under callgrind (the import alone)")
    print("  " + "  ".join(f"{IMPORTED_MODULES[name]:>21}" for name in CANDIDATES))
    print("  " + "  ".join(f"{counts[name]:21d}" for name in CANDIDATES))
    ratio = counts["compiled"] / counts["twin"]
    target = verdict(ratio, IMPORT_INSTRUCTIONS_TO_TWIN, "import instructions / twin")
    print(f"  mossgrove.pyxll / plain Python  {ratio:6.3f}   target {target}")
    print(f"  mossgrove.pyxll / C floor       {counts['compiled'] / counts['floor']:6.3f}")


def main(argv: Sequence[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=101, help="timing rounds per function")
    parser.add_argument("--sample-seconds", type=float, default=0.004, help="time per sample")
    parser.add_argument("--import-runs", type=int, default=201, help="fresh interpreters each")
    parser.add_argument("--no-callgrind", action="store_true", help="skip the instruction counts")
    parser.add_argument(
        "--callgrind-dir",
        type=Path,
        default=HERE / "build" / "callgrind",
        help="where callgrind writes its parts (kept for callgrind_annotate)",
    )
    parser.add_argument(
        "--fail-on-miss",
        action="store_true",
        help="exit 1 when a target is missed (for a person; CI does not run this)",
    )
    options = parser.parse_args(argv)

    started = time.perf_counter()
    check_candidates()
    print(f"Python {sys.version.split()[0]}, {sys.executable}")
    print(f"mossgrove.pyxll: {compiled.__file__}")
    print()
    for function, floor_limit in (
        ("modules", MODULES_TIME_TO_FLOOR),
        ("ribbon", RIBBON_TIME_TO_FLOOR),
    ):
        timing = time_side_by_side(
            {name: candidate_function(function, name) for name in candidate_names(function)},
            options.rounds,
            options.sample_seconds,
        )
        print_call_table(f"{function}()", function, timing, floor_limit)
        print()
    print_import_table(time_imports(options.import_runs))
    if not options.no_callgrind:
        print()
        counts = count_instructions(options.callgrind_dir)
        print_instruction_table(counts, options.callgrind_dir)
        print()
        print_import_instruction_table(count_import_instructions(options.callgrind_dir))
    print()
    missed = [target for target, met in verdicts.items() if not met]
    print(f"targets: {len(verdicts) - len(missed)} of {len(verdicts)} met", end="")
    print(f"; missed: {', '.join(missed)}" if missed else "")
    print(f"benchmark took {time.perf_counter() - started:.0f} s")
    return 1 if missed and options.fail_on_miss else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
