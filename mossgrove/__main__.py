"""``python -m mossgrove``: the PyXLL host's start-up, run without Excel."""

import sys

# The check needs the standard library of 3.11 (tomllib), the oldest Python
# that mossgrove supports: an older one, which can reach this file from a
# checkout, gets the verdict in one line. Kept to the syntax of old Pythons.
if sys.version_info < (3, 11):  # noqa: UP036 (pyproject's floor is this test's subject)
    version = sys.version.split()[0]
    print(
        "mossgrove will not start: it needs CPython 3.11 or later, and this is Python "
        + version
        + " ("
        + sys.executable
        + "): install it with the pip of a Python that it supports"
    )
    sys.exit(1)

from mossgrove._startup_check import main

if __name__ == "__main__":
    sys.exit(main())
