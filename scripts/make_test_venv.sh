#!/usr/bin/env bash
# Makes a fresh virtual environment VENV with the interpreter PYTHON and
# installs mossgrove into it from this checkout, with the test tools, built
# with compiler warnings as errors and any further build options given
# (-Ccmake.define.NAME=VALUE ...).
#
#   bash scripts/make_test_venv.sh PYTHON VENV [build options]
set -euo pipefail
cd "$(dirname "$0")/.."

python=$1
venv=$2
shift 2
"$python" -m venv --clear "$venv"
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet -Ccmake.define.MOSSGROVE_WERROR=ON "$@" ".[test]"
