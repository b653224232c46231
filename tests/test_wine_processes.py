"""Under Wine, the processes the suite starts run without address-space
randomization (scripts/windows/stage.sh says why: with it, about one process
start in 15,000 fails before the process runs). Wine shows the Linux files as
drive Z:; its server opens files for a Windows process, so /proc/self is the
server's, and a process finds its own entry by its command line."""

from __future__ import annotations

import uuid
from pathlib import Path

import pytest

from harness.processes import run_python

# The personality flag that setarch -R sets (linux/personality.h).
ADDR_NO_RANDOMIZE = 0x0040000
LINUX_PROCESSES = Path("Z:/proc")

OWN_PERSONALITY = """
import pathlib
marker = {marker!r}
for entry in pathlib.Path({processes!r}).iterdir():
    try:
        command_line = (entry / "cmdline").read_bytes()
    except OSError:
        continue
    if marker.encode() in command_line and entry.name.isdigit():
        print((entry / "personality").read_text().strip())
"""


def test_a_process_the_suite_starts_runs_without_address_space_randomization() -> None:
    if not (LINUX_PROCESSES / "self" / "personality").exists():
        pytest.skip("not a Windows interpreter under Wine (no Z:/proc)")
    marker = uuid.uuid4().hex
    found = run_python(
        OWN_PERSONALITY.format(marker=marker, processes=str(LINUX_PROCESSES))
    ).stdout.split()
    assert len(found) == 1, f"not one process with the marker in its command line: {found}"
    assert int(found[0], 16) & ADDR_NO_RANDOMIZE, f"personality {found[0]}: randomized"
