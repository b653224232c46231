#!/usr/bin/env bash
# Syntax-checks every C++ source of the module and of the test-hooks module in
# MSVC's dialect (clang-16 for x86_64-pc-windows-msvc with Microsoft
# compatibility), warnings as errors, against the Windows interpreter's
# headers: what a Windows build with MSVC compiles, short of MSVC itself.
# The standard library is libc++ over Wine's copy of the Microsoft C runtime's
# headers. The check first shows that it can fail: a file that is only wrong
# for 64-bit Windows (long is 4 bytes there) and a file with an unused
# variable must both be rejected.
#
#   bash scripts/check_msvc_dialect.sh PYTHON_INCLUDE_DIR
set -euo pipefail
cd "$(dirname "$0")/.."

python_include=$1
wine_include=/usr/include/wine/wine
flags=(
    --target=x86_64-pc-windows-msvc -fms-compatibility -fms-extensions
    -std=c++17 -Wall -Wextra -Werror -fno-exceptions -fno-rtti -fsyntax-only
    -nostdinc -isystem /usr/lib/llvm-16/include/c++/v1
    -isystem "$(clang-16 -print-resource-dir)/include"
    -isystem "$wine_include/msvcrt" -isystem "$wine_include/windows"
    -isystem "$python_include" -include scripts/msvc_dialect/ucrt_math.h -Isrc
)

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf '#include "module/python.hpp"\nstatic_assert(sizeof(long) == sizeof(Py_ssize_t), "LP64");\n' \
    > "$probe/lp64.cpp"
printf '#include "module/python.hpp"\nint unused_local() { int unused = 0; return 0; }\n' \
    > "$probe/warning.cpp"
# Each probe must be rejected, and for its own reason.
for probe_case in "lp64.cpp:static assertion failed" "warning.cpp:-Werror,-Wunused-variable"; do
    bad=$probe/${probe_case%%:*}
    if clang-16 "${flags[@]}" "$bad" 2> "$probe/out" || ! grep -q -- "${probe_case#*:}" "$probe/out"; then
        echo "MSVC-dialect check: $(basename "$bad") was not rejected with '${probe_case#*:}':" >&2
        cat "$probe/out" >&2
        exit 1
    fi
done

sources=(src/*.cpp src/*/*.cpp tests/native/*.cpp)
for source in "${sources[@]}"; do
    clang-16 "${flags[@]}" "$source"
done
echo "MSVC-dialect check: ${#sources[@]} sources, 0 diagnostics (the two bad probes were rejected)"
