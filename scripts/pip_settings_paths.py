"""Prints, one a line, the local files and folders that this machine's pip
settings need, so that a pip in a chroot (scripts/enter_sid_root.sh) reaches
the same package index: pip's configuration files that exist, and every
existing absolute path named in them, in the PIP_* variables and in the TLS
variables (SSL_CERT_FILE ...), and the folder holding each file: URL named
there, plus /etc/resolv.conf and /etc/hosts.
A machine without any of them gets fewer lines, or none.

    python3.11 scripts/pip_settings_paths.py
"""

from __future__ import annotations

import configparser
import os
import sys
import urllib.parse
import urllib.request

# The variables that name a CA bundle or folder, which pip's requests (and
# its proxy) may need besides pip's own PIP_CERT.
TLS_VARIABLES = ("SSL_CERT_FILE", "SSL_CERT_DIR", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE")
NAME_SERVICE = ("/etc/resolv.conf", "/etc/hosts")


def config_files() -> list[str]:
    """pip's configuration files on Linux, in the order pip reads them."""
    home = os.path.expanduser("~")
    config_dirs = os.environ.get("XDG_CONFIG_DIRS") or "/etc/xdg"
    files = [os.path.join(folder, "pip", "pip.conf") for folder in config_dirs.split(":") if folder]
    files.append("/etc/pip.conf")
    files.append(os.path.join(home, ".pip", "pip.conf"))
    config_home = os.environ.get("XDG_CONFIG_HOME") or os.path.join(home, ".config")
    files.append(os.path.join(config_home, "pip", "pip.conf"))
    named = os.environ.get("PIP_CONFIG_FILE")
    if named and named != os.devnull:
        files.append(named)
    return files


def local_paths(value: str) -> list[str]:
    """The absolute paths and file: URLs' paths among the words of a setting.
    A file: URL is taken with the folder that holds it: a local index's pages
    link to files beside it (simple/NAME/ to ../../files/)."""
    paths = []
    for word in value.split():
        if word.startswith("file:"):
            path = urllib.request.url2pathname(urllib.parse.urlsplit(word).path)
            paths.append(os.path.dirname(os.path.normpath(path)))
        elif word.startswith("/"):
            paths.append(word)
    return paths


def settings_paths(environment: dict[str, str]) -> list[str]:
    found: list[str] = []
    values = [
        value
        for name, value in environment.items()
        if name.startswith("PIP_") or name in TLS_VARIABLES
    ]
    for file in config_files():
        if not os.path.isfile(file):
            continue
        found.append(file)
        parser = configparser.RawConfigParser()
        parser.read(file, encoding="utf-8")
        values.extend(
            parser[section][key] for section in parser.sections() for key in parser[section]
        )
    for value in values:
        found.extend(local_paths(value))
    found.extend(NAME_SERVICE)
    # Existing paths alone, each once, a folder before what lies in it; never
    # a top folder nor one of /usr, which would hide the root's own system.
    kept = set()
    for path in {os.path.normpath(path) for path in found if os.path.exists(path)}:
        if path.count("/") < 2 or path == "/usr" or path.startswith("/usr/"):
            print(
                f"pip_settings_paths: {path} left out: the root's own would be hidden",
                file=sys.stderr,
            )
        else:
            kept.add(path)
    return sorted(kept)


def main() -> int:
    for path in settings_paths(dict(os.environ)):
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
