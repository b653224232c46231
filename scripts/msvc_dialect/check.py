"""Compiles every source of the build's compile databases in MSVC's dialect.

    python3 check.py COMPILE_COMMANDS_JSON...

Each database is a MinGW-w64 build's (CMAKE_EXPORT_COMPILE_COMMANDS): every
source it compiles is compiled again with clang-16 for the matching
*-pc-windows-msvc target, with Microsoft compatibility, the build's own
include folders and defines, and what the CMake MSVC branch adds (WIN32,
_WINDOWS, _HAS_EXCEPTIONS=0, no exceptions, no RTTI, warnings as errors).
The standard library is libc++ over Wine's copy of the Microsoft C
runtime's headers.

Fails when a database lacks one of the module's targets or one of the
tree's C++ sources, and shows first that it can fail: a probe that is wrong
only for the target's data model, a probe with an unused variable, and a
database with src/pyxll_module.cpp taken out must each be rejected.
"""

import json
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
TARGETS = {"mossgrove_machinery", "pyxll", "_pyxll_test_hooks"}
TRIPLES = {
    "x86_64-w64-mingw32": "x86_64-pc-windows-msvc",
    "i686-w64-mingw32": "i686-pc-windows-msvc",
}
# Only wrong for the target: Windows is LLP64 (long is 4 bytes), and 32-bit
# Windows has 4-byte pointers.
DATA_MODEL_PROBES = {
    "x86_64-pc-windows-msvc": 'static_assert(sizeof(long) == sizeof(Py_ssize_t), "LP64");',
    "i686-pc-windows-msvc": 'static_assert(sizeof(Py_ssize_t) == 8, "64-bit");',
}
MINGW_ONLY_DEFINES = {"-DMS_WIN64"}  # pyconfig.h sets it itself under MSVC
WINE_INCLUDE = Path("/usr/include/wine/wine")


def clang_flags(triple: str) -> list[str]:
    resource = subprocess.run(
        ["clang-16", "-print-resource-dir"], capture_output=True, text=True, check=True
    ).stdout.strip()
    return [
        f"--target={triple}", "-fms-compatibility", "-fms-extensions", "-std=c++17",
        "-Wall", "-Wextra", "-Werror", "-fno-exceptions", "-fno-rtti", "-fsyntax-only",
        "-DWIN32", "-D_WINDOWS", "-D_HAS_EXCEPTIONS=0",
        "-nostdinc", "-isystem", "/usr/lib/llvm-16/include/c++/v1",
        "-isystem", f"{resource}/include",
        "-isystem", str(WINE_INCLUDE / "msvcrt"), "-isystem", str(WINE_INCLUDE / "windows"),
        "-include", str(REPO / "scripts/msvc_dialect/ucrt_math.h"),
    ]  # fmt: skip


def build_flags(command: list[str]) -> list[str]:
    """The build's defines and include folders, as the MSVC build gets them."""
    flags, words = [], iter(command[1:])
    for word in words:
        for option in ("-isystem", "-I", "-D"):
            if word == option:
                value = next(words)
            elif word.startswith(option):
                value = word[len(option) :]
            else:
                continue
            if f"{option}{value}" not in MINGW_ONLY_DEFINES:
                flags += [option, value]
            break
    return flags


def entries(database: Path) -> tuple[str, list[tuple[str, Path, list[str]]]]:
    """The database's clang target and its (build target, source, flags) entries."""
    compiled = []
    triples = set()
    for entry in json.loads(database.read_text()):
        command = entry.get("arguments") or shlex.split(entry["command"])
        compiler = Path(command[0]).name
        triples.update(msvc for mingw, msvc in TRIPLES.items() if compiler.startswith(mingw))
        target = Path(entry["output"]).relative_to(entry["directory"]).parts[1].removesuffix(".dir")
        compiled.append((target, Path(entry["file"]).resolve(), build_flags(command)))
    if len(triples) != 1:
        sys.exit(f"{database}: compiled by {triples or 'no MinGW-w64 compiler'}, not one")
    return triples.pop(), compiled


def missing(compiled: list[tuple[str, Path, list[str]]]) -> list[str]:
    """The targets and the tree's sources that a database does not compile."""
    sources = {source for _, source, _ in compiled}
    tree = {*REPO.glob("src/**/*.cpp"), *REPO.glob("tests/native/*.cpp")}
    return sorted(TARGETS - {target for target, _, _ in compiled}) + sorted(
        str(source.relative_to(REPO)) for source in tree - sources
    )


def compile_source(triple: str, source: Path, flags: list[str]) -> subprocess.CompletedProcess:
    return subprocess.run(
        ["clang-16", *clang_flags(triple), *flags, str(source)],
        capture_output=True,
        text=True,
        check=False,
    )


def prove_it_can_fail(triple: str, compiled: list[tuple[str, Path, list[str]]]) -> None:
    flags = compiled[0][2]
    header = '#include "module/python.hpp"\n'
    probes = {
        "data_model.cpp": (DATA_MODEL_PROBES[triple], "static assertion failed"),
        "warning.cpp": ("int unused_local() { int unused = 0; return 0; }", "-Wunused-variable"),
    }
    with tempfile.TemporaryDirectory() as folder:
        for name, (code, reason) in probes.items():
            probe = Path(folder) / name
            probe.write_text(header + code + "\n")
            result = compile_source(triple, probe, flags)
            if result.returncode == 0 or reason not in result.stderr:
                sys.exit(f"{triple}: the probe {name} was not rejected with {reason!r}:\n"
                         f"{result.stderr}")  # fmt: skip
    without = [entry for entry in compiled if entry[1].name != "pyxll_module.cpp"]
    if missing(without) != ["src/pyxll_module.cpp"]:
        sys.exit(f"a database without src/pyxll_module.cpp was not rejected: {missing(without)}")


def main() -> None:
    checked = 0
    for database in map(Path, sys.argv[1:]):
        triple, compiled = entries(database)
        absent = missing(compiled)
        if absent:
            sys.exit(f"{database} compiles neither of {absent}: the check would miss them")
        prove_it_can_fail(triple, compiled)
        for _, source, flags in compiled:
            result = compile_source(triple, source, flags)
            if result.returncode != 0:
                sys.exit(f"{triple}: {source.relative_to(REPO)}:\n{result.stderr}")
        checked += len(compiled)
        print(f"MSVC-dialect check, {triple}: {len(compiled)} sources of "
              f"{', '.join(sorted({t for t, _, _ in compiled}))}, 0 diagnostics "
              "(the probes and the database without src/pyxll_module.cpp were rejected)")  # fmt: skip
    if checked == 0:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
