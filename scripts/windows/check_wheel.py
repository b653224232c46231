"""Checks the Windows wheels: their files, and their .pyd's exports and imports.

    python3 check_wheel.py WHEEL...

Each wheel must hold exactly the Linux wheel's files, the built module aside;
its .pyd must pass scripts/check_pe_imports.py, whose reading of the PE file
must agree with MinGW's objdump here.
"""

import subprocess
import sys
import tempfile
import tomllib
import zipfile
from dataclasses import replace
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "scripts"))
sys.path.insert(0, str(REPO_ROOT / "tests"))
# After the path: the import rules are a script of their own (reading with
# the start-up check's PE reader), and the wheel's files are the tests'
# shared facts.
import check_pe_imports  # noqa: E402

from harness.facts import wheel_files  # noqa: E402

PLATFORMS = {"win_amd64": "x86_64-w64-mingw32-objdump", "win32": "i686-w64-mingw32-objdump"}


def entry_point_lines() -> list[str]:
    """The pyxll entry points as pyproject.toml declares them and the wheel writes them."""
    with open(REPO_ROOT / "pyproject.toml", "rb") as file:
        declared = tomllib.load(file)["project"]["entry-points"]["pyxll"]
    return [f"{name} = {target}" for name, target in declared.items()]


def check_files(wheel: Path, python_tag: str, platform: str) -> None:
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        package = wheel_files(f"pyxll.{python_tag}-{platform}.pyd")
        held = {name for name in names if ".dist-info/" not in name}
        if held != package:
            sys.exit(
                f"{wheel.name} lacks {sorted(package - held)} and holds {sorted(held - package)}"
            )
        (entry_points,) = (name for name in names if name.endswith(".dist-info/entry_points.txt"))
        declared = archive.read(entry_points).decode()
    for line in entry_point_lines():
        if line not in declared:
            sys.exit(f"{wheel.name}'s entry points lack {line!r}:\n{declared}")


def objdump_imports(objdump: str, data: bytes, folder: Path) -> dict[str, list[str]]:
    module = folder / "module.pyd"
    module.write_bytes(data)
    dump = subprocess.run(
        [objdump, "-p", str(module)], capture_output=True, text=True, check=True
    ).stdout
    imports: dict[str, list[str]] = {}
    current: list[str] | None = None
    for line in dump.splitlines():
        fields = line.split()
        if line.strip().startswith("DLL Name:"):
            current = imports.setdefault(line.split(":", 1)[1].strip(), [])
        elif current is not None and len(fields) == 3 and fields[1].isdigit():
            current.append(fields[2])
        elif not line.strip():
            current = None
    return imports


def check_module(wheel: Path, platform: str, folder: Path) -> None:
    ((label, data),) = check_pe_imports.modules_in(wheel)
    interpreter = check_pe_imports.interpreter_dll(label)
    pe = check_pe_imports.read_pe(data)
    dumped = objdump_imports(PLATFORMS[platform], data, folder)
    read = {dll: sorted(functions) for dll, functions in pe.imports.items()}
    if read != {dll: sorted(functions) for dll, functions in dumped.items()}:
        sys.exit(f"{label}: the PE reader found {read}, objdump {dumped}")
    for dll, functions in pe.imports.items():
        if dll.lower() != interpreter:
            print(f"{label}: {dll}: {' '.join(functions)}")
    found = check_pe_imports.problems(pe, interpreter)
    if found:
        sys.exit(f"{label}: " + "; ".join(found))
    # The check must be able to fail: a C runtime function that hands out
    # the C runtime's own state, and C++ exception handling's DLL.
    for dll, function in (("msvcrt.dll", "fopen"), ("VCRUNTIME140_1.dll", "__CxxFrameHandler4")):
        bad = replace(pe, imports={**pe.imports, dll: [*pe.imports.get(dll, []), function]})
        if not check_pe_imports.problems(bad, interpreter):
            sys.exit(f"the import check let {function} from {dll} pass")
    # Nor a DLL loaded at the first call rather than at the import.
    bad = replace(pe, delay_imports={**pe.delay_imports, "zlib1.dll": ["inflate"]})
    if not check_pe_imports.problems(bad, interpreter):
        sys.exit("the import check let the delay-loaded zlib1.dll pass")
    # Nor another version's interpreter DLL in place of its own.
    for other in sorted(set(check_pe_imports.INTERPRETER_DLLS.values()) - {interpreter}):
        if not check_pe_imports.problems(pe, other):
            sys.exit(f"the import check let {label}, built for {interpreter}, pass for {other}")


def main() -> None:
    # objdump reads each .pyd from a folder of its own: the wheels' folder
    # (the release's dist/) is left as it is.
    with tempfile.TemporaryDirectory() as folder:
        check_wheels([Path(argument) for argument in sys.argv[1:]], Path(folder))


def check_wheels(wheels: list[Path], folder: Path) -> None:
    for wheel in wheels:
        python_tag, abi_tag, platform = wheel.stem.split("-")[-3:]
        if abi_tag != python_tag:
            sys.exit(f"{wheel.name}: ABI tag {abi_tag}, not the interpreter's {python_tag}")
        check_files(wheel, python_tag, platform)
        check_module(wheel, platform, folder)
        print(f"{wheel.name}: files, exports and imports as they must be")


if __name__ == "__main__":
    main()
