"""The built module's DLLs (Windows): those that Excel's process would not find."""

from __future__ import annotations

import importlib.metadata
import importlib.util
import os
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

from .pe import pe_imports
from .report import DISTRIBUTION, Cost, Dlls, Finding


def interpreter_dll() -> Path | None:
    debug = "_d" if hasattr(sys, "gettotalrefcount") else ""
    name = f"python{sys.version_info.major}{sys.version_info.minor}{debug}.dll"
    for folder in (Path(sys.base_prefix), Path(sys.executable).parent):
        if (folder / name).is_file():
            return folder / name
    return None


def system_folder() -> Path:
    return Path(os.environ.get("SYSTEMROOT", r"C:\Windows")) / "System32"


def is_system_dll(name: str, system: Path) -> bool:
    """API sets are the system's by name; any other DLL by its place in System32.

    msvcrt.dll, which MinGW's builds import as their C runtime, is one: Windows
    ships it in System32 for every process.
    """
    return name.lower().startswith(("api-ms-win-", "ext-ms-win-")) or (system / name).is_file()


def foreign_dlls(module: Path, imports: list[str], interpreter: Path | None) -> list[str]:
    """The imported DLLs that Excel's process may not find.

    Excel finds what the interpreter's DLL loads (the C runtime and the system
    DLLs it imports, already in the process), python3.dll (the interpreter
    loads it before any extension), the system's DLLs and DLLs beside the
    .pyd (the interpreter loads an extension with its folder searched); not
    the DLLs beside python.exe, which python.exe alone finds.
    """
    loaded = {"python3.dll"}
    if interpreter is not None:
        loaded |= {
            interpreter.name.lower(),
            *(n.lower() for n in pe_imports(interpreter.read_bytes())),
        }
    system = system_folder()
    return [
        name
        for name in imports
        if name.lower() not in loaded
        and not is_system_dll(name, system)
        and not (module.parent / name).is_file()
    ]


def built_module_file(function: Callable[[], Any]) -> Path | None:
    name = getattr(function, "__module__", None)
    module = sys.modules.get(name or "")
    origin = getattr(module, "__file__", None)
    if origin is None and name:
        found = importlib.util.find_spec(name)
        origin = found.origin if found is not None else None
    return Path(origin) if isinstance(origin, str) else None


def check_dlls(module: Path | None, reinstall: str = "reinstall it") -> tuple[Dlls, list[Finding]]:
    """The DLLs that the built module imports, and those Excel's process may not find.

    A module that is not there (an antivirus's quarantine) is no finding here:
    its import fails, and that step says so with what to do."""
    if sys.platform != "win32":
        note = (
            "not checked: Excel loads the Windows wheel's .pyd, whose DLLs are checked on Windows"
        )
        return Dlls(False, note=note), []
    if module is None or module.suffix.lower() != ".pyd":
        return Dlls(False, None if module is None else str(module), note="no .pyd found"), []
    try:
        imports = pe_imports(module.read_bytes())
    except FileNotFoundError:
        return Dlls(False, str(module), note="not checked: the built module is not there"), []
    except OSError as error:
        reason = f"cannot be read ({error.strerror or type(error).__name__})"
        if module.is_dir():
            reason = "is a folder, not the built module"
        finding = Finding(
            "the built module's DLLs", Cost.NOT_STARTED, f"{module} {reason}: {reinstall}"
        )
        return Dlls(False, str(module), note=reason), [finding]
    except ValueError as error:
        finding = Finding(
            "the built module's DLLs", Cost.NOT_STARTED, f"{module}: {error}: {reinstall}"
        )
        return Dlls(False, str(module), note=str(error)), [finding]
    interpreter = interpreter_dll()
    findings = []
    for name in foreign_dlls(module, imports, interpreter):
        here = [
            str(Path(folder) / name)
            for folder in (os.path.dirname(sys.executable), *os.get_exec_path())
            if folder and (Path(folder) / name).is_file()
        ]
        found = (
            f" (this python finds it at {here[0]}; Excel's process does not look there)"
            if here
            else ""
        )
        interpreter_name = interpreter.name if interpreter is not None else "the interpreter's DLL"
        findings.append(
            Finding(
                "the built module's DLLs",
                Cost.NOT_STARTED,
                f"{module}: needs {name}, which is neither {interpreter_name}, nor the C runtime "
                f"that {interpreter_name} loads, nor a system DLL{found}: link it in statically "
                "or ship it beside the .pyd",
            )
        )
    return Dlls(True, str(module), imports), findings


def distribution_module_file(distribution: importlib.metadata.Distribution) -> Path | None:
    """The built module that the distribution installed, found without importing it."""
    for record in distribution.files or ():
        if record.parent.as_posix() == DISTRIBUTION and record.suffix in (".pyd", ".so"):
            return Path(str(distribution.locate_file(record)))
    return None
