#!/usr/bin/env bash
# Builds mossgrove into a fresh virtual environment of its own, .venv-test
# (warnings as errors; the developer's .venv is left alone), installs the
# test tools at their pinned versions and runs the whole test suite against
# the installed package, printing the reason of every skip.
#
#   bash scripts/run_tests.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

venv=${MOSSGROVE_TEST_VENV:-.venv-test}
step "making $venv"
bash scripts/make_test_venv.sh python3.11 "$venv"
# pytest from the venv's bin directory: the repository root stays off sys.path,
# so the folder mossgrove/ here cannot shadow the installed package. Every
# test that changes process-wide state runs in a child interpreter, so the
# tests run in parallel workers.
jobs=$(worker_count)
step "running the test suite: pytest -n $jobs -rs $*"
"$venv/bin/pytest" -n "$jobs" -rs "$@"
