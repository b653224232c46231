"""The benchmark's own programs (benchmarks/), which no timed test runs: the
counted import keeps the cyclic collector off between its marks, and the
callgrind plan puts each candidate first once in each turn of its rotation.

count_import.py runs here with stand-ins for the modules it imports: a
pyxll_floor whose mark() writes down whether the collector is on and which
modules are imported, and a package whose module is the one counted.
"""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from harness.processes import REPO_ROOT

BENCHMARKS = REPO_ROOT / "benchmarks"

MARKER = """
import gc, json, sys
marks = []
def mark():
    marks.append({"collector_on": gc.isenabled(),
                  "counted_imported": "counted_package.counted" in sys.modules,
                  "package_imported": "counted_package" in sys.modules})
    with open(sys.argv[0] + ".marks", "w") as out:
        json.dump(marks, out)
"""


# The benchmark runs on Linux alone (callgrind); Windows' embeddable
# interpreters, which the suite runs in there, take no PYTHONPATH (their
# ._pth file fixes sys.path), so the stand-ins could not be put before it.
pytestmark = pytest.mark.skipif(
    sys.platform == "win32", reason="the benchmark runs under callgrind on Linux alone"
)


def run_count_import(folder: Path) -> list[dict[str, bool]]:
    (folder / "pyxll_floor.py").write_text(textwrap.dedent(MARKER))
    package = folder / "counted_package"
    package.mkdir()
    (package / "__init__.py").write_text("")
    # The counted module says whether the collector was on while it ran.
    (package / "counted.py").write_text("import gc\nCOLLECTOR_ON = gc.isenabled()\n")
    script = folder / "count_import.py"
    script.write_text((BENCHMARKS / "count_import.py").read_text())
    done = subprocess.run(
        [sys.executable, "-P", str(script), "counted_package.counted"],
        cwd=folder,
        env={"PYTHONPATH": str(folder), "PATH": ""},
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    marks = json.loads((folder / "count_import.py.marks").read_text())
    assert isinstance(marks, list)
    return marks


def test_counted_import_runs_between_the_marks_with_the_collector_off(tmp_path: Path) -> None:
    marks = run_count_import(tmp_path)
    assert marks == [
        {"collector_on": False, "counted_imported": False, "package_imported": True},
        {"collector_on": False, "counted_imported": True, "package_imported": True},
    ]


def test_the_collector_is_on_before_the_counted_import_begins(tmp_path: Path) -> None:
    """The stand-ins see the collector as a fresh interpreter has it: on until
    count_import.py turns it off, so the marks above tell its own doing."""
    (tmp_path / "probe.py").write_text("import gc, sys\nsys.exit(0 if gc.isenabled() else 1)\n")
    done = subprocess.run([sys.executable, "-P", str(tmp_path / "probe.py")], timeout=60)
    assert done.returncode == 0


@pytest.fixture
def plan_module() -> object:
    sys.path.insert(0, str(BENCHMARKS))
    try:
        import plan  # type: ignore[import-not-found]
    finally:
        sys.path.remove(str(BENCHMARKS))
    return plan


def test_callgrind_plan_puts_each_candidate_first_once(plan_module: object) -> None:
    plan = plan_module.callgrind_plan()  # type: ignore[attr-defined]
    for function in plan_module.FLOORS:  # type: ignore[attr-defined]
        names = plan_module.candidate_names(function)  # type: ignore[attr-defined]
        stretches = [name for name, _, _ in plan if name.startswith(f"{function}.")]
        rounds = [stretches[i : i + len(names)] for i in range(0, len(stretches), len(names))]
        assert len(rounds) == plan_module.ROTATIONS * len(names)  # type: ignore[attr-defined]
        for round_stretches in rounds:
            assert sorted(round_stretches) == sorted(f"{function}.{name}" for name in names)
        # Each turn of the rotation puts each candidate first once.
        for turn in range(plan_module.ROTATIONS):  # type: ignore[attr-defined]
            turn_rounds = rounds[turn * len(names) : (turn + 1) * len(names)]
            firsts = [round_stretches[0] for round_stretches in turn_rounds]
            assert sorted(firsts) == sorted(f"{function}.{name}" for name in names)


def test_per_call_counts_read_each_stretch_from_its_own_parts(plan_module: object) -> None:
    plan = [("loop", 20, 10), ("ribbon.compiled", 20, 10), ("loop", 20, 10)]
    # Part 1 is the start-up with the first warm-up; then long and short, and
    # the next stretch's warm-up.
    totals = {1: 5, 2: 3000, 3: 2000, 4: 1, 5: 9000, 6: 6500, 7: 50, 8: 3300, 9: 2200}
    counts = plan_module.per_call_counts(plan, totals)  # type: ignore[attr-defined]
    assert counts.rounds == {"loop": [100.0, 110.0], "ribbon.compiled": [250.0]}
