#!/usr/bin/env bash
# The quick loop of an edit: rebuilds the developer's editable build
# (build/, made by CONTRIBUTING's developer's environment commands) with .venv's own cmake, puts
# the checkout's package with that module into the tests' environment of
# .venv's CPython version (.venv-test for 3.11, .venv-test-3.12 ...
# .venv-test-3.15; a .venv of the sid root's 3.14 or 3.15 is used inside that
# root) in place of the package installed there, and runs the tests given
# against it: no new environment, no wheel. That environment must exist (a run of
# scripts/run_tests.sh for the version makes it, and the next one makes it
# afresh); the build is the editable one, without warnings as errors.
#
#   bash scripts/run_tests_quick.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

step "looking for the editable build and the tests' environment of its version"
if [ ! -x .venv/bin/cmake ] || [ ! -f build/CMakeCache.txt ]; then
    echo "no editable build in build/: run the commands of CONTRIBUTING's developer's environment first" >&2
    false
fi
# A .venv of 3.14 or 3.15 made inside the Debian sid root (docs/testing.md)
# runs there alone: so does this loop then.
if ! .venv/bin/python -c '' 2> /dev/null; then
    version=$(awk -F ' = ' '$1 == "version" { split($2, parts, "."); print parts[1] "." parts[2] }' \
        .venv/pyvenv.cfg)
    if [ -n "$version" ] && sid_root_serves "$version" && [ -f "$sid_root/.prepared" ]; then
        step "running the loop inside the Debian sid root $sid_root, where .venv's CPython $version runs"
        run_in_sid_root bash scripts/run_tests_quick.sh "$@"
        exit 0
    fi
    echo ".venv/bin/python does not run here (CPython ${version:-of no version that .venv/pyvenv.cfg names})" >&2
    false
fi
# The module in build/ is built for .venv's version: the tests' environment of
# that version takes it.
version=$(.venv/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
venv=$(test_venv_of "$version")
if [ ! -x "$venv/bin/pytest" ]; then
    echo "no $venv with the test tools: run bash scripts/run_tests.sh --python $version once first" >&2
    false
fi
# -P: the checkout's own mossgrove/ must not be the one found.
installed=$("$venv/bin/python" -P -c \
    'import importlib.util, os; print(os.path.dirname(importlib.util.find_spec("mossgrove").origin))')

step "rebuilding the module: .venv/bin/cmake --build build"
.venv/bin/cmake --build build

step "putting the checkout's package into $installed"
mapfile -t package_files < <(git ls-files --cached --others --exclude-standard -- mossgrove)
built_modules=(mossgrove/pyxll.*.so)
if [ ! -f "${built_modules[0]}" ]; then
    echo "the editable build left no module in mossgrove/" >&2
    false
fi
for file in "${package_files[@]}" "${built_modules[@]}"; do
    if [ -f "$file" ]; then
        mkdir -p "$installed/$(dirname "${file#mossgrove/}")"
        cp "$file" "$installed/${file#mossgrove/}"
    fi
done

jobs=$(worker_count)
step "running the tests: pytest -n $jobs -rs $*"
"$venv/bin/pytest" -n "$jobs" -rs "$@"
