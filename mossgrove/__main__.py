"""``python -m mossgrove``: the PyXLL host's start-up, run without Excel."""

import sys

from mossgrove._startup_check import main

if __name__ == "__main__":
    sys.exit(main())
