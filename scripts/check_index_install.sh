#!/usr/bin/env bash
# A user's install from the package index, with dist/ as the index: in every
# interpreter this machine has, `pip install --no-index --find-links dist
# mossgrove` into a fresh environment, pip itself picking the file, then the
# start-up check, which must say "will start":
#
#   - each supported CPython version on Linux (scripts/common.sh's
#     supported_pythons, found by find_pythons; 3.14 and 3.15 inside the
#     Debian sid root), in a fresh virtual environment; pip must pick that
#     version's manylinux wheel;
#   - each Windows version of the Windows stage, in a copy of its unmodified
#     embeddable interpreter under Wine, with pip run inside it from pip's
#     pinned wheel; pip must pick that version's win_amd64 wheel (no 32-bit
#     interpreter is had here: the win32 wheels are not installed);
#   - the CPython just older than the oldest supported and just newer than the
#     newest, where this machine has one (on PATH or in pyenv's versions):
#     pip must refuse, naming Requires-Python, since neither a wheel nor the
#     sdist admits that Python. There pip is given dist/ as the index serves
#     it, a page of links that carry each file's Requires-Python
#     (data-requires-python): from a bare folder pip cannot know the sdist's
#     before it builds it, and would try to.
#
# pip reads none of this machine's configuration (its indexes, find-links,
# constraints): dist/ alone is the index.
#
# dist/ is scripts/build_wheels.sh's; the Windows stage's cache must be
# prepared (scripts/windows/prepare.sh).
#
#   bash scripts/check_index_install.sh
set -euo pipefail
# shellcheck source=scripts/windows/stage.sh
. "$(dirname "$0")/windows/stage.sh"

version=$("$tools_python" -c 'import tomllib; print(tomllib.load(open("pyproject.toml", "rb"))["project"]["version"])')
dist=$repo_root/dist
here=$(mktemp -d)
trap 'rm -rf "$here"' EXIT

take_python_options "$@"
find_pythons

# index_pip PYTHON ARGUMENT...: PYTHON's pip, away from the machine's pip
# configuration and its PIP_ variables.
index_pip() {
    local python=$1
    shift
    env -u PIP_FIND_LINKS -u PIP_INDEX_URL -u PIP_EXTRA_INDEX_URL -u PIP_CONSTRAINT \
        PIP_CONFIG_FILE=/dev/null "$python" -m pip --disable-pip-version-check "$@"
}

# The page of links to dist/'s files, as the index serves them: each with
# the Requires-Python of its metadata.
"$tools_python" - "$dist" "$here/index.html" << 'PAGE'
import html, sys, tomllib
from pathlib import Path

dist, page = Path(sys.argv[1]), Path(sys.argv[2])
requires = tomllib.loads(Path("pyproject.toml").read_text())["project"]["requires-python"]
links = [
    f'<a href="{path.as_uri()}" data-requires-python="{html.escape(requires)}">{path.name}</a>'
    for path in sorted(dist.iterdir())
]
page.write_text("<!DOCTYPE html><html><body>\n" + "<br>\n".join(links) + "\n</body></html>\n")
PAGE

# picked WHEEL_GLOB LOG: fails unless pip's log says it installed from a
# file of dist/ matching WHEEL_GLOB.
picked() {
    if ! grep -Eq "Processing .*$1" "$2"; then
        echo "pip did not install a file matching $1:" >&2
        cat "$2" >&2
        return 1
    fi
    grep -Eo "Processing .*$1" "$2" | head -1
}

# will_start TEXT STATUS VERDICT: fails unless the check exited 0 and said
# "will start".
will_start() {
    echo "$3"
    case "$2:$3" in
        "0:mossgrove will start: "*) ;;
        *) echo "the start-up check in $1 exited $2 and did not say \"will start\"" >&2; return 1 ;;
    esac
}

for minor in "${versions[@]}"; do
    tag=cp${minor//./}
    if [ -n "${python_roots[$minor]}" ]; then
        # Its interpreter runs inside the root: this script again there, for
        # that version's Linux install alone.
        step "CPython $minor on Linux, inside the Debian sid root ${python_roots[$minor]}"
        run_in_sid_root env "MOSSGROVE_PYTHON_${minor//./_}=${pythons[$minor]}" \
            MOSSGROVE_INDEX_LINUX_ONLY=1 bash scripts/check_index_install.sh --python "$minor"
        continue
    fi
    step "CPython $minor on Linux: pip install --no-index --find-links dist mossgrove"
    make_venv "${pythons[$minor]}" "$here/venv-$minor"
    index_pip "$here/venv-$minor/bin/python" install --no-index --find-links "$dist" mossgrove \
        > "$here/pip-$minor.log" 2>&1 || { cat "$here/pip-$minor.log" >&2; false; }
    picked "mossgrove-$version-$tag-$tag-manylinux[^ ]*\.whl" "$here/pip-$minor.log"
    step "CPython $minor on Linux: python -m mossgrove"
    status=0
    verdict=$(cd "$here" && "$here/venv-$minor/bin/python" -m mossgrove --quiet) || status=$?
    will_start "CPython $minor on Linux" "$status" "$verdict"
done
# Inside the sid root, run for one version's Linux install (above).
[ -z "${MOSSGROVE_INDEX_LINUX_ONLY:-}" ] || exit 0

# other_python MINOR: sets `other` to a CPython MINOR of this machine's (on
# PATH, else pyenv's newest MINOR.N), or to nothing.
other_python() {
    local candidate programs pyenv_pythons
    other=""
    programs_on_path "python$1"
    mapfile -t pyenv_pythons < <(printf '%s\n' "${PYENV_ROOT:-$HOME/.pyenv}/versions/$1".*/bin/"python$1" \
        | sort -r -V)
    for candidate in "${programs[@]}" "${pyenv_pythons[@]}"; do
        if [ -x "$candidate" ] && [ "$(python_probe "$candidate" | cut -d' ' -f1,2)" = "cpython $1" ]; then
            other=$candidate
            return 0
        fi
    done
}

oldest=${supported_pythons[0]} newest=${supported_pythons[-1]}
for minor in "${oldest%.*}.$((${oldest#*.} - 1))" "${newest%.*}.$((${newest#*.} + 1))"; do
    other_python "$minor"
    if [ -z "$other" ]; then
        echo "==> $script_name: no CPython $minor on this machine: its refusal not tried"
        continue
    fi
    step "CPython $minor ($other), which the package does not support: pip must refuse"
    make_venv "$other" "$here/venv-$minor"
    if index_pip "$here/venv-$minor/bin/python" install --no-index \
        --find-links "$here/index.html" mossgrove > "$here/pip-$minor.log" 2>&1; then
        cat "$here/pip-$minor.log" >&2
        echo "pip installed mossgrove into CPython $minor, which it does not support" >&2
        exit 1
    fi
    if ! grep -q "Requires-Python" "$here/pip-$minor.log"; then
        cat "$here/pip-$minor.log" >&2
        echo "pip refused CPython $minor for another reason than Requires-Python" >&2
        exit 1
    fi
    grep -E "^ERROR" "$here/pip-$minor.log"
done

start_wine
pip_download pip==26.3.1 pip-26.3.1-py3-none-any.whl "$cache/downloads"
pip_wheel=$(windows_program winepath -w "$cache/downloads/pip-26.3.1-py3-none-any.whl")
windows_dist=$(windows_program winepath -w "$dist")
# Wine hands the environment on to Windows programs: pip there too sees
# neither the machine's PIP_ variables nor, having no configuration of its
# own, any other index.
unset PIP_FIND_LINKS PIP_INDEX_URL PIP_EXTRA_INDEX_URL PIP_CONSTRAINT PIP_CONFIG_FILE
buildable_versions
for minor in "${buildable[@]}"; do
    windows_version "$minor"
    embed=$here/embed-$embed_release
    step "the unmodified embeddable CPython $embed_release under Wine: pip install --no-index --find-links dist mossgrove"
    cp -a "$embed_python" "$embed"
    # The embeddable interpreter's ._pth file alone makes sys.path: site, and
    # the site-packages folder pip installs into, enabled as a user does.
    sed -i 's/^#import site/import site/' "$embed/python$tag._pth"
    printf 'Lib\\site-packages\r\n' >> "$embed/python$tag._pth"
    # platform's WMI query aborts under Wine 8.0 (scripts/windows/test.sh).
    rm -f "$embed/_wmi.pyd"
    windows_python "$embed" -c 'import runpy, sys
sys.path.insert(0, sys.argv[1])
sys.argv[1:2] = []
runpy.run_module("pip", run_name="__main__")' "$pip_wheel" install --disable-pip-version-check \
        --no-warn-script-location --no-index --find-links "$windows_dist" mossgrove \
        > "$here/pip-win-$minor.log" || { cat "$here/pip-win-$minor.log" >&2; false; }
    picked "mossgrove-$version-cp$tag-cp$tag-win_amd64\.whl" "$here/pip-win-$minor.log"
    step "the unmodified embeddable CPython $embed_release under Wine: python -m mossgrove"
    status=0
    verdict=$(windows_python "$embed" -P -m mossgrove --quiet) || status=$?
    will_start "the embeddable CPython $embed_release" "$status" "${verdict//$'\r'/}"
done
step "every interpreter here installed the wheel that fits it and will start"
