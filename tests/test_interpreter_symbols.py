"""The installed build imports from the interpreter only what this interpreter
exports: each of its undefined interpreter symbols (nm -D --undefined-only) is
among the dynamic symbols of the interpreter's shared library, or of the
python binary where the interpreter is linked statically. A private symbol
that one version declares but no longer exports (PyCode_NewWithPosOnlyArgs
from 3.12) fails here for that version's build."""

from __future__ import annotations

import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from harness.processes import installed_module_file

needs_nm_on_linux = pytest.mark.skipif(
    not sys.platform.startswith("linux") or shutil.which("nm") is None,
    reason="binutils' nm on Linux (the Windows stage reads a .pyd's imports with "
    "scripts/check_pe_imports.py)",
)


def dynamic_symbols(binary: Path, *options: str) -> set[str]:
    proc = subprocess.run(
        ["nm", "-D", *options, str(binary)],
        check=True,
        capture_output=True,
        text=True,
        timeout=120,
    )
    # "  U name@VERSION" or "addr T name": the name is the last field.
    return {line.split()[-1].split("@")[0] for line in proc.stdout.splitlines() if line.strip()}


def interpreter_binary() -> Path:
    """Where this interpreter's C API lives: its shared library, or the
    python binary itself when it is linked statically."""
    if sysconfig.get_config_var("Py_ENABLE_SHARED"):
        library = Path(sysconfig.get_config_var("LIBDIR")) / sysconfig.get_config_var("LDLIBRARY")
        return library.resolve()
    return Path(sys.executable).resolve()


def is_interpreter_symbol(name: str) -> bool:
    return name.startswith(("Py", "_Py"))


@needs_nm_on_linux
def test_every_interpreter_symbol_the_module_imports_is_exported() -> None:
    imported = {
        name
        for name in dynamic_symbols(installed_module_file(), "--undefined-only")
        if is_interpreter_symbol(name)
    }
    exported = dynamic_symbols(interpreter_binary(), "--defined-only")
    # The module calls the interpreter at all: a build that linked nothing
    # from it would pass the check below for nothing.
    assert {"PyTraceBack_Here", "PyFrame_New"} <= imported
    assert sorted(imported - exported) == []
