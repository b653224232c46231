#!/usr/bin/env bash
# The release's files, in a dist/ (git-ignored) emptied first, each checked
# before it is put there; nothing else goes there:
#
#   - the manylinux wheel of each supported CPython version: built twice and
#     compared, repaired and checked by scripts/check_wheels.sh, and its
#     start-up check run in a fresh environment of its version;
#   - the win_amd64 and win32 wheels, for 64-bit and 32-bit Excel, of each
#     version of the Windows stage: scripts/run_windows.sh cross-builds them
#     with MinGW-w64 (each twice and compared), checks each with
#     scripts/windows/check_wheel.py and runs the 64-bit ones under Wine (the
#     start-up check and the tests); the wheels that run copied are the ones
#     that stage tested;
#   - the sdist, built from the checkout and then installed from its file
#     into a fresh environment (pip builds it there), whose start-up check
#     must say "will start".
#
# Every wheel records the commit it is built from (.dist-info/COMMIT), which
# scripts/check_release.sh compares with the release commit.
#
#   bash scripts/build_wheels.sh [--python MINOR]... [linux | windows | sdist]...
#
# A part named builds that part alone (the hosted workflow's jobs, one part
# each); --python names the Linux wheels' versions (all supported ones
# without it).
set -euo pipefail
# shellcheck source=scripts/windows/stage.sh
. "$(dirname "$0")/windows/stage.sh"

take_python_options "$@"
parts=("${other_arguments[@]}")
[ ${#parts[@]} -ne 0 ] || parts=(linux windows sdist)
for part in "${parts[@]}"; do
    case $part in
        linux | windows | sdist) ;;
        *) echo "usage: build_wheels.sh [--python MINOR]... [linux | windows | sdist]..." >&2; exit 2 ;;
    esac
done
python_options=()
for version in "${versions[@]}"; do
    python_options+=(--python "$version")
done

step "emptying dist/: it holds only what this run builds"
rm -rf dist
mkdir dist

linux_part() {
    step "building and checking the Linux wheels (check_wheels.sh)"
    bash scripts/check_wheels.sh "${python_options[@]}"
}

windows_part() {
    local windows_wheels=() version
    step "building, checking and testing the Windows wheels (run_windows.sh)"
    bash scripts/run_windows.sh
    buildable_versions
    for version in "${buildable[@]}"; do
        windows_version "$version"
        windows_wheels+=("$work/dist/mossgrove-"*"-cp$tag-cp$tag-win_amd64.whl"
            "$work/dist/mossgrove-"*"-cp$tag-cp$tag-win32.whl")
    done
    cp "${windows_wheels[@]}" dist/
}

sdist_part() {
    local sdist_venv=${MOSSGROVE_SDIST_VENV:-.venv-sdist} sdist verdict
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
    export SOURCE_DATE_EPOCH
    tools_venv "$sdist_venv" scikit-build-core
    step "building the sdist"
    "$sdist_venv/bin/python" -c \
        'import sys; from scikit_build_core.build import build_sdist; print(build_sdist(sys.argv[1]))' dist
    sdist=$(echo dist/mossgrove-*.tar.gz)
    step "installing $sdist into a fresh CPython ${supported_pythons[0]} environment, built there by pip"
    # Global: the trap runs after the function has returned.
    work_sdist=$(mktemp -d)
    trap 'rm -rf "$work_sdist"' EXIT
    find_python "${supported_pythons[0]}"
    make_venv "$found_python" "$work_sdist/venv"
    "$work_sdist/venv/bin/python" -m pip --disable-pip-version-check install --quiet \
        --build-constraint "$tools_constraints" "$sdist"
    step "the start-up check of the sdist's build"
    if ! verdict=$(cd "$work_sdist" && "$work_sdist/venv/bin/python" -m mossgrove --quiet); then
        echo "$verdict"
        echo "the start-up check of the sdist's build failed" >&2
        exit 1
    fi
    echo "$verdict"
    case "$verdict" in
        "mossgrove will start: "*) ;;
        *) echo "the sdist's build did not say \"will start\"" >&2; exit 1 ;;
    esac
}

for part in "${parts[@]}"; do
    "${part}_part"
done
step "the release's files, in dist/"
ls -l dist
