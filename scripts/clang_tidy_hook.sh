#!/usr/bin/env bash
# pre-commit's clang-tidy: the files given, over the compile database of the
# editable install (build/); without one, it says so in one line.
#
#   bash scripts/clang_tidy_hook.sh FILE...
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/compile_commands.json ]; then
    echo "clang-tidy needs build/compile_commands.json: make the editable install first (CONTRIBUTING's developer's environment)" >&2
    exit 1
fi
exec .venv-lint/bin/clang-tidy -p build --quiet "$@"
