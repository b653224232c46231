"""The parent side of a differential run: the same scenario against the module
and against its twin, each in a fresh interpreter, and the comparison."""

from __future__ import annotations

import json
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from harness.processes import run_python

from differential.differences import DIFFERENCES, twin_as_module_sees_it

Json = Any
HERE = Path(__file__).resolve().parent
ALL_DIFFERENCES = frozenset(DIFFERENCES)


@dataclass(frozen=True)
class Scenario:
    """A setup made before the subject is loaded and the steps run after it.

    setup keys: "ribbon" (text, empty, large, undecodable, directory, missing,
    no_folder) and "opener" (None for the plain built-in open, else the
    options of the logging test opener installed in builtins before import:
    see child.make_file_type, and "raw" for the interpreter's own file object).
    steps: see child.run_step. exercises: the intended differences that this
    scenario shows, each of which the comparison needs.
    """

    name: str
    steps: tuple[Json, ...]
    setup: dict[str, Json] = field(default_factory=dict)
    exercises: tuple[str, ...] = ()


def child_code(
    scenario: Scenario, subject: str, module_file: Path, adjustments: Iterable[str]
) -> str:
    payload = json.dumps(
        {
            "subject": subject,
            "module_file": str(module_file),
            "setup": scenario.setup,
            "steps": list(scenario.steps),
            "adjustments": sorted(adjustments),
        }
    )
    # The tests' folder too, for the facts the child shares (harness.facts).
    paths = f"sys.path[:0] = [{str(HERE)!r}, {str(HERE.parent)!r}]"
    return f"import sys\n{paths}\nimport child\nchild.main({payload!r})\n"


def observe(
    scenario: Scenario,
    subject: str,
    module_file: Path,
    adjustments: Iterable[str] = ALL_DIFFERENCES,
) -> list[Json]:
    """What every step of the scenario showed, in a fresh interpreter running subject."""
    done = run_python(child_code(scenario, subject, module_file, adjustments))
    observations = done.json()
    assert isinstance(observations, list)
    return observations


def mismatches(expected: Json, actual: Json, path: str = "") -> Iterator[str]:
    """Every place where actual differs from expected, as 'path: expected != actual'."""
    if isinstance(expected, dict) and isinstance(actual, dict):
        for key in sorted(set(expected) | set(actual)):
            if key not in actual or key not in expected:
                yield f"{path}.{key}: {expected.get(key, '<absent>')!r} != {actual.get(key, '<absent>')!r}"
            else:
                yield from mismatches(expected[key], actual[key], f"{path}.{key}")
    elif isinstance(expected, list) and isinstance(actual, list) and len(expected) == len(actual):
        for position, (left, right) in enumerate(zip(expected, actual)):
            yield from mismatches(left, right, f"{path}[{position}]")
    elif expected != actual:
        yield f"{path}: {expected!r} != {actual!r}"


@dataclass
class Outcome:
    module: list[Json]
    twin: list[Json]

    def disagreements(self, enabled: Iterable[str] = ALL_DIFFERENCES) -> list[str]:
        """The differences left once the enabled observation differences are applied to the twin."""
        twin = twin_as_module_sees_it(self.twin, enabled)
        found: list[str] = []
        for number, (module_step, twin_step) in enumerate(zip(self.module, twin, strict=True)):
            found.extend(f"step {number}{where}" for where in mismatches(twin_step, module_step))
        return found


def run_both(
    scenario: Scenario, module_file: Path, twin_adjustments: Iterable[str] = ALL_DIFFERENCES
) -> Outcome:
    return Outcome(
        module=observe(scenario, "module", module_file),
        twin=observe(scenario, "twin", module_file, twin_adjustments),
    )


def report(scenario: Scenario, outcome: Outcome, found: list[str]) -> str:
    lines = [f"scenario {scenario.name!r}: the module and its twin disagree (twin != module):"]
    lines.extend(f"  {line}" for line in found[:40])
    lines.append(f"  setup: {scenario.setup}")
    for number, step in enumerate(scenario.steps):
        lines.append(f"  step {number}: {step}")
    return "\n".join(lines)
