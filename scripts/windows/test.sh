#!/usr/bin/env bash
# Tests the 64-bit wheels under Wine, for each CPython version of the stage
# (stage.sh's windows_version): where the version has an interpreter with
# pip (3.11.6), installs its wheel with the test tools (hashed,
# test-tools.txt) into a copy of it and runs the start-up check and the test
# suite there; then, in a copy of the version's unmodified embeddable
# interpreter (3.11.9, 3.12.9, 3.13.2), the start-up check and the tests of the
# import, the function objects, modules(), ribbon() and the ABI. No 32-bit CPython is
# had here: the 32-bit wheels are built and checked, not run.
#
#   bash scripts/windows/test.sh [pytest arguments]
set -euo pipefail
# shellcheck source=scripts/windows/stage.sh
. "$(dirname "$0")/stage.sh"

start_wine
# Wine gives Windows programs the prefix's own temporary folder. A loaded
# .pyd cannot be deleted on Windows, so the copies that the tests' children
# load stay there: emptied before each run.
empty_temp() { rm -rf "$WINEPREFIX"/drive_c/users/*/Temp/*; }
constraints=$(windows_program winepath -w "$tools_constraints")

# 3.11.6's pip, the one pip here that runs under Wine, installs for every
# version into its embeddable interpreter (--python-version, --platform: the
# wheels it takes are the version's).
pip_python=$cache/python311

# test_tools VERSION: sets the array `tools` to pip's -r arguments for the
# version's test tools: test-tools.txt's and the version's own wheels.
test_tools() {
    tools=(-r "$(windows_program winepath -w "$windows_scripts/test-tools.txt")"
        -r "$(windows_program winepath -w "$windows_scripts/test-tools-cp${1/./}.txt")")
}

# install_into VERSION SITE_FOLDER WHEEL: the version's test tools and the
# wheel, with 3.11.6's pip, into SITE_FOLDER (pip --target).
install_into() {
    local version=$1 site tools
    site=$(windows_program winepath -w "$2")
    test_tools "$version"
    windows_python "$pip_python" -m pip install --quiet --no-warn-script-location \
        --require-hashes --target "$site" --python-version "$version" --only-binary :all: \
        --platform win_amd64 -c "$constraints" "${tools[@]}"
    windows_python "$pip_python" -m pip install --quiet --no-index --no-deps --target "$site" \
        --python-version "$version" --only-binary :all: --platform win_amd64 "$3"
}

# suite VERSION: the start-up check and the test suite in a copy of the
# version's interpreter with pip, which installs there itself.
suite() {
    local version=$1 python hooks tools
    windows_version "$version"
    hooks=$(windows_program winepath -w "$work/hooks-cp$tag-win-amd64")
    python=$work/suite-$suite_release
    step "installing the wheel and the test tools into CPython $suite_release"
    rm -rf "$python"
    cp -a "$suite_python" "$python"
    test_tools "$version"
    windows_python "$python" -m pip install --quiet --no-warn-script-location --require-hashes \
        -c "$constraints" "${tools[@]}"
    windows_python "$python" -m pip install --quiet --no-index --no-deps "$wheel"
    # The native host goes into the interpreter's folder, where it finds the
    # DLL and the path configuration; tests/test_native_host.py runs it
    # from there.
    bash "$windows_scripts/build_native_host.sh" "$suite_python" "$python/native_host.exe"
    MOSSGROVE_NATIVE_HOST=$(windows_program winepath -w "$python/native_host.exe")

    step "the start-up check in CPython $suite_release"
    windows_python "$python" -P -m mossgrove

    step "the test suite in CPython $suite_release"
    empty_temp
    MOSSGROVE_NATIVE_HOST=$MOSSGROVE_NATIVE_HOST MOSSGROVE_TEST_HOOKS_DIR=$hooks \
        windows_python "$python" -m pytest -p xdist -n "$(worker_count)" -rs --capture=sys \
        "${pytest_arguments[@]}"
}

# The embeddable interpreter has no pip, and its ._pth file alone makes
# sys.path: the wheel and the tools go into its Lib/site-packages, which the
# ._pth file is given, with the `import site` line it ships commented out
# for installed packages. site imports os at start-up, as in every other
# interpreter here; the tests take os from sys.modules.
embeddable() {
    local version=$1 embed pth hooks
    windows_version "$version"
    hooks=$(windows_program winepath -w "$work/hooks-cp$tag-win-amd64")
    embed=$work/embed-$embed_release
    pth=$embed/python$tag._pth
    step "installing the wheel and the test tools into the unmodified CPython $embed_release"
    rm -rf "$embed"
    cp -a "$embed_python" "$embed"
    sed -i 's/^#import site/import site/' "$pth"
    printf 'Lib\\site-packages\r\n' >> "$pth"
    if ! grep -q '^import site' "$pth"; then
        echo "$embed_release's $(basename "$pth") has no '#import site' line to enable:" >&2
        cat "$pth" >&2
        exit 1
    fi
    # From 3.12 platform asks WMI (_wmi) for the Windows version, and
    # Wine 8.0's WMI aborts the process there (propsys.dll's VariantToString
    # is not implemented); pytest-xdist's workers ask at start-up. Without
    # _wmi, platform reads the version from the system as 3.11's does.
    rm -f "$embed/_wmi.pyd"
    install_into "$version" "$embed/Lib/site-packages" "$wheel"

    step "the start-up check in CPython $embed_release"
    windows_python "$embed" -W error -P -m mossgrove

    step "the tests of the import, the function objects, modules(), ribbon() and the ABI in CPython $embed_release"
    empty_temp
    MOSSGROVE_TEST_HOOKS_DIR=$hooks windows_python "$embed" -m pytest -p xdist \
        -n "$(worker_count)" -rs --capture=sys tests/test_import.py \
        tests/test_function_objects.py tests/test_modules.py tests/test_ribbon.py tests/test_abi.py
}

pytest_arguments=("$@")
buildable_versions
for version in "${buildable[@]}"; do
    windows_version "$version"
    wheel=$(windows_program winepath -w "$(echo "$work"/dist/mossgrove-*-"cp$tag-cp$tag"-win_amd64.whl)")
    if [ -n "$suite_python" ]; then
        suite "$version"
    fi
    embeddable "$version"
done
