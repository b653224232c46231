"""``python -m mossgrove``: the PyXLL host's start-up, run without Excel."""

import sys

from mossgrove._startup_check import main

sys.exit(main())
