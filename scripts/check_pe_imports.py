"""Checks what the Windows build of mossgrove.pyxll exports and imports, function by function.

    python check_pe_imports.py PYD_OR_WHEEL...
    python check_pe_imports.py --installed

Inside Excel, the module's dependencies are looked up neither beside the
interpreter nor in the add-in's folder: a DLL that python.exe finds in its own
folder (VCRUNTIME140_1.dll, MSVCP140.dll) can pass the start-up check and
still fail in Excel. So the module may import only from its own version's
interpreter DLL (python312.dll for a cp312 build), the system's KERNEL32.dll
and the C runtime, and from the C runtime and KERNEL32 only the functions
named here: no C runtime state (FILE*, errno, locale) crosses between the interpreter's Universal CRT and another. The
module's own code calls memcpy and memmove; the rest is the compiler's DLL
start-up code.

A DLL that the module delay-loads is held to the same rules as one it
imports: Excel's process loads it just the same, at the first call.

Reads the PE files with the start-up check's reader (the checkout's
mossgrove/_startup_check/pe.py, loaded by its path: standard library alone,
and the installed package left as it is), so that it runs where no objdump is
(the hosted workflow's jobs on Windows runners).
"""

import importlib.machinery
import importlib.util
import re
import sys
import zipfile
from pathlib import Path
from types import ModuleType

READER = Path(__file__).resolve().parents[1] / "mossgrove" / "_startup_check" / "pe.py"


def _load_reader() -> ModuleType:
    loader = importlib.machinery.SourceFileLoader("mossgrove_pe_reader", str(READER))
    module = ModuleType(loader.name)
    module.__file__ = str(READER)
    # Registered before it runs: its dataclasses look their module up by name.
    sys.modules[loader.name] = module
    loader.exec_module(module)
    return module


_reader = _load_reader()
PeFile = _reader.PeFile
read_pe = _reader.read_pe

# The functions the module's own code calls.
MODULE_CRT = {"memcpy", "memmove"}

# MinGW-w64 (GCC 12, mingw-w64 10) links against msvcrt.dll. Its DLL start-up
# code, pseudo-relocation and TLS support call these (the 32-bit start-up
# code reaches _iob directly, the 64-bit one through __iob_func; fwrite and
# vfprintf write the pseudo-relocation's fatal message).
MINGW_MSVCRT = {
    "__iob_func", "_iob", "_amsg_exit", "_initterm", "_lock", "_unlock", "abort",
    "calloc", "free", "fwrite", "realloc", "strlen", "strncmp", "vfprintf",
}  # fmt: skip
MINGW_KERNEL32 = {
    "DeleteCriticalSection", "EnterCriticalSection", "GetLastError",
    "InitializeCriticalSection", "LeaveCriticalSection", "Sleep", "TlsGetValue",
    "VirtualProtect", "VirtualQuery",
    # 32-bit only: the start-up code looks up the DWARF-2 unwinder's
    # registration functions by name.
    "FreeLibrary", "GetModuleHandleA", "GetProcAddress", "LoadLibraryA",
}  # fmt: skip

# MSVC's /MD DLL start-up code (vcruntime and the Universal CRT's
# api-ms-win-crt-* forwarders), built without C++ exceptions or RTTI.
MSVC_CRT = {
    "vcruntime140.dll": {
        "memset", "__C_specific_handler", "__std_type_info_destroy_list",
        "_except_handler4_common",
    },
    "api-ms-win-crt-runtime-l1-1-0.dll": {
        "_initterm", "_initterm_e", "_seh_filter_dll", "_configure_narrow_argv",
        "_initialize_narrow_environment", "_initialize_onexit_table",
        "_register_onexit_function", "_execute_onexit_table", "_crt_atexit",
        "_crt_at_quick_exit", "_cexit", "terminate",
    },
    "api-ms-win-crt-heap-l1-1-0.dll": {"free", "malloc", "_callnewh"},
}  # fmt: skip
MSVC_KERNEL32 = {
    "DisableThreadLibraryCalls", "GetCurrentProcess", "GetCurrentProcessId",
    "GetCurrentThreadId", "GetSystemTimeAsFileTime", "InitializeSListHead",
    "IsDebuggerPresent", "IsProcessorFeaturePresent", "QueryPerformanceCounter",
    "RtlCaptureContext", "RtlLookupFunctionEntry", "RtlVirtualUnwind",
    "SetUnhandledExceptionFilter", "TerminateProcess", "UnhandledExceptionFilter",
}  # fmt: skip

# Each build's interpreter DLL, by the CPython tag in the module's file name
# (pyxll.cp312-win_amd64.pyd): a build imports its own version's DLL alone.
INTERPRETER_DLLS = {"cp311": "python311.dll", "cp312": "python312.dll", "cp313": "python313.dll"}

# Each DLL beside the interpreter's that the module may import, lower-cased,
# with the functions it may take from it.
ALLOWED: dict[str, set[str]] = {
    "kernel32.dll": MINGW_KERNEL32 | MSVC_KERNEL32,
    "msvcrt.dll": MODULE_CRT | MINGW_MSVCRT,
    "vcruntime140.dll": MODULE_CRT | MSVC_CRT["vcruntime140.dll"],
    "api-ms-win-crt-runtime-l1-1-0.dll": MSVC_CRT["api-ms-win-crt-runtime-l1-1-0.dll"],
    "api-ms-win-crt-heap-l1-1-0.dll": MSVC_CRT["api-ms-win-crt-heap-l1-1-0.dll"],
}
# Found beside python.exe, not beside Excel's interpreter DLL.
NEVER = {
    "vcruntime140_1.dll": "C++ exception handling (/EHsc)",
    "msvcp140.dll": "the C++ standard library's runtime",
}


def interpreter_dll(label: str) -> str:
    """The interpreter DLL of the module named LABEL (a path, or WHEEL:MEMBER),
    by the CPython tag in its file name."""
    match = re.search(r"\.(cp3\d+)-win(?:32|_amd64)\.pyd$", label)
    if match is None or match[1] not in INTERPRETER_DLLS:
        sys.exit(
            f"{label}: not a module named pyxll.<tag>-<platform>.pyd for one of "
            f"{sorted(INTERPRETER_DLLS)}"
        )
    return INTERPRETER_DLLS[match[1]]


def problems(pe: PeFile, interpreter: str) -> list[str]:
    """What the module exports, imports or delay-loads beyond what it may, built
    for the interpreter DLL INTERPRETER (python311.dll); empty when all is allowed."""
    found = []
    allowed_dlls: dict[str, set[str] | None] = {interpreter: None, **ALLOWED}
    if pe.exports != ["PyInit_pyxll"]:
        found.append(f"exports {pe.exports}, not PyInit_pyxll alone")
    if interpreter not in {name.lower() for name in pe.imports}:
        found.append(f"imports no {interpreter} (only {sorted(pe.imports)})")
    for verb, imports in (("imports", pe.imports), ("delay-loads", pe.delay_imports)):
        for name, functions in sorted(imports.items(), key=lambda item: item[0].lower()):
            lower = name.lower()
            if lower in NEVER:
                found.append(f"{verb} {name}, {NEVER[lower]}, which Excel's process does not find")
            elif lower not in allowed_dlls:
                found.append(f"{verb} {name}, which is not among {sorted(allowed_dlls)}")
            elif (allowed := allowed_dlls[lower]) is not None:
                extra = sorted(set(functions) - allowed)
                if extra:
                    found.append(f"{verb} {extra} from {name}, beyond {sorted(allowed)}")
    return found


def modules_in(path: Path) -> list[tuple[str, bytes]]:
    if path.suffix == ".whl":
        with zipfile.ZipFile(path) as wheel:
            names = [
                n
                for n in wheel.namelist()
                if n.startswith("mossgrove/pyxll.") and n.endswith(".pyd")
            ]
            if len(names) != 1:
                sys.exit(f"{path.name} holds {names}, not one mossgrove/pyxll*.pyd")
            return [(f"{path.name}:{names[0]}", wheel.read(names[0]))]
    return [(str(path), path.read_bytes())]


def main() -> None:
    if sys.argv[1:] == ["--installed"]:
        spec = importlib.util.find_spec("mossgrove.pyxll")
        if spec is None or spec.origin is None:
            sys.exit("mossgrove.pyxll is not installed")
        paths = [Path(spec.origin)]
    else:
        paths = [Path(argument) for argument in sys.argv[1:]]
    if not paths:
        sys.exit(__doc__)
    failed = False
    for path in paths:
        for label, data in modules_in(path):
            pe = read_pe(data)
            print(f"{label}: exports {pe.exports}")
            for dll, functions in pe.imports.items():
                print(f"  {dll}: {' '.join(functions)}")
            for dll, functions in pe.delay_imports.items():
                print(f"  {dll} (delay-loaded): {' '.join(functions)}")
            for problem in problems(pe, interpreter_dll(label)):
                print(f"  NOT ALLOWED: {label} {problem}")
                failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
