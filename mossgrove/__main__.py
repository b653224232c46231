"""``python -m mossgrove``: the PyXLL host's start-up, run without Excel."""

import sys

# The check needs the standard library of 3.11 (tomllib), the oldest Python
# that mossgrove supports: an older one, which can reach this file from a
# checkout, gets the verdict in one line, with the checkout's Requires-Python
# where it finds one. Kept to the syntax and library of Python 3.6.
if sys.version_info < (3, 11):  # noqa: UP036 (pyproject's floor is this test's subject)
    import os
    import re

    version = sys.version.split()[0]
    pyproject = os.path.join(
        os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "pyproject.toml"
    )
    found = None
    if os.path.isfile(pyproject):
        with open(pyproject, encoding="utf-8") as file:
            found = re.search(r'^requires-python\s*=\s*"([^"]*)"', file.read(), re.MULTILINE)
    if found:
        needs = "it requires Python " + found.group(1) + " (from " + pyproject + ")"
    else:
        needs = "it needs a newer CPython"
    print(
        "mossgrove will not start: "
        + needs
        + " and this is Python "
        + version
        + " ("
        + sys.executable
        + "): install it with the pip of a Python that it admits"
    )
    sys.exit(1)

from mossgrove._startup_check import main

if __name__ == "__main__":
    sys.exit(main())
