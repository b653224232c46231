#!/usr/bin/env bash
# Builds mossgrove into a fresh virtual environment (warnings as errors),
# installs the test tools and runs the whole test suite against the
# installed package, printing the reason of every skip.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/make_test_venv.sh python3.11 .venv
# pytest from the venv's bin directory: the repository root stays off sys.path,
# so the folder mossgrove/ here cannot shadow the installed package. Every
# test that changes process-wide state runs in a child interpreter, so the
# tests run in parallel workers.
echo "==> running the test suite: pytest -n auto -rs $*"
.venv/bin/pytest -n auto -rs "$@"
