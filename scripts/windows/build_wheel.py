"""Builds the wheel in this folder through scikit-build-core's PEP 517 hook.

    python build_wheel.py OUTPUT_FOLDER [NAME=VALUE ...]

The NAME=VALUE pairs are the build's config settings (pip's -C). The hook is
called directly, not through pip, since pip reads the target platform given
to the build (_PYTHON_HOST_PLATFORM=win32) as its own and cannot tell its
tags.
"""

import sys

from scikit_build_core.build import build_wheel


def main() -> None:
    output, pairs = sys.argv[1], sys.argv[2:]
    settings: dict[str, str | list[str]] = {}
    for pair in pairs:
        name, value = pair.split("=", 1)
        settings[name] = value
    print(build_wheel(output, settings))


if __name__ == "__main__":
    main()
