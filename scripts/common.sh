# shellcheck shell=bash
# What the project's scripts share; each sources it after setting its own
# `set -euo pipefail`:
#
#   . "$(dirname "$0")/common.sh"
#
# step TEXT: says which step the script is on; if a command then fails, the
#   script stops (set -e) and says, on standard error, in which step it failed.
# worker_count: pytest workers for the cores this process may use (MOSSGROVE_JOBS overrides).
# apt_install PACKAGE...: installs the Debian packages that are missing
#   (upgrading their installed siblings, never removing a package).
# tools_constraints: the path of the file that pins every build and test tool.
# make_venv PYTHON VENV: makes the virtual environment VENV afresh with PYTHON
#   and installs pip into it at its pinned version.
# tools_python: the interpreter that runs the scripts' own tools (pip's
#   download of the pinned pip, tools_venv): python3.11, or
#   MOSSGROVE_TOOLS_PYTHON (inside the sid root, which has no 3.11: its python3).
# tools_venv VENV PACKAGE...: make_venv with tools_python, then PACKAGE... at
#   their pinned versions.
# prepare_once FOLDER TEXT COMMAND...: makes FOLDER afresh with COMMAND, under
#   the step TEXT, unless a finished preparation is there.
# prepare_recorded FOLDER RECORD TEXT COMMAND...: the same, and made afresh
#   too when the finished one was made for another RECORD.
# suite_of_a_stage_build: pytest arguments that leave out the tests which build
#   the module afresh themselves (see below).
# find_python MINOR: sets found_python to a CPython of that minor version
#   (3.11 ... 3.15) with its headers, never one of another, and found_root to
#   the Debian sid root it runs in, or nothing for one of this machine's own
#   (see below).
# run_in_sid_root COMMAND...: runs COMMAND inside the sid root, with this
#   checkout at its own path, in a mount namespace of its own (see below).
# supported_pythons: the versions the package supports; supported_python
#   MINOR: whether it supports that one.
# take_python_options ARGUMENT...: reads the leading --python MINOR options
#   of a script's arguments; find_pythons finds their interpreters (see below).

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

# missing_packages PACKAGE...: sets the array `missing` to those of the
# packages that dpkg does not have installed.
missing_packages() {
    local package
    missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2> /dev/null | grep -q 'install ok installed' \
            || missing+=("$package")
    done
}

apt_install() {
    local missing request
    missing_packages "$@"
    [ ${#missing[@]} -ne 0 ] || return 0
    step "installing ${missing[*]} with apt"
    apt-get update -qq
    packages_with_siblings "" "${missing[@]}"
    apt_get_install "${request[@]}"
}

# packages_with_siblings SUFFIX PACKAGE...: sets the array `request` to the
# packages and to every installed package built from the same source
# package as one of them, each with SUFFIX (/SUITE, or nothing). Debian ties
# such siblings to one version (python3.11-dbg needs the python3.11 of its
# own version, which python3.11-venv and python3.11-dev also pin): asked for
# the new package alone, apt may remove the machine's older siblings instead
# of upgrading them.
packages_with_siblings() {
    local suffix=$1 package source sources=() installed status installed_source
    shift
    request=()
    for package in "$@"; do
        # awk reads to the end: leaving early would end apt-cache with SIGPIPE.
        source=$(apt-cache show --no-all-versions "$package$suffix" \
            | awk '/^Source:/ && !found { print $2; found = 1 }')
        sources+=("${source:-$package}")
        request+=("$package$suffix")
    done
    # shellcheck disable=SC2016 # dpkg-query's own field names
    installed=$(dpkg-query -W -f='${db:Status-Abbrev}|${source:Package}|${binary:Package}\n')
    while IFS='|' read -r status installed_source package; do
        [ "${status% }" = ii ] || continue
        for source in "${sources[@]}"; do
            if [ "$source" = "$installed_source" ]; then
                request+=("$package$suffix")
                break
            fi
        done
    done <<< "$installed"
}

# apt_get_install PACKAGE...: installs or upgrades the packages, and never
# removes one: where the request needs a removal, apt stops and says which.
apt_get_install() {
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-remove "$@" > /dev/null
}

# shellcheck disable=SC2034 # read by the scripts that source this file
tools_constraints="$repo_root/constraints.txt"
tools_python=${MOSSGROVE_TOOLS_PYTHON:-python3.11}

# The tests of the scripts and of packaging build and install the module from
# the source tree themselves, as a user would, so a stage that tests a build of
# its own (sanitizers, the debug interpreter) would not test its build there;
# the tests stage runs them.
# shellcheck disable=SC2034 # read by the scripts that source this file
suite_of_a_stage_build=(--ignore=tests/test_scripts.py --ignore=tests/test_packaging.py)

# Packages of another Debian suite (bookworm's python3.11 on a Debian 13
# machine, whose own suite has none) come through a private apt
# configuration under MOSSGROVE_APT_DIR (default ~/.cache/mossgrove-apt): the
# machine's sources and the suite's (from the archive that serves the
# machine's own suite), with their own state and cache folders, so that the
# machine's apt configuration stays as it is. Dependencies come from either
# suite: a package of another suite still runs on the machine's libraries.
#
# apt_install_from_suite SUITE PACKAGE...: installs the packages that are
#     missing, taken from SUITE.
# apt_source_from_suite SUITE PACKAGE FOLDER: downloads PACKAGE's source
#     package from SUITE into FOLDER (nothing unpacked, nothing built).
# machine_archive: sets `targets` to the index targets of the machine's apt
# sources ("URI SUITE TYPE" lines) and `archive` to the URI of the archive
# that serves the machine's own suite, which serves the other suites too.
machine_archive() {
    local codename
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    # shellcheck disable=SC2016 # apt's own field names
    targets=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(TARGET_OF)')
    archive=$(awk -v suite="$codename" '$2 == suite && $3 == "deb" { print $1; exit }' <<< "$targets")
    if [ -z "$archive" ]; then
        echo "apt: no archive of the machine's own suite $codename among its sources" >&2
        return 1
    fi
}

apt_private_config() {
    local suite=$1 dir=${MOSSGROVE_APT_DIR:-$HOME/.cache/mossgrove-apt}/$1
    local archive targets machine_list machine_parts type
    mkdir -p "$dir/etc/preferences.d" "$dir/state/lists/partial" "$dir/cache/archives/partial"
    machine_archive
    eval "$(apt-config shell machine_list Dir::Etc::sourcelist/f machine_parts Dir::Etc::sourceparts/d)"
    {
        [ ! -e "$machine_list" ] || cat "$machine_list"
        for type in deb deb-src; do
            awk -v suite="$suite" -v type="$type" '$2 == suite && $3 == type { found = 1 }
                END { exit !found }' <<< "$targets" \
                || echo "$type [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive $suite main"
        done
    } > "$dir/sources.list.new"
    # Dir::State::status is an absolute path of its own: dpkg's record of
    # what is installed stays the machine's.
    cat > "$dir/apt.conf" << CONF
Dir::Etc::sourcelist "$dir/sources.list";
Dir::Etc::sourceparts "$machine_parts";
Dir::Etc::preferencesparts "$dir/etc/preferences.d";
Dir::State "$dir/state";
Dir::Cache "$dir/cache";
// Files are fetched into folders of the caller's, which apt's own user may not reach.
APT::Sandbox::User "root";
CONF
    # The indexes are fetched again when the sources change, and daily.
    if ! cmp -s "$dir/sources.list.new" "$dir/sources.list" || [ ! -e "$dir/state/updated" ] \
        || [ -n "$(find "$dir/state/updated" -mmin +1440)" ]; then
        mv "$dir/sources.list.new" "$dir/sources.list"
        APT_CONFIG=$dir/apt.conf apt-get update -qq
        touch "$dir/state/updated"
    fi
    rm -f "$dir/sources.list.new"
    echo "$dir/apt.conf"
}

apt_install_from_suite() {
    local suite=$1 config missing request
    shift
    missing_packages "$@"
    [ ${#missing[@]} -ne 0 ] || return 0
    step "installing ${missing[*]} from $suite with apt"
    config=$(apt_private_config "$suite")
    APT_CONFIG=$config packages_with_siblings "/$suite" "${missing[@]}"
    APT_CONFIG=$config apt_get_install "${request[@]}"
}

apt_source_from_suite() {
    local suite=$1 package=$2 folder=$3 config
    config=$(apt_private_config "$suite")
    mkdir -p "$folder"
    (cd "$folder" && APT_CONFIG=$config apt-get source --download-only -qq "$package/$suite" > /dev/null)
}

# check_sha256 FILE SHA256: fails, naming the file and both hashes, unless
# FILE's bytes have that SHA-256.
check_sha256() {
    local actual
    actual=$(sha256sum "$1" | cut -d' ' -f1)
    if [ "$actual" != "$2" ]; then
        echo "$(basename "$1"): SHA-256 $actual, expected $2" >&2
        return 1
    fi
}

# Without ensurepip, which Debian ships apart, in python3.11-venv: on a
# Debian 13 machine bookworm's python3.11-venv cannot be installed beside the
# machine's own python3, and bookworm's debug interpreter has none. pip comes
# from its pinned wheel, run from the wheel itself. pip's own
# ResourceWarnings fill the output of a debug interpreter, which shows them by
# default; they say nothing about mossgrove.
make_venv() {
    local python=$1 venv=$2 wheels pip_wheel
    step "making the virtual environment $venv with $python"
    "$python" -m venv --clear --without-pip "$venv"
    step "installing pip at its pinned version"
    wheels=$(mktemp -d)
    "$tools_python" -m pip --disable-pip-version-check download --quiet --no-deps \
        --constraint "$tools_constraints" --dest "$wheels" pip
    pip_wheel=$(echo "$wheels"/pip-*.whl)
    PYTHONWARNINGS=ignore::ResourceWarning "$venv/bin/python" "$pip_wheel/pip" install --quiet \
        --no-index --disable-pip-version-check "$pip_wheel"
    rm -rf "$wheels"
}

tools_venv() {
    local venv=$1
    shift
    make_venv "$tools_python" "$venv"
    step "installing $* into $venv at their pinned versions"
    "$venv/bin/python" -m pip --disable-pip-version-check install --quiet \
        --constraint "$tools_constraints" "$@"
}

# The mark of a finished preparation, which holds its record, is written
# last: one that failed midway is made again from nothing.
prepare_once() {
    local folder=$1
    shift
    prepare_recorded "$folder" "" "$@"
}

prepare_recorded() {
    local folder=$1 record=$2 text=$3
    shift 3
    if [ -f "$folder/.prepared" ] && [ "$(cat "$folder/.prepared")" = "$record" ]; then
        return 0
    fi
    step "$text"
    rm -rf "$folder"
    mkdir -p "$folder"
    "$@"
    printf '%s' "$record" > "$folder/.prepared"
}

# The CPython versions the package supports, oldest first.
# shellcheck disable=SC2034 # read by the scripts that source this file
supported_pythons=(3.11 3.12 3.13 3.14 3.15)

# is_one_of WORD CHOICE...: whether WORD is one of the CHOICEs.
is_one_of() {
    local word=$1 choice
    shift
    for choice in "$@"; do
        [ "$choice" != "$word" ] || return 0
    done
    return 1
}

# supported_python MINOR: whether the package supports that version.
supported_python() {
    is_one_of "$1" "${supported_pythons[@]}"
}

# take_python_options ARGUMENT...: sets the array `versions` to the minors of
# the leading --python MINOR options (every supported version where none is
# given) and `other_arguments` to the arguments after them. A --python
# without a supported version stops the script with status 2.
# find_pythons: finds each of `versions`' interpreters with find_python, into
# the associative array `pythons` (minor to path): a script calls it before
# it runs anything, so that a missing interpreter stops it first.
# shellcheck disable=SC2034 # read by the scripts that source this file
take_python_options() {
    versions=()
    while [ $# -ne 0 ] && [ "$1" = --python ]; do
        if [ $# -lt 2 ] || ! supported_python "$2"; then
            echo "--python takes one of the supported versions: ${supported_pythons[*]}" >&2
            exit 2
        fi
        versions+=("$2")
        shift 2
    done
    [ ${#versions[@]} -ne 0 ] || versions=("${supported_pythons[@]}")
    other_arguments=("$@")
}

# The associative array `python_roots` (minor to the sid root, or nothing)
# says where each runs: a script runs its work for a version whose root is
# set inside that root (run_in_sid_root), with MOSSGROVE_PYTHON_<MINOR> set
# to the interpreter there.
# shellcheck disable=SC2034 # read by the scripts that source this file
find_pythons() {
    local version release
    step "finding CPython ${versions[*]}"
    declare -gA pythons=() python_roots=()
    for version in "${versions[@]}"; do
        find_python "$version"
        pythons[$version]=$found_python
        python_roots[$version]=$found_root
        if [ -n "$found_root" ]; then
            release=$(run_in_sid_root "$found_python" -c 'import platform; print(platform.python_version())')
            echo "CPython $version: $found_python ($release) in the Debian sid root $found_root"
        else
            release=$("$found_python" -c 'import platform; print(platform.python_version())')
            echo "CPython $version: $found_python ($release)"
        fi
    done
}

# test_venv_of MINOR: the tests' environment of that version (scripts/run_tests.sh):
# .venv-test for 3.11, .venv-test-3.12 and so on; MOSSGROVE_TEST_VENV replaces .venv-test.
test_venv_of() {
    local base=${MOSSGROVE_TEST_VENV:-.venv-test}
    if [ "$1" = "${supported_pythons[0]}" ]; then
        echo "$base"
    else
        echo "$base-$1"
    fi
}

# python_probe PROGRAM...: prints "IMPLEMENTATION MAJOR.MINOR HEADERS" of the
# interpreter that PROGRAM... runs (HEADERS: yes when its Python.h is there),
# or fails when it does not run (a pyenv shim of a version that is not active
# fails so).
python_probe() {
    "$@" -c 'import os.path, sys, sysconfig
headers = os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
print(sys.implementation.name, "%d.%d" % sys.version_info[:2], "yes" if headers else "no")' \
        2> /dev/null
}

# find_python MINOR: where each candidate is asked what it is, and taken only
# as a CPython MINOR with its headers (every build needs them), so that a
# pythonMINOR that is another interpreter is passed over, never used. In order:
# MOSSGROVE_PYTHON_<MINOR with _> (MOSSGROVE_PYTHON_3_12), which must be right
# when set; each pythonMINOR on PATH; pyenv's newest $PYENV_ROOT/versions/MINOR.N
# (~/.pyenv by default); the pythonMINOR, -dev and -venv packages of this
# machine's apt sources, installed, where they offer them (Debian 13 offers
# 3.13, Debian 12 neither 3.12 nor 3.13, no Debian suite 3.12); for the
# versions of sid_root_pythons (3.14, 3.15: neither Debian 12 nor 13 has
# them), the Debian sid root below, made here if it is not there. Else it
# fails in one line naming what is missing and how to provide it.
# shellcheck disable=SC2034 # found_python, found_root: read by the scripts that source this file
find_python() {
    local minor=$1 variable candidate probe passed_over="" root folder version
    local candidates=() versions=() programs
    found_python=""
    found_root=""
    variable=MOSSGROVE_PYTHON_${minor//./_}
    if [ -n "${!variable:-}" ]; then
        probe=$(python_probe "${!variable}") || probe="nothing that runs"
        if [ "$probe" != "cpython $minor yes" ]; then
            echo "$variable=${!variable} is not a CPython $minor with its headers: it is $probe" >&2
            return 1
        fi
        found_python=${!variable}
        return 0
    fi
    programs_on_path "python$minor"
    candidates=("${programs[@]}")
    root=${PYENV_ROOT:-$HOME/.pyenv}
    # pyenv's MINOR.N folders alone (not 3.13.0t, 3.12-dev), the newest first.
    for folder in "$root/versions/$minor".*; do
        version=${folder##*/}
        if [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
            versions+=("$version")
        fi
    done
    if [ ${#versions[@]} -ne 0 ]; then
        mapfile -t versions < <(printf '%s\n' "${versions[@]}" | sort -r -V)
        for version in "${versions[@]}"; do
            candidates+=("$root/versions/$version/bin/python$minor")
        done
    fi
    for candidate in "${candidates[@]}"; do
        [ -x "$candidate" ] || continue
        # A program that does not run (a shim of a version not selected) is no candidate.
        probe=$(python_probe "$candidate") || continue
        if [ "$probe" = "cpython $minor yes" ]; then
            found_python=$candidate
            return 0
        fi
        passed_over+="; passed over $candidate ($probe)"
    done
    if apt_offers "python$minor"; then
        apt_install "python$minor" "python$minor-dev" "python$minor-venv"
        # The installed interpreter is on PATH now (/usr/bin), maybe behind
        # one passed over above.
        programs_on_path "python$minor"
        for candidate in "${programs[@]}"; do
            if [ "$(python_probe "$candidate")" = "cpython $minor yes" ]; then
                found_python=$candidate
                return 0
            fi
        done
        passed_over+="; apt installed python$minor, and no CPython $minor came on PATH"
    fi
    if sid_root_serves "$minor"; then
        if [ "$(id -u)" -ne 0 ]; then
            passed_over+="; the Debian sid root that has python$minor needs root (debootstrap, chroot)"
        else
            prepare_sid_root
            if probe=$(python_probe run_in_sid_root "/usr/bin/python$minor") \
                && [ "$probe" = "cpython $minor yes" ]; then
                found_python=/usr/bin/python$minor
                found_root=$sid_root
                return 0
            fi
            passed_over+="; the Debian sid root $sid_root has no CPython $minor with its headers (${probe:-nothing that runs})"
        fi
    fi
    echo "no CPython $minor with its headers: none on PATH (python$minor), none in" \
        "$root/versions/$minor.*, none in this machine's apt sources$passed_over; name one" \
        "with $variable=/path/to/python$minor (pyenv install $minor makes one)" >&2
    return 1
}

# programs_on_path NAME: sets the array `programs` to every executable NAME
# on PATH, in PATH's order.
programs_on_path() {
    local folder folders
    programs=()
    IFS=: read -ra folders <<< "$PATH"
    for folder in "${folders[@]}"; do
        if [ -n "$folder" ] && [ -f "$folder/$1" ] && [ -x "$folder/$1" ]; then
            programs+=("$folder/$1")
        fi
    done
}

# apt_offers PACKAGE: whether this machine's apt sources have PACKAGE (their
# indexes fetched afresh); not on a machine without apt or where this is not root.
apt_offers() {
    local candidate
    if ! command -v apt-cache > /dev/null || [ "$(id -u)" -ne 0 ]; then
        return 1
    fi
    # Called in a condition, where set -e does not stop: each failure is handled here.
    if ! apt-get update -qq; then
        echo "apt-get update failed: this machine's apt sources were not asked for $1" >&2
        return 1
    fi
    # apt takes a name with a dot for a pattern too (python3.15 finds
    # postgresql-plpython3-15): the package's own block alone, headed by
    # its name. awk reads to the end: leaving early would end apt-cache
    # with SIGPIPE.
    candidate=$(apt-cache policy "$1" | awk -v name="$1:" '/^[^ ]/ { own = ($0 == name) }
        own && $1 == "Candidate:" { print $2 }') || return 1
    [ -n "$candidate" ] && [ "$candidate" != "(none)" ]
}

# CPython 3.14 and 3.15 on Debian 12 and 13, which have neither: Debian sid's
# python3.14 and python3.15, which need sid's C library, so they run in a
# sid root made with debootstrap (--variant=minbase, about 1 GB), kept in
# MOSSGROVE_SID_ROOT (default ~/.cache/mossgrove-sid) and made again only
# when its list of packages changes. The root holds the interpreters with
# their headers and venv module, the compiler and make (the suite builds its
# test-only module with CMake's default generator), git, valgrind (the
# benchmark's callgrind), and sid's python3 with pip for the scripts' own tools.
#
# sid_root_serves MINOR: whether the root is where that version comes from.
# prepare_sid_root: makes the root unless it is there for these packages.
# run_in_sid_root COMMAND...: scripts/enter_sid_root.sh, which runs COMMAND
#     chrooted into the root, in the same folder, in a mount namespace of its
#     own: the machine keeps none of its mounts. It holds $sid_root.lock
#     shared meanwhile, so that no other checkout's scripts remake the root
#     under it.
sid_root_pythons=(3.14 3.15)
sid_root=${MOSSGROVE_SID_ROOT:-$HOME/.cache/mossgrove-sid}
sid_root_packages=()
for sid_root_version in "${sid_root_pythons[@]}"; do
    sid_root_packages+=("python$sid_root_version" "python$sid_root_version-dev" "python$sid_root_version-venv")
done
unset sid_root_version
sid_root_packages+=(g++ make git valgrind ca-certificates python3-pip python3-venv)

sid_root_serves() {
    is_one_of "$1" "${sid_root_pythons[@]}"
}

prepare_sid_root() {
    # Another folder in its place is no root of these scripts: remaking it would remove it.
    if [ -e "$sid_root" ] && [ ! -e "$sid_root/.sid-root" ]; then
        echo "$sid_root is not a Debian sid root that these scripts made: remove it," \
            "or name another folder with MOSSGROVE_SID_ROOT" >&2
        return 1
    fi
    apt_install debootstrap debian-archive-keyring
    local record="sid ${sid_root_packages[*]}" lock
    if [ -f "$sid_root/.prepared" ] && [ "$(cat "$sid_root/.prepared")" = "$record" ]; then
        return 0
    fi
    # Another checkout's scripts may be running in the root: it is remade
    # only when none is (run_in_sid_root holds the lock shared).
    mkdir -p "$(dirname "$sid_root")"
    exec {lock}> "$sid_root.lock"
    if ! flock --exclusive --nonblock "$lock"; then
        step "waiting for the runs in the Debian sid root $sid_root to end"
        flock --exclusive "$lock"
    fi
    prepare_recorded "$sid_root" "$record" \
        "making the Debian sid root $sid_root with debootstrap (${sid_root_packages[*]})" \
        make_sid_root
    exec {lock}>&-
}

make_sid_root() {
    local targets archive include log
    touch "$sid_root/.sid-root"
    machine_archive
    include=$(IFS=,; echo "${sid_root_packages[*]}")
    log=$sid_root.log
    # The keyring named: without one, debootstrap would go on unverified.
    if ! debootstrap --variant=minbase --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
        --include="$include" sid "$sid_root" "$archive" > "$log" 2>&1; then
        tail -n 30 "$log" >&2
        echo "debootstrap failed; its whole log: $log" >&2
        return 1
    fi
    rm -f "$log"
}

run_in_sid_root() {
    mkdir -p "$(dirname "$sid_root")"
    flock --shared "$sid_root.lock" bash "$repo_root/scripts/enter_sid_root.sh" "$sid_root" "$@"
}
