#!/usr/bin/env bash
# Finds the interpreter of each supported CPython version (or of those
# named) as the test command and the wheel checks will, and prints each:
# where one comes from the Debian sid root (3.14 and 3.15 on Debian 12 and
# 13), the root is made here first if it is not there for its packages
# (scripts/common.sh's prepare_sid_root). CI runs it as a stage of its own,
# so that the root's making is seen and timed apart from the suites.
#
#   bash scripts/prepare_pythons.sh [--python MINOR]...
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

take_python_options "$@"
if [ ${#other_arguments[@]} -ne 0 ]; then
    echo "usage: prepare_pythons.sh [--python MINOR]... (MINOR: ${supported_pythons[*]})" >&2
    exit 2
fi
find_pythons
step "every interpreter found: CPython ${versions[*]}"
