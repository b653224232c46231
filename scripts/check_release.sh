#!/usr/bin/env bash
# Checks that the checkout is ready to be released as the version that
# pyproject.toml names (the version's one home), stopping at the first
# precondition that fails:
#
#   - the version is of the form MAJOR.MINOR.PATCH and no tag vVERSION exists;
#   - CHANGELOG.md has a section "## VERSION (YYYY-MM-DD)" and no
#     "## Unreleased" section is left;
#   - the work tree is clean: nothing uncommitted, nothing untracked;
#   - every wheel to deploy is built from this commit and checked
#     (scripts/build_wheels.sh: manylinux, win_amd64, win32, in dist/).
#
# It changes nothing but dist/ and the build folders; tagging is the
# releaser's step (docs/releasing.md).
#
#   bash scripts/check_release.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

step "reading the version from pyproject.toml"
version=$("$tools_python" -c 'import tomllib; print(tomllib.load(open("pyproject.toml", "rb"))["project"]["version"])')
echo "version $version"
if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
    echo "the version $version is not MAJOR.MINOR.PATCH" >&2
    false
fi
if git rev-parse -q --verify "refs/tags/v$version" > /dev/null; then
    echo "the tag v$version exists already: bump the version in pyproject.toml" >&2
    false
fi

step "checking CHANGELOG.md's section for $version"
if ! grep -Eq "^## ${version//./\\.} \([0-9]{4}-[0-9]{2}-[0-9]{2}\)$" CHANGELOG.md; then
    echo "CHANGELOG.md has no section '## $version (YYYY-MM-DD)': rename its Unreleased section" >&2
    false
fi
if grep -q '^## Unreleased' CHANGELOG.md; then
    echo "CHANGELOG.md still has an Unreleased section" >&2
    false
fi

step "checking that the work tree is clean"
changes=$(git status --porcelain --untracked-files=all)
if [ -n "$changes" ]; then
    echo "the work tree is not clean:" >&2
    echo "$changes" >&2
    false
fi

step "building and checking every wheel to deploy (build_wheels.sh)"
bash scripts/build_wheels.sh
# Every wheel of every supported version: a release without one leaves the
# users of that Python and Excel without the package. The manylinux tag is
# glibc 2.17's for the wheels built on the machine, a newer one for those
# built in the Debian sid root (scripts/check_wheels.sh).
missing_wheels=()
for python_version in "${supported_pythons[@]}"; do
    tag=cp${python_version//./}
    for platform in manylinux win_amd64 win32; do
        wheels=(dist/mossgrove-"$version"-"$tag"-"$tag"-*"$platform"*.whl)
        [ -f "${wheels[0]}" ] || missing_wheels+=("$tag $platform")
    done
done
if [ ${#missing_wheels[@]} -ne 0 ]; then
    for missing_wheel in "${missing_wheels[@]}"; do
        echo "no wheel of $version in dist/ for $missing_wheel" >&2
    done
    false
fi
step "ready to release $version from $(git rev-parse --short HEAD): tag it v$version"
