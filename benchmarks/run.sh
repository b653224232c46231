#!/usr/bin/env bash
# Benchmarks mossgrove.pyxll against its plain-Python twin and the C floor
# (see benchmarks/bench.py) under each CPython version  and prints, per
# version, bench.py's tables of medians and ratios, then one table of the
# callgrind instructions per call of modules() and ribbon() for every version.
#
#   bash benchmarks/run.sh [--python MINOR]... [bench.py arguments]
#
# Without --python: 3.11 to 3.15 (scripts/common.sh's find_python finds
# them; 3.14 and 3.15 of the Debian sid root are built and measured inside
# it). Builds everything into benchmarks/build/MINOR/ (git-ignored): its own
# virtual environment, the package from this checkout (rebuilt incrementally
# at every run, so C++ changes are measured), the floor modules and the twin
# package. Arguments go to bench.py (e.g. --no-callgrind, --rounds 21,
# --import-runs 51); a run stops at the first version whose benchmark fails.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"

# shellcheck source=scripts/common.sh
. "$root/scripts/common.sh"

take_python_options "$@"
set -- "${other_arguments[@]}"
find_pythons

# prepare MINOR: builds the package, the floor and the twin for that version
# into benchmarks/build/MINOR/ and sets `python` to its environment's interpreter.
prepare() {
    local version=$1 build venv site package twin import_floor
    build="$here/build/$version"
    venv="$build/venv"
    python="$venv/bin/python"
    # Its own environment, with pip and cmake at their pinned versions, made once.
    if [ ! -x "$venv/bin/cmake" ]; then
        make_venv "${pythons[$version]}" "$venv"
        step "installing cmake into $venv at its pinned version"
        "$python" -m pip --disable-pip-version-check install --quiet \
            --constraint "$tools_constraints" cmake
    fi

    # The package, built as a release would be.
    step "building the package into $venv"
    "$python" -m pip install --quiet --force-reinstall --no-deps \
        --build-constraint "$tools_constraints" -Cbuild-dir="$build/module" "$root"
    site="$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
    package="$site/mossgrove"

    # The floor modules: pyxll_floor and the empty extension module of the import floor.
    step "building the C floor for CPython $version"
    "$venv/bin/cmake" -S "$here/floor" -B "$build/floor" -DPython_EXECUTABLE="$python" > /dev/null
    "$venv/bin/cmake" --build "$build/floor" > /dev/null
    cp "$build"/floor/pyxll_floor.*.so "$site/"

    # The twin: the installed package's files as hard links (so its folder
    # looks like the package's and ribbon/ribbon.xml is the very same file),
    # the extension module replaced by the twin of reference/pyxll_twin.py,
    # compiled to bytecode.
    twin="$site/mossgrove_twin"
    rm -rf "$twin"
    cp -al "$package" "$twin"
    rm -f "$twin"/pyxll.*.so "$twin"/pyxll.pyi
    cp "$root/reference/pyxll_twin.py" "$twin/pyxll.py"
    "$python" -m compileall -q "$twin"

    # The import floor: the same folder with the empty extension module pyxll.
    import_floor="$site/mossgrove_floor"
    rm -rf "$import_floor"
    cp -al "$package" "$import_floor"
    rm -f "$import_floor"/pyxll.*.so "$import_floor"/pyxll.pyi
    cp "$build"/floor/import_floor/pyxll.*.so "$import_floor/"
}

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
for version in "${versions[@]}"; do
    if [ -n "${python_roots[$version]}" ]; then
        # Built and measured inside the Debian sid root, where the version
        # runs; the table below reads bench.py's tables from that run's output.
        step "the benchmark under CPython $version, inside the Debian sid root ${python_roots[$version]}"
        run_in_sid_root env "MOSSGROVE_PYTHON_${version//./_}=${pythons[$version]}" \
            bash "$here/run.sh" --python "$version" "$@" | tee "$logs/$version"
        continue
    fi
    prepare "$version"
    step "the benchmark under CPython $version"
    # Each version's callgrind parts in its own folder, unless the arguments name one.
    callgrind=(--callgrind-dir "$here/build/$version/callgrind")
    for argument in "$@"; do
        [[ $argument != --callgrind-dir* ]] || callgrind=()
    done
    "$python" "$here/bench.py" "${callgrind[@]}" "$@" | tee "$logs/$version"
done

# The instruction rows of bench.py's table, per version: the figures with
# the calling loop's turn, then the ratios with it and without it.
echo
echo "instructions per call under callgrind, per version (ratios with the loop's turn, then without)"
printf '  %-8s %-10s %15s %15s %15s %9s %9s %9s %9s\n' version function mossgrove.pyxll "plain Python" \
    "C floor" "/ plain" "/ floor" "/ plain-" "/ floor-"
for version in "${versions[@]}"; do
    number='([0-9.]+)'
    rows=$(sed -n -E "s/^  (modules|ribbon)\(\) +$number +$number +$number +$number +$number +$number +$number\$/\1() \2 \3 \4 \5 \6 \7 \8/p" \
        "$logs/$version")
    if [ -z "$rows" ]; then
        echo "  $version    (no instruction counts in this run)"
        continue
    fi
    while read -r function compiled plain floor to_plain to_floor to_plain_bare to_floor_bare; do
        printf '  %-8s %-10s %15s %15s %15s %9s %9s %9s %9s\n' "$version" "$function" "$compiled" \
            "$plain" "$floor" "$to_plain" "$to_floor" "$to_plain_bare" "$to_floor_bare"
    done <<< "$rows"
done
