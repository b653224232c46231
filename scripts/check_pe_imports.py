"""Checks what the Windows build of mossgrove.pyxll exports and imports, function by function.

    python check_pe_imports.py PYD_OR_WHEEL...
    python check_pe_imports.py --installed

Inside Excel, the module's dependencies are looked up neither beside the
interpreter nor in the add-in's folder: a DLL that python.exe finds in its own
folder (VCRUNTIME140_1.dll, MSVCP140.dll) can pass the start-up check and
still fail in Excel. So the module may import only from the interpreter's
DLL, the system's KERNEL32.dll and the C runtime, and from the C runtime and
KERNEL32 only the functions named here: no C runtime state (FILE*, errno,
locale) crosses between the interpreter's Universal CRT and another. The
module's own code calls memcpy and memmove; the rest is the compiler's DLL
start-up code.

Reads the PE files itself, with the standard library alone, so that it runs
where no objdump is (cibuildwheel's test command on a Windows runner).
"""

import importlib.util
import struct
import sys
import zipfile
from dataclasses import dataclass, field
from pathlib import Path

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

# Each DLL the module may import, lower-cased, with the functions it may take
# from it (None: any; the interpreter's C API is the module's to call).
ALLOWED: dict[str, set[str] | None] = {
    "python311.dll": None,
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


@dataclass
class PeFile:
    machine: int
    exports: list[str] = field(default_factory=list)
    imports: dict[str, list[str]] = field(default_factory=dict)


def read_pe(data: bytes) -> PeFile:
    """The export names and the imports (DLL name: function names or #ordinals) of a PE image."""
    if data[:2] != b"MZ":
        raise ValueError("not a PE file: no MZ header")
    (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe_offset : pe_offset + 4] != b"PE\0\0":
        raise ValueError("not a PE file: no PE signature")
    machine, section_count = struct.unpack_from("<HH", data, pe_offset + 4)
    (optional_size,) = struct.unpack_from("<H", data, pe_offset + 20)
    optional = pe_offset + 24
    (magic,) = struct.unpack_from("<H", data, optional)
    wide = {0x10B: False, 0x20B: True}[magic]
    directories = optional + (112 if wide else 96)
    export_rva, _ = struct.unpack_from("<II", data, directories)
    import_rva, _ = struct.unpack_from("<II", data, directories + 8)

    sections = []
    for index in range(section_count):
        header = optional + optional_size + 40 * index
        virtual_size, virtual_address, raw_size, raw_offset = struct.unpack_from(
            "<IIII", data, header + 8
        )
        sections.append((virtual_address, max(virtual_size, raw_size), raw_offset))

    def offset(rva: int) -> int:
        for virtual_address, size, raw_offset in sections:
            if virtual_address <= rva < virtual_address + size:
                return rva - virtual_address + raw_offset
        raise ValueError(f"RVA {rva:#x} lies in no section")

    def text(rva: int) -> str:
        start = offset(rva)
        return data[start : data.index(b"\0", start)].decode("ascii")

    pe = PeFile(machine)
    if export_rva:
        name_count, _, name_table = struct.unpack_from("<III", data, offset(export_rva) + 24)
        for index in range(name_count):
            (name_rva,) = struct.unpack_from("<I", data, offset(name_table) + 4 * index)
            pe.exports.append(text(name_rva))

    entry_size, ordinal_flag = (8, 1 << 63) if wide else (4, 1 << 31)
    descriptor = offset(import_rva) if import_rva else None
    while descriptor is not None:
        lookup_rva, _, _, name_rva, address_rva = struct.unpack_from("<IIIII", data, descriptor)
        if name_rva == 0:
            break
        functions = pe.imports.setdefault(text(name_rva), [])
        entry = offset(lookup_rva or address_rva)
        while True:
            (value,) = struct.unpack_from("<Q" if wide else "<I", data, entry)
            if value == 0:
                break
            if value & ordinal_flag:
                functions.append(f"#{value & 0xFFFF}")
            else:
                functions.append(text((value & 0x7FFFFFFF) + 2))  # past the hint
            entry += entry_size
        descriptor += 20
    return pe


def problems(pe: PeFile) -> list[str]:
    """What the module exports or imports beyond what it may; empty when all is allowed."""
    found = []
    if pe.exports != ["PyInit_pyxll"]:
        found.append(f"exports {pe.exports}, not PyInit_pyxll alone")
    dlls = {name.lower(): name for name in pe.imports}
    if "python311.dll" not in dlls:
        found.append(f"imports no python311.dll (only {sorted(pe.imports)})")
    for lower, name in sorted(dlls.items()):
        if lower in NEVER:
            found.append(f"imports {name}, {NEVER[lower]}, which Excel's process does not find")
        elif lower not in ALLOWED:
            found.append(f"imports {name}, which is not among {sorted(ALLOWED)}")
        elif (allowed := ALLOWED[lower]) is not None:
            extra = sorted(set(pe.imports[name]) - allowed)
            if extra:
                found.append(f"imports {extra} from {name}, beyond {sorted(allowed)}")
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
            for problem in problems(pe):
                print(f"  NOT ALLOWED: {label} {problem}")
                failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
