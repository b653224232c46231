# shellcheck shell=bash disable=SC2034 # its variables are for the scripts that source it
# What the Windows stage's scripts share; each sources it after its own
# `set -euo pipefail`. Downloads and the prepared interpreters are kept in
# MOSSGROVE_WINDOWS_CACHE (default ~/.cache/mossgrove-windows); everything a
# run makes goes to MOSSGROVE_WINDOWS_BUILD (default build-windows/).
# shellcheck source=scripts/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
cd "$repo_root" || exit
windows_scripts=$repo_root/scripts/windows

cache=${MOSSGROVE_WINDOWS_CACHE:-$HOME/.cache/mossgrove-windows}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
work=${MOSSGROVE_WINDOWS_BUILD:-$repo_root/build-windows}
export MOSSGROVE_APT_DIR=$cache/apt

# The interpreters, each laid out as an installed one: python311/ (3.11.6,
# which builds and tests), python311-x86/ (headers and an x86 import library
# only: no 32-bit interpreter is had here), python3119/ (3.11.9, tests).
build_python=$cache/python311
x86_python=$cache/python311-x86
embed_python=$cache/python3119

export WINEPREFIX=$cache/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# pinned_sha256 NAME: the SHA-256 that downloads.sha256 gives the file NAME.
pinned_sha256() {
    local hash
    hash=$(awk -v name="$1" '$2 == name { print $1 }' "$windows_scripts/downloads.sha256")
    [ -n "$hash" ] || { echo "downloads.sha256 pins no file named $1" >&2; return 1; }
    echo "$hash"
}

# check_download FILE: fails, naming the file and both hashes, unless its
# bytes are the ones downloads.sha256 pins.
check_download() {
    check_sha256 "$1" "$(pinned_sha256 "$(basename "$1")")"
}

# pip_download REQUIREMENT FILE FOLDER: fetches FILE (REQUIREMENT's file)
# into FOLDER with pip, which checks the pinned hash before it opens it.
pip_download() {
    local requirement=$1 file=$2 folder=$3 pins
    [ -e "$folder/$file" ] && check_download "$folder/$file" && return
    pins=$(mktemp)
    echo "$requirement --hash=sha256:$(pinned_sha256 "$file")" > "$pins"
    python3.11 -m pip download --quiet --no-deps --require-hashes -r "$pins" -d "$folder"
    rm -f "$pins"
    check_download "$folder/$file"
}

# windows_program PROGRAM ARGUMENT...: runs a Wine program (wine, wineboot,
# winepath) without address-space randomization, as every process it starts
# then runs. Debian's Wine has no preloader to reserve Windows' fixed
# addresses before anything else is mapped: its loader sits at 0x7d000000,
# and the kernel puts the loader's heap anywhere in the gigabyte above it. On
# some one start in 15,000 the heap covers the page of the shared user data
# (0x7ffe0000), and the new process ends before it runs anything ("failed to
# map the shared user data: c0000018", which WINEDEBUG=-all hides), so that
# CreateProcess fails with [WinError 1359]. Without randomization the heap
# starts right after the loader, some 50 MB below that page.
windows_program() {
    setarch -R "$@"
}

# windows_python PYTHON_FOLDER ARGUMENT...: runs PYTHON_FOLDER/python.exe
# under Wine. A Windows program under Wine whose standard streams are a
# terminal, a regular file or /dev/null fails with [WinError 6]: its input
# and output go through pipes. Prints everything on stdout; returns the
# program's status.
windows_python() {
    local folder=$1 status
    shift
    set +o pipefail
    true | windows_program wine "$folder/python.exe" "$@" 2>&1 | cat
    status=${PIPESTATUS[1]}
    set -o pipefail
    return "$status"
}

# start_wine: one Wine server for the calling script, ended with it; the
# first run makes the Wine prefix.
start_wine() {
    mkdir -p "$WINEPREFIX"
    wineserver -p
    windows_program wineboot --init > /dev/null 2>&1
    # || true: a server that has already ended leaves nothing to stop, and
    # the stage's verdict is the status it exits with, not this one's.
    trap 'wineserver -k || true' EXIT
}
