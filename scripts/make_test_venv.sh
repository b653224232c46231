#!/usr/bin/env bash
# Makes a fresh virtual environment VENV with the interpreter PYTHON and
# installs mossgrove into it from this checkout, with the test tools, built
# with compiler warnings as errors and any further build options given
# (-Ccmake.args=--preset=NAME, -Ccmake.define.NAME=VALUE ...). Every tool,
# build tools included, comes at its version in constraints.txt. Each step
# says what it does as it starts; the first that fails stops the script,
# which names it.
#
#   bash scripts/make_test_venv.sh PYTHON VENV [build options]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

python=$1
venv=$2
shift 2
# pip's own ResourceWarnings fill the output of a debug interpreter, which
# shows them by default; they say nothing about mossgrove.
pip() {
    PYTHONWARNINGS=ignore::ResourceWarning "$venv/bin/python" -m pip \
        --disable-pip-version-check "$@"
}

wheels=$(mktemp -d)
trap 'rm -rf "$wheels"' EXIT
make_venv "$python" "$venv"
step "building mossgrove from this checkout (C++ warnings as errors)"
pip wheel --no-deps --build-constraint "$tools_constraints" --wheel-dir "$wheels/mossgrove" \
    -Ccmake.define.MOSSGROVE_WERROR=ON "$@" .

step "installing mossgrove and the test tools (pytest, pytest-xdist, Hypothesis, cmake)"
wheel=$(echo "$wheels"/mossgrove/mossgrove-*.whl)
# sed drops the lines of what is there already and, unlike grep -v, exits 0
# when it drops every line: pipefail then fails the step with pip alone.
pip install --progress-bar off --constraint "$tools_constraints" "${wheel}[test]" \
    | sed '/^Requirement already satisfied/d'
step "$venv is ready"
