#!/usr/bin/env bash
# Makes a fresh virtual environment VENV with the interpreter PYTHON and
# installs mossgrove into it from this checkout, with the test tools, built
# with compiler warnings as errors and any further build options given
# (-Ccmake.define.NAME=VALUE ...). Each step says what it does as it starts.
#
#   bash scripts/make_test_venv.sh PYTHON VENV [build options]
set -euo pipefail
cd "$(dirname "$0")/.."

python=$1
venv=$2
shift 2
step() { echo "==> $*"; }
# pip's own ResourceWarnings fill the output of a debug interpreter, which
# shows them by default; they say nothing about mossgrove.
pip() { PYTHONWARNINGS=ignore::ResourceWarning "$venv/bin/python" -m pip \
    --disable-pip-version-check "$@"; }

step "making the virtual environment $venv with $python"
"$python" -m venv --clear "$venv"
pip install --quiet --upgrade pip

wheels=$(mktemp -d)
trap 'rm -rf "$wheels"' EXIT
step "building mossgrove from this checkout (C++ warnings as errors)"
pip wheel --no-deps --wheel-dir "$wheels" -Ccmake.define.MOSSGROVE_WERROR=ON "$@" .

step "installing mossgrove and the test tools (pytest, pytest-xdist, Hypothesis, cmake)"
wheel=$(echo "$wheels"/mossgrove-*.whl)
pip install --progress-bar off "$wheel[test]" | grep -v '^Requirement already satisfied' || true
step "$venv is ready"
