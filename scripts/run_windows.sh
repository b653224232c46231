#!/usr/bin/env bash
# The Windows stage, on this Linux machine, one job a script under
# scripts/windows/, for each CPython version of the stage (stage.sh's
# windows_version):
#
#   prepare.sh      the cross compilers, Wine, each version's Windows headers
#                   and Windows interpreters, every download pinned by SHA-256
#   build.sh        the win_amd64 and win32 wheels, cross-built with
#                   MinGW-w64 through the project's own build (warnings as
#                   errors), each twice and compared, and the test-hooks module
#   check_wheel.py  each wheel's files, its .pyd's exports and its imports
#                   function by function (scripts/check_pe_imports.py)
#   ../check_msvc_dialect.sh  every source in MSVC's dialect, for both targets,
#                   against each version's headers
#   test.sh         the start-up check and the tests under Wine
#
#   bash scripts/run_windows.sh [pytest arguments]
#
# Downloads and the prepared interpreters are kept in MOSSGROVE_WINDOWS_CACHE
# (default ~/.cache/mossgrove-windows); everything a run makes goes to
# MOSSGROVE_WINDOWS_BUILD (default build-windows/), made afresh each run.
set -euo pipefail
# shellcheck source=scripts/windows/stage.sh
. "$(dirname "$0")/windows/stage.sh"

# Each job names its own failing step; the step here names the job.
step "preparing the toolchain and the interpreters (prepare.sh)"
bash "$windows_scripts/prepare.sh"
step "building the wheels (build.sh)"
bash "$windows_scripts/build.sh"

step "checking the wheels and their .pyd files"
python3.11 "$windows_scripts/check_wheel.py" "$work"/dist/mossgrove-*-win*.whl

buildable_versions
for version in "${buildable[@]}"; do
    windows_version "$version"
    step "checking every source in MSVC's dialect against CPython $version's headers"
    bash scripts/check_msvc_dialect.sh "$work/hooks-cp$tag-win-amd64/compile_commands.json" \
        "$work/hooks-cp$tag-win32/compile_commands.json"
done

step "testing under Wine (test.sh)"
bash "$windows_scripts/test.sh" "$@"
