#!/usr/bin/env bash
# Builds mossgrove into a fresh virtual environment of its own per CPython
# version (warnings as errors; the developer's .venv is left alone), installs
# the test tools at their pinned versions and runs the whole test suite
# against the installed package, printing the reason of every skip.
#
#   bash scripts/run_tests.sh [--python MINOR]... [pytest arguments]
#
# Without --python it runs the suite under every supported version (3.11 to
# 3.15), one after the other, each in its environment (.venv-test for 3.11,
# .venv-test-3.12 ... .venv-test-3.15; MOSSGROVE_TEST_VENV replaces the
# .venv-test part), and ends with a summary line per version. Every version
# runs even when one fails, so that one command shows the failures of all;
# the script then fails naming them. The interpreters are all found first
# (scripts/common.sh's find_python, MOSSGROVE_PYTHON_3_12=... to name one):
# a missing one stops the script before any suite runs. A version whose
# interpreter is the Debian sid root's (3.14, 3.15 on Debian 12 and 13) has
# its whole run, environment, build and suite, inside that root, with this
# checkout at its own path. --python MINOR runs that version alone (given
# twice or more, those versions).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

take_python_options "$@"
set -- "${other_arguments[@]}"
find_pythons

if [ ${#versions[@]} -eq 1 ]; then
    version=${versions[0]}
    if [ -n "${python_roots[$version]}" ]; then
        step "running the CPython $version run inside the Debian sid root ${python_roots[$version]}"
        run_in_sid_root env "MOSSGROVE_PYTHON_${version//./_}=${pythons[$version]}" \
            bash scripts/run_tests.sh --python "$version" "$@"
        exit 0
    fi
    venv=$(test_venv_of "$version")
    step "making $venv with CPython $version"
    bash scripts/make_test_venv.sh "${pythons[$version]}" "$venv"
    # pytest from the venv's bin directory: the repository root stays off
    # sys.path, so the folder mossgrove/ here cannot shadow the installed
    # package. Every test that changes process-wide state runs in a child
    # interpreter, so the tests run in parallel workers.
    jobs=$(worker_count)
    step "running the test suite under CPython $version: pytest -n $jobs -rs $*"
    "$venv/bin/pytest" -n "$jobs" -rs "$@"
    exit 0
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
summary=()
failed=()
for version in "${versions[@]}"; do
    echo
    log=$logs/$version.log
    # The version's own run, with the interpreter found above (the sid
    # root's is found there again: its path is the root's); pipefail gives
    # its status, not tee's.
    if [ -n "${python_roots[$version]}" ]; then
        echo "======== the suite under CPython $version (${pythons[$version]} in the Debian sid root)"
        named=()
    else
        echo "======== the suite under CPython $version (${pythons[$version]})"
        named=("MOSSGROVE_PYTHON_${version//./_}=${pythons[$version]}")
    fi
    if env "${named[@]}" bash scripts/run_tests.sh --python "$version" "$@" 2>&1 \
        | tee "$log"; then
        status=0
    else
        status=$?
    fi
    # pytest's closing line (fenced by = signs, bare under -q), or the step
    # the run failed in before it.
    result=$(sed -n -E -e 's/^=+ (.* in [0-9.]+s.*) =+$/\1/p' \
        -e 's/^((no tests ran|[0-9]+ [a-z]+).* in [0-9.]+s.*)$/\1/p' "$log" | tail -n 1)
    if [ -z "$result" ]; then
        # The first failure named is the innermost script's.
        result=$(sed -n -E '/^==> [a-z_]+: FAILED \(exit [0-9]+\) in step: /{s/^==> //p;q}' "$log")
        result="no suite run: ${result:-no failed step named}"
    fi
    if [ "$status" -eq 0 ]; then
        summary+=("CPython $version: passed: $result")
    else
        summary+=("CPython $version: FAILED (exit $status): $result")
        failed+=("$version")
    fi
done
echo
echo "======== the suite under each version"
printf '  %s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
    echo "==> run_tests: FAILED under CPython ${failed[*]}" >&2
    exit 1
fi
