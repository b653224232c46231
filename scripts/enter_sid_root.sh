#!/usr/bin/env bash
# Runs COMMAND chrooted into the Debian sid root ROOT (made by
# scripts/common.sh's prepare_sid_root), in the folder it is called from,
# which must be in this checkout or in /tmp, and exits with COMMAND's status.
#
#   bash scripts/enter_sid_root.sh ROOT COMMAND...
#
# It runs itself again in a mount namespace of its own (unshare, private
# propagation) and mounts only there: when the last process in it ends, the
# namespace ends and its mounts with it, so that the machine keeps none. In
# the root it mounts /proc, the machine's /dev and /tmp (and TMPDIR), this checkout and
# its git folders at their own paths (the suite's subprocesses, and paths
# written into its environments, are then the same inside and out), and,
# read-only, what this machine's pip needs to reach its package index
# (scripts/pip_settings_paths.py: pip's configuration files, the local files
# and folders that they and the PIP_* and TLS variables name, /etc/resolv.conf,
# /etc/hosts). The environment passes through, with the root's own PATH and
# MOSSGROVE_TOOLS_PYTHON=python3, the root's, for the scripts' own tools.
# Its steps go to standard error: a command's output stays its own.
set -euo pipefail
# shellcheck source=scripts/common.sh
. "$(dirname "$0")/common.sh"

root=$(cd "$1" && pwd -P)
shift
here=$PWD

# unshare runs the script again in the same process: the caller is the
# parent both times, and only the second time is its namespace another.
if [ "$(readlink /proc/self/ns/mnt)" = "$(readlink "/proc/$PPID/ns/mnt")" ]; then
    if [ -n "${MOSSGROVE_SID_NAMESPACE:-}" ]; then
        echo "enter_sid_root: unshare gave no mount namespace of its own: nothing mounted" >&2
        exit 1
    fi
    step "entering a mount namespace of its own" >&2
    MOSSGROVE_SID_NAMESPACE=1 exec unshare --mount --propagation private -- bash "$0" "$root" "$@"
fi

# bind PATH MODE: mounts the machine's PATH at the same path in the root,
# read-only unless MODE is rw. A link in the root's tree would take the
# mount out of the root: the target must resolve inside it.
bind() {
    local path=$1 mode=$2 target=$root$1 resolved
    [ ! -L "$target" ] || rm -f "$target"
    resolved=$(realpath -m "$target")
    case "$resolved" in
        "$root"/*) ;;
        *)
            echo "enter_sid_root: $target leads out of the root, to $resolved: not mounted" >&2
            return 1
            ;;
    esac
    if [ -d "$path" ]; then
        mkdir -p "$target"
    else
        mkdir -p "$(dirname "$target")"
        [ -e "$target" ] || touch "$target"
    fi
    mount --bind "$path" "$target"
    [ "$mode" = rw ] || mount -o remount,bind,ro "$target"
}

step "mounting /proc, /dev, /tmp and $repo_root in $root" >&2
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
bind /tmp rw
if [ -n "${TMPDIR:-}" ] && [ "$TMPDIR" != /tmp ]; then
    bind "$TMPDIR" rw
fi
bind "$repo_root" rw
# A work tree's git folders may lie outside it (git worktree).
if command -v git > /dev/null && git -C "$repo_root" rev-parse --git-dir > /dev/null 2>&1; then
    for git_folder in "$(git -C "$repo_root" rev-parse --absolute-git-dir)" \
        "$(cd "$repo_root" && cd "$(git rev-parse --git-common-dir)" && pwd)"; do
        case "$git_folder" in
            "$repo_root"/*) ;;
            *) bind "$git_folder" rw ;;
        esac
    done
fi
step "mounting this machine's pip settings in $root, read-only" >&2
# Read in two steps, so that a failing listing stops the script (set -e does
# not see a process substitution's status).
settings_listed=$("$tools_python" "$repo_root/scripts/pip_settings_paths.py")
mapfile -t settings <<< "$settings_listed"
for path in "${settings[@]}"; do
    [ -z "$path" ] || bind "$path" ro
done

step "running in $root: $*" >&2
# shellcheck disable=SC2016 # expanded by the root's shell
exec chroot "$root" /usr/bin/env -u MOSSGROVE_SID_NAMESPACE \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin MOSSGROVE_TOOLS_PYTHON=python3 \
    /bin/bash -c 'cd "$1" 2> /dev/null || { echo "enter_sid_root: $1 is not in the root (this checkout and /tmp are)" >&2; exit 1; }
shift
exec "$@"' enter_sid_root "$here" "$@"
