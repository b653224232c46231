#!/usr/bin/env bash
# Benchmarks mossgrove.pyxll against its plain-Python twin and the C floor
# (see benchmarks/bench.py) and prints the table of medians and ratios.
#
# Builds everything into benchmarks/build/ (git-ignored): its own virtual
# environment, the package from this checkout (rebuilt incrementally at every
# run, so C++ changes are measured), the floor modules and the twin package.
# Arguments go to bench.py (e.g. --no-callgrind, --rounds 21, --import-runs 51).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="$here/build"
venv="$build/venv"
python="$venv/bin/python"

# shellcheck source=scripts/common.sh
. "$root/scripts/common.sh"

# Its own environment, with pip and cmake at their pinned versions, made once.
if [ ! -x "$venv/bin/cmake" ]; then
    tools_venv "$venv" cmake
fi

# The package, built as a release would be.
step "building the package into $venv"
"$python" -m pip install --quiet --force-reinstall --no-deps \
    --build-constraint "$tools_constraints" -Cbuild-dir="$build/module" "$root"
site="$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
package="$site/mossgrove"

# The floor modules: pyxll_floor and the empty extension module of the import floor.
step "building the C floor"
"$venv/bin/cmake" -S "$here/floor" -B "$build/floor" -DPython_EXECUTABLE="$python" >/dev/null
"$venv/bin/cmake" --build "$build/floor" >/dev/null
cp "$build"/floor/pyxll_floor.*.so "$site/"

# The twin: the installed package's files as hard links (so its folder looks
# like the package's and ribbon/ribbon.xml is the very same file), the
# extension module replaced by the twin of reference/pyxll_twin.py, compiled to bytecode.
twin="$site/mossgrove_twin"
rm -rf "$twin"
cp -al "$package" "$twin"
rm -f "$twin"/pyxll.*.so "$twin"/pyxll.pyi
cp "$here/../reference/pyxll_twin.py" "$twin/pyxll.py"
"$python" -m compileall -q "$twin"

# The import floor: the same folder with the empty extension module pyxll.
import_floor="$site/mossgrove_floor"
rm -rf "$import_floor"
cp -al "$package" "$import_floor"
rm -f "$import_floor"/pyxll.*.so "$import_floor"/pyxll.pyi
cp "$build"/floor/import_floor/pyxll.*.so "$import_floor/"

exec "$python" "$here/bench.py" "$@"
