# shellcheck shell=bash
# What the project's scripts share; each sources it after setting its own
# `set -euo pipefail`:
#
#   . "$(dirname "$0")/common.sh"
#
# step TEXT: says which step the script is on; if a command then fails, the
#   script stops (set -e) and says, on standard error, in which step it failed.
# worker_count: pytest workers for the cores this process may use (MOSSGROVE_JOBS overrides).
# apt_install PACKAGE...: installs the Debian packages that are missing.
# tools_constraints: the path of the file that pins every build and test tool.

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
script_name=$(basename "$0" .sh)

current_step="starting"
step() {
    current_step=$*
    echo "==> $script_name: $*"
}
# Runs where set -e stops the script, not in a condition or behind || (there
# the script handles the status itself); errtrace: in functions too, where
# set -e stops it as well.
set -o errtrace
trap 'echo "==> $script_name: FAILED (exit $?) in step: $current_step" >&2' ERR

worker_count() {
    if [ -n "${MOSSGROVE_JOBS:-}" ]; then
        echo "$MOSSGROVE_JOBS"
    else
        # The cores this process may use: pytest-xdist's -n auto, and Wine,
        # count every core of the machine whatever the affinity.
        nproc
    fi
}

apt_install() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2> /dev/null | grep -q 'install ok installed' \
            || missing+=("$package")
    done
    [ ${#missing[@]} -ne 0 ] || return 0
    step "installing ${missing[*]} with apt"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" > /dev/null
}

# shellcheck disable=SC2034 # read by the scripts that source this file
tools_constraints="$repo_root/constraints.txt"
