#!/usr/bin/env bash
# Syntax-checks every C++ source of the module and of the test-hooks module in
# MSVC's dialect (clang-16 for x86_64-pc-windows-msvc and i686-pc-windows-msvc
# with Microsoft compatibility), warnings as errors, with the include folders
# and defines of the build's own compile databases and the options the MSVC
# build adds: what a Windows build with MSVC compiles, short of MSVC itself.
# It fails when a database lacks a source of the tree or a target, and first
# shows that it can fail (scripts/msvc_dialect/check.py says how).
#
#   bash scripts/check_msvc_dialect.sh COMPILE_COMMANDS_JSON...
set -euo pipefail
# shellcheck source=scripts/common.sh
. "$(dirname "$0")/common.sh"

apt_install libwine-dev
apt_install_from_suite bookworm clang-16 libc++-16-dev
python3 "$repo_root/scripts/msvc_dialect/check.py" "$@"
