#!/usr/bin/env bash
# Builds mossgrove for the system's debug build of CPython 3.11 (Debian's
# python3.11-dbg, installed here if missing) and runs the leak tests'
# total-reference-count check with it, then the suite under that interpreter
# (its own assertions watch every call the module makes), all but the tests
# that build the module afresh themselves (scripts/common.sh).
#
#   bash scripts/run_debug_refcounts.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

# bookworm's: a Debian 13 machine's own suite has no python3.11-dbg, nor
# the headers (libpython3.11-dev) that its include folder links to. The
# virtual environment needs no python3.11-venv (scripts/make_test_venv.sh).
apt_install_from_suite bookworm python3.11-dbg libpython3.11-dev
venv=${MOSSGROVE_DEBUG_VENV:-.venv-debug}
# The preset debug defines Py_DEBUG: Debian's debug include folder links to
# the release headers, whose pyconfig.h leaves it undefined, and the module's
# reference counting must match the interpreter's.
step "making $venv with the module built as CMakePresets.json's preset debug"
# scikit-build-core sets the build type itself (Release unless told).
bash scripts/make_test_venv.sh python3.11d "$venv" -Ccmake.args=--preset=debug \
    -Ccmake.build-type=Debug
venv=$(cd "$venv" && pwd)
step "checking that the module is a debug build for a debug interpreter"
"$venv/bin/python" -P - <<'PY'
import importlib.util, subprocess, sys
origin = importlib.util.find_spec("mossgrove.pyxll").origin
symbols = subprocess.run(["nm", "-D", origin], capture_output=True, text=True, check=True).stdout
if not hasattr(sys, "gettotalrefcount") or "_Py_RefTotal" not in symbols:
    sys.exit(f"{origin} is not a debug build of the module for a debug interpreter")
PY
jobs=$(worker_count)
step "running the test suite under the debug interpreter: pytest -n $jobs -rs ${suite_of_a_stage_build[*]} $*"
MOSSGROVE_DEBUG_PYTHON="$venv/bin/python" "$venv/bin/pytest" -p xdist -n "$jobs" -rs \
    "${suite_of_a_stage_build[@]}" "$@"
