"""Starting the suite's child processes, with the one failure of Wine's process
start that happens before the child runs anything.

Under Wine, CreateProcess now and then fails with ERROR_INTERNAL_ERROR (1359):
Wine's NtCreateUserProcess returns it when the new process ends before its
start-up is done without an exit status, as when its own fork or exec of the
Wine loader fails; the child has run nothing, not even the interpreter. On a
loaded 2-core machine about one start in 15,000 fails so, in a loop of
`python -c "import sys; sys.exit(0)"` as in the suite. Such a start is made
again; every other error, and a start that fails every time, is raised.
"""

from __future__ import annotations

import subprocess
from typing import Any

ERROR_INTERNAL_ERROR = 1359
START_TRIES = 3


def run(command: list[str], **options: Any) -> subprocess.CompletedProcess[Any]:
    """subprocess.run(command, **options), started again where Wine's start of
    the process failed before the process ran."""
    for tries_left in reversed(range(START_TRIES)):
        try:
            return subprocess.run(command, **options)
        except OSError as error:
            if getattr(error, "winerror", None) != ERROR_INTERNAL_ERROR or not tries_left:
                raise
    raise AssertionError("unreachable: the last try returns or raises")
