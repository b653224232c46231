#!/usr/bin/env bash
# Builds mossgrove for the system's debug build of CPython 3.11 (Debian's
# python3.11-dbg, installed here if missing) and runs the leak tests'
# total-reference-count check with it, then the whole suite under that
# interpreter (its own assertions watch every call the module makes).
#
#   bash scripts/run_debug_refcounts.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v python3.11d > /dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3.11-dbg python3.11-venv > /dev/null
fi
venv=${MOSSGROVE_DEBUG_VENV:-.venv-debug}
# Debian's debug include folder links to the release headers, whose
# pyconfig.h leaves Py_DEBUG undefined: the module must be told, or its
# reference counting would not match the interpreter's.
bash scripts/make_test_venv.sh python3.11d "$venv" -Ccmake.define.CMAKE_CXX_FLAGS=-DPy_DEBUG
venv=$(cd "$venv" && pwd)
"$venv/bin/python" -P - <<'PY'
import importlib.util, subprocess, sys
origin = importlib.util.find_spec("mossgrove.pyxll").origin
symbols = subprocess.run(["nm", "-D", origin], capture_output=True, text=True, check=True).stdout
if not hasattr(sys, "gettotalrefcount") or "_Py_RefTotal" not in symbols:
    sys.exit(f"{origin} is not a debug build of the module for a debug interpreter")
PY
MOSSGROVE_DEBUG_PYTHON="$venv/bin/python" "$venv/bin/pytest" -p xdist -n "${MOSSGROVE_JOBS:-auto}" -rs "$@"
