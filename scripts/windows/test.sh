#!/usr/bin/env bash
# Tests the 64-bit wheel under Wine: installs it with the test tools (hashed,
# test-tools.txt) into a copy of the Windows CPython 3.11.6 and runs the
# start-up check and the test suite there; then the start-up check and the
# tests of the import, the function objects, modules() and ribbon() in a copy
# of the unmodified embeddable CPython 3.11.9. No 32-bit CPython is had here:
# the 32-bit wheel is built and checked, not run.
#
#   bash scripts/windows/test.sh [pytest arguments]
set -euo pipefail
# shellcheck source=scripts/windows/stage.sh
. "$(dirname "$0")/stage.sh"

wheel=$(ls "$work"/dist/mossgrove-*-cp311-cp311-win_amd64.whl)
start_wine
# Wine gives Windows programs the prefix's own temporary folder. A loaded
# .pyd cannot be deleted on Windows, so the copies that the tests' children
# load stay there: emptied before each run.
empty_temp() { rm -rf "$WINEPREFIX"/drive_c/users/*/Temp/*; }
hooks=$(windows_program winepath -w "$work/hooks-win-amd64")
constraints=$(windows_program winepath -w "$tools_constraints")
test_tools=$(windows_program winepath -w "$windows_scripts/test-tools.txt")

step "installing the wheel and the test tools into CPython 3.11.6"
python=$work/python311
rm -rf "$python"
cp -a "$build_python" "$python"
windows_python "$python" -m pip install --quiet --no-warn-script-location --require-hashes \
    -c "$constraints" -r "$test_tools"
windows_python "$python" -m pip install --quiet --no-index --no-deps "$wheel"
# The native host goes into the interpreter's folder, where it finds the DLL
# and the path configuration; tests/test_native_host.py runs it from there.
bash "$windows_scripts/build_native_host.sh" "$build_python" "$python/native_host.exe"
MOSSGROVE_NATIVE_HOST=$(windows_program winepath -w "$python/native_host.exe")
export MOSSGROVE_NATIVE_HOST

step "the start-up check in CPython 3.11.6"
windows_python "$python" -P -m mossgrove

step "the test suite in CPython 3.11.6"
empty_temp
MOSSGROVE_TEST_HOOKS_DIR=$hooks windows_python "$python" -m pytest -p xdist -n "$(worker_count)" \
    -rs --capture=sys "$@"

# The embeddable interpreter has no pip, and its ._pth file alone makes
# sys.path: 3.11.6's pip installs into its Lib/site-packages, which the
# ._pth file is given, with the `import site` line it ships commented out
# for installed packages. site imports os at start-up, as in every other
# interpreter here; the tests take os from sys.modules.
step "installing the wheel and the test tools into the unmodified CPython 3.11.9"
embed=$work/python3119
rm -rf "$embed"
cp -a "$embed_python" "$embed"
sed -i 's/^#import site/import site/' "$embed/python311._pth"
printf 'Lib\\site-packages\r\n' >> "$embed/python311._pth"
if ! grep -q '^import site' "$embed/python311._pth"; then
    echo "3.11.9's python311._pth has no '#import site' line to enable:" >&2
    cat "$embed/python311._pth" >&2
    exit 1
fi
site=$(windows_program winepath -w "$embed/Lib/site-packages")
windows_python "$python" -m pip install --quiet --no-warn-script-location --require-hashes \
    --target "$site" -c "$constraints" -r "$test_tools"
windows_python "$python" -m pip install --quiet --no-index --no-deps --target "$site" "$wheel"

step "the start-up check in CPython 3.11.9"
windows_python "$embed" -W error -P -m mossgrove

step "the tests of the import, the function objects, modules() and ribbon() in CPython 3.11.9"
empty_temp
MOSSGROVE_TEST_HOOKS_DIR=$hooks windows_python "$embed" -m pytest -p xdist -n "$(worker_count)" \
    -rs --capture=sys tests/test_import.py tests/test_function_objects.py tests/test_modules.py \
    tests/test_ribbon.py
