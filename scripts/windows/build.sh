#!/usr/bin/env bash
# Cross-builds, for each CPython version of the stage (stage.sh's
# windows_version), the wheels for 64-bit (win_amd64) and 32-bit (win32)
# Windows with MinGW-w64 through the project's own build, warnings as
# errors, each twice and compared byte for byte (SOURCE_DATE_EPOCH from the
# last commit); and the version's test-hooks module for 64-bit Windows. Each
# build keeps its compile database for the dialect check. Everything goes to
# a fresh MOSSGROVE_WINDOWS_BUILD.
#
#   bash scripts/windows/build.sh
set -euo pipefail
# shellcheck source=scripts/windows/stage.sh
. "$(dirname "$0")/stage.sh"

rm -rf "$work"
mkdir -p "$work/dist"
tools=$cache/build-venv/bin
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
# The commit each wheel records in its .dist-info/COMMIT, which the release
# check compares with the release commit; a work tree with changes says so.
build_commit=$(git rev-parse HEAD)
[ -z "$(git status --porcelain --untracked-files=no)" ] || build_commit+="+changes"

# build_wheel VERSION PLATFORM TOOLCHAIN PYTHON_FOLDER: the wheel for
# PLATFORM (win-amd64, win32), built twice in builds of their own; the
# first is kept in dist/. The 64-bit interpreter answers FindPython's
# questions for both; the wheel's tag is named, since the build tools run
# in a Linux CPython 3.11 whatever the target.
build_wheel() {
    local version=$1 platform=$2 toolchain=$3 python=$4 soabi wheel_tag build out
    windows_version "$version"
    soabi=cp$tag-${platform/-/_}
    wheel_tag=cp$tag-cp$tag-${platform/-/_}
    for build in first second; do
        step "building the $wheel_tag wheel ($build build, SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
        out=$work/wheels-$build
        _PYTHON_HOST_PLATFORM=$platform "$tools/python" "$windows_scripts/build_wheel.py" "$out" \
            build-dir="$work/build-$wheel_tag-$build" cmake.python-hints=false \
            wheel.tags="$wheel_tag" \
            cmake.define.CMAKE_TOOLCHAIN_FILE="$repo_root/cmake/$toolchain" \
            cmake.define.CMAKE_EXPORT_COMPILE_COMMANDS=ON \
            cmake.define.Python_EXECUTABLE="$build_python/python.exe" \
            cmake.define.Python_INCLUDE_DIR="$python/Include" \
            cmake.define.Python_LIBRARY="$python/libs/python$tag.lib" \
            cmake.define.MOSSGROVE_PYTHON_SOABI="$soabi" \
            cmake.define.MOSSGROVE_BUILD_COMMIT="$build_commit" \
            cmake.define.MOSSGROVE_WERROR=ON > "$work/build-$wheel_tag-$build.log"
    done
    step "comparing the two builds of the $wheel_tag wheel"
    local first second
    first=$(echo "$work"/wheels-first/mossgrove-*-"$wheel_tag".whl)
    second=$(echo "$work"/wheels-second/mossgrove-*-"$wheel_tag".whl)
    if ! cmp "$first" "$second"; then
        echo "two builds of the same commit differ: $(basename "$first")" >&2
        exit 1
    fi
    echo "reproducible: $(basename "$first"), sha256 $(sha256sum < "$first" | cut -c1-64)"
    cp "$first" "$work/dist/"
}

# build_hooks VERSION: the test-hooks module and the ABI probe, built for
# 64-bit Windows (the tests load them); for 32-bit Windows only configured, for its compile
# database.
build_hooks() {
    local version=$1 platform toolchain python soabi folder
    windows_version "$version"
    step "building CPython $version's test-hooks module"
    for platform in win-amd64 win32; do
        toolchain=mingw-w64-x86_64.cmake python=$build_python soabi=cp$tag-win_amd64
        if [ "$platform" = win32 ]; then
            toolchain=mingw-w64-i686.cmake python=$x86_python soabi=cp$tag-win32
        fi
        folder=$work/hooks-cp$tag-$platform
        "$tools/cmake" -S . -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_MAKE_PROGRAM="$tools/ninja" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
            -DCMAKE_TOOLCHAIN_FILE="$repo_root/cmake/$toolchain" \
            -DPython_EXECUTABLE="$build_python/python.exe" -DPython_INCLUDE_DIR="$python/Include" \
            -DPython_LIBRARY="$python/libs/python$tag.lib" -DMOSSGROVE_PYTHON_SOABI="$soabi" \
            -DMOSSGROVE_TEST_HOOKS=ON -DMOSSGROVE_WERROR=ON > "$folder-configure.log"
    done
    "$tools/cmake" --build "$work/hooks-cp$tag-win-amd64" --target _pyxll_test_hooks _pyxll_abi_probe \
        > "$work/hooks-cp$tag-win-amd64-build.log"
}

start_wine
buildable_versions
for version in "${buildable[@]}"; do
    windows_version "$version"
    build_wheel "$version" win-amd64 mingw-w64-x86_64.cmake "$build_python"
    build_wheel "$version" win32 mingw-w64-i686.cmake "$x86_python"
    build_hooks "$version"
done
rm -rf "$work"/wheels-first "$work"/wheels-second
ls "$work"/dist/mossgrove-*.whl
