#!/usr/bin/env bash
# Cross-builds the native host of tests/test_native_host.py (tests/native_host/host.c,
# which embeds the interpreter as the add-in host does inside Excel) for the
# Windows interpreter laid out in PYTHON_FOLDER (Include/ and its one import
# library libs/python3XX.lib), warnings as errors. -static puts MinGW's own
# runtime (winpthreads, libgcc) into the program: beside it, it needs only
# the interpreter's DLL, so it runs from the interpreter's folder.
#
#   bash scripts/windows/build_native_host.sh PYTHON_FOLDER OUTPUT
set -euo pipefail
# shellcheck source=scripts/common.sh
. "$(dirname "$0")/../common.sh"

python_folder=$1
output=$2
libraries=("$python_folder"/libs/python3*.lib)
if [ ${#libraries[@]} -ne 1 ] || [ ! -e "${libraries[0]}" ]; then
    echo "$python_folder/libs holds not one python3XX.lib: ${libraries[*]}" >&2
    exit 1
fi
step "building the native host for Windows"
mkdir -p "$(dirname "$output")"
x86_64-w64-mingw32-gcc -DMS_WIN64 -pthread -Wall -Wextra -Werror \
    -I "$python_folder/Include" "$repo_root/tests/native_host/host.c" \
    -o "$output" "${libraries[0]}" -static
