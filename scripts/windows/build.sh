#!/usr/bin/env bash
# Cross-builds the wheels for 64-bit (win_amd64) and 32-bit (win32) Windows
# with MinGW-w64 through the project's own build, warnings as errors, and the
# 64-bit test-hooks module; each build keeps its compile database for the
# dialect check. Everything goes to a fresh MOSSGROVE_WINDOWS_BUILD.
#
#   bash scripts/windows/build.sh
set -euo pipefail
# shellcheck source=scripts/windows/stage.sh
. "$(dirname "$0")/stage.sh"

rm -rf "$work"
mkdir -p "$work/dist"
tools=$cache/build-venv/bin

# build_wheel PLATFORM TOOLCHAIN PYTHON_FOLDER [CMAKE_DEFINE...]
build_wheel() {
    local platform=$1 toolchain=$2 python=$3 define defines=()
    shift 3
    for define in "$@"; do defines+=("cmake.define.$define"); done
    step "building the $platform wheel"
    _PYTHON_HOST_PLATFORM=$platform "$tools/python" "$windows_scripts/build_wheel.py" "$work/dist" \
        build-dir="$work/build-$platform" cmake.python-hints=false \
        cmake.define.CMAKE_TOOLCHAIN_FILE="$repo_root/cmake/$toolchain" \
        cmake.define.CMAKE_EXPORT_COMPILE_COMMANDS=ON \
        cmake.define.Python_EXECUTABLE="$build_python/python.exe" \
        cmake.define.Python_INCLUDE_DIR="$python/Include" \
        cmake.define.Python_LIBRARY="$python/libs/python311.lib" \
        cmake.define.MOSSGROVE_WERROR=ON "${defines[@]}" > "$work/build-$platform.log"
}

start_wine
build_wheel win-amd64 mingw-w64-x86_64.cmake "$build_python"
# The 64-bit interpreter answers FindPython's questions for the 32-bit build.
build_wheel win32 mingw-w64-i686.cmake "$x86_python" MOSSGROVE_PYTHON_SOABI=cp311-win32
ls "$work"/dist/mossgrove-*-cp311-cp311-win_amd64.whl "$work"/dist/mossgrove-*-cp311-cp311-win32.whl

# The test-hooks module, built for 64-bit Windows (the tests load it); for
# 32-bit Windows only configured, for its compile database.
step "building the test-hooks module"
for platform in win-amd64 win32; do
    toolchain=mingw-w64-x86_64.cmake python=$build_python soabi=
    if [ "$platform" = win32 ]; then
        toolchain=mingw-w64-i686.cmake python=$x86_python soabi=cp311-win32
    fi
    "$tools/cmake" -S . -B "$work/hooks-$platform" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_MAKE_PROGRAM="$tools/ninja" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
        -DCMAKE_TOOLCHAIN_FILE="$repo_root/cmake/$toolchain" \
        -DPython_EXECUTABLE="$build_python/python.exe" -DPython_INCLUDE_DIR="$python/Include" \
        -DPython_LIBRARY="$python/libs/python311.lib" -DMOSSGROVE_PYTHON_SOABI=$soabi \
        -DMOSSGROVE_TEST_HOOKS=ON -DMOSSGROVE_WERROR=ON > "$work/hooks-$platform-configure.log"
done
"$tools/cmake" --build "$work/hooks-win-amd64" --target _pyxll_test_hooks \
    > "$work/hooks-win-amd64-build.log"
