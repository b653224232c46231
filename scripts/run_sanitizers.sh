#!/usr/bin/env bash
# Builds mossgrove with AddressSanitizer and UndefinedBehaviorSanitizer into a
# virtual environment of its own and runs the test suite with it (all but the
# tests that build the module afresh themselves: scripts/common.sh). Every
# interpreter the suite starts loads the sanitizer runtime, allocates through
# malloc (PYTHONMALLOC=malloc) so that the sanitizer sees every object, and
# writes any report to a log folder named after its program; the run fails if
# the suite fails or if any Python process wrote a report. Nothing is
# suppressed. Leak detection is off here: the compilers that a test may start
# inherit the runtime and leak by design, and leaks are memcheck's part
# (scripts/run_valgrind.sh).
#
#   bash scripts/run_sanitizers.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

venv=${MOSSGROVE_ASAN_VENV:-.venv-asan}
step "making $venv with the module built as CMakePresets.json's preset sanitizers"
# scikit-build-core sets the build type itself (Release unless told).
bash scripts/make_test_venv.sh python3.11 "$venv" -Ccmake.args=--preset=sanitizers \
    -Ccmake.build-type=RelWithDebInfo

step "finding gcc's AddressSanitizer runtime"
runtime=$(gcc -print-file-name=libasan.so)
if [ ! -e "$runtime" ]; then
    echo "no AddressSanitizer runtime for gcc: install libasan (apt-get install libasan8)" >&2
    exit 1
fi
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

jobs=$(worker_count)
step "running the test suite with the sanitizers: pytest -n $jobs -rs ${suite_of_a_stage_build[*]} $*"
status=0
LD_PRELOAD="$runtime" PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:log_exe_name=1:log_path=$logs/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_exe_name=1:log_path=$logs/ubsan" \
    "$venv/bin/pytest" -p xdist -n "$jobs" -rs "${suite_of_a_stage_build[@]}" "$@" || status=$?

step "reading the sanitizers' reports"
# Log files are named <sanitizer>.<program>.<pid>.
reports=$(find "$logs" -type f -name '*.python*' | wc -l)
others=$(find "$logs" -type f ! -name '*.python*' | wc -l)
echo "sanitizer reports from Python processes: $reports (from other programs: $others)"
if [ "$reports" -ne 0 ]; then
    find "$logs" -type f -name '*.python*' -exec cat {} +
    status=1
fi
exit "$status"
