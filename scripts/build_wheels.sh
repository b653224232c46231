#!/usr/bin/env bash
# The wheels to deploy, in dist/ (git-ignored), each checked before it is
# copied there:
#
#   - the manylinux wheel: built twice and compared, repaired and checked by
#     scripts/check_wheels.sh, which leaves it in dist/;
#   - the win_amd64 and win32 wheels, for 64-bit and 32-bit Excel, for each
#     CPython version of the Windows stage (scripts/windows/stage.sh's
#     windows_version): cross-built with MinGW-w64, each twice and compared
#     (scripts/windows/prepare.sh and build.sh, which install the cross
#     compilers and Wine with apt), and checked by
#     scripts/windows/check_wheel.py (files, exports, imports).
#
# The Windows wheels are not run here: the Windows stage
# (scripts/run_windows.sh) tests the 64-bit ones under Wine.
#
#   bash scripts/build_wheels.sh
set -euo pipefail
# shellcheck source=scripts/windows/stage.sh
. "$(dirname "$0")/windows/stage.sh"

step "building and checking the Linux wheels (check_wheels.sh)"
bash scripts/check_wheels.sh
step "preparing the Windows toolchain (windows/prepare.sh)"
bash "$windows_scripts/prepare.sh"
step "building the Windows wheels (windows/build.sh)"
bash "$windows_scripts/build.sh"
windows_wheels=()
buildable_versions
for version in "${buildable[@]}"; do
    windows_version "$version"
    windows_wheels+=("$work/dist/mossgrove-"*"-cp$tag-cp$tag-win_amd64.whl"
        "$work/dist/mossgrove-"*"-cp$tag-cp$tag-win32.whl")
done
step "checking the Windows wheels and their .pyd files"
python3.11 "$windows_scripts/check_wheel.py" "${windows_wheels[@]}"
cp "${windows_wheels[@]}" dist/
step "the wheels to deploy, in dist/"
ls -1 dist/mossgrove-*manylinux*.whl dist/mossgrove-*-win_amd64.whl dist/mossgrove-*-win32.whl
