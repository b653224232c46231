#!/usr/bin/env bash
# Runs the whole test suite under valgrind's memcheck: mossgrove is built with
# debugging information into a virtual environment of its own, and every
# Python interpreter that the suite starts runs under memcheck too
# (--trace-children; the compiler and build tools that a test may start are
# skipped). The interpreters allocate through malloc (PYTHONMALLOC=malloc) so
# that memcheck sees every object. Only the interpreter's own noise is
# suppressed (tests/valgrind/python-3.11.supp). The run fails if the suite
# fails or if memcheck reports any error, definite leaks included, in any
# process.
#
# Uninitialised-value errors are not tracked (--undef-value-errors=no): the
# interpreter itself (3.11) reads the unset first digit of every zero int it
# makes from bytes or text, and memcheck follows that value through every
# later use of the small int it picks, in any code. Invalid reads and writes,
# invalid frees and definite leaks are all reported.
#
# The tests run in as many workers as there are free cores now
# (scripts/free_cores.py; MOSSGROVE_JOBS overrides), since every worker keeps
# a core busy for the whole run. The run has a budget, in seconds
# (MOSSGROVE_MEMCHECK_BUDGET, 1200 by default; CI's tests took 4 minutes on
# 2 cores): past it, the run is stopped and fails.
#
#   bash scripts/run_valgrind.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

apt_install valgrind
venv=${MOSSGROVE_VALGRIND_VENV:-.venv-valgrind}
# scikit-build-core sets the build type itself (Release unless told).
step "making $venv with the module built as CMakePresets.json's preset memcheck"
bash scripts/make_test_venv.sh python3.11 "$venv" -Ccmake.args=--preset=memcheck \
    -Ccmake.build-type=RelWithDebInfo

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/logs"

jobs=${MOSSGROVE_JOBS:-$("$venv/bin/python" scripts/free_cores.py)}
budget=${MOSSGROVE_MEMCHECK_BUDGET:-1200}
step "running pytest under memcheck: $jobs workers, a budget of $budget s"

skip='*/cmake,*/ctest,*/make,*/gmake,*/c++,*/g++*,*/gcc*,*/cc1plus,*/collect2,*/ld,*/ld.*,*/as'
skip+=',*/sh,*/bash,*/uname,*/nm,*/ar,*/ranlib,*/strip,*/python3.11*-config'
status=0
# The interpreters read the installed bytecode caches (compiling the standard
# library from source under memcheck tripled each child's start) and write
# none into the tree.
PYTHONMALLOC=malloc PYTHONDONTWRITEBYTECODE=1 \
    timeout --kill-after=60 "$budget" valgrind --tool=memcheck --trace-children=yes --trace-children-skip="$skip" \
    --suppressions="$PWD/tests/valgrind/python-3.11.supp" --undef-value-errors=no \
    --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
    --num-callers=40 --log-file="$work/logs/memcheck.%p" \
    "$venv/bin/python" -P -m pytest -p xdist -n "$jobs" "$@" || status=$?
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "memcheck: stopped after its budget of $budget s" >&2
fi

step "reading memcheck's logs"
errors=0
processes=0
for log in "$work/logs"/memcheck.*; do
    # A process that memcheck skipped or that was stopped has no summary;
    # sed, unlike grep, exits 0 when nothing matches.
    count=$(sed -n -E 's/.*ERROR SUMMARY: ([0-9]+) errors.*/\1/p' "$log" | tail -n 1)
    [ -n "$count" ] || continue
    processes=$((processes + 1))
    if [ "$count" -ne 0 ]; then
        errors=$((errors + count))
        cat "$log"
    fi
done
echo "memcheck: $errors errors in $processes processes"
if [ "$errors" -ne 0 ]; then
    status=1
fi
exit "$status"
