"""The PE reader of the start-up check against an image laid out as a linker
writes a DLL with delay-loaded imports: code, read-only data and data in
their own sections, each delay-load descriptor's name table (INT) in .rdata
and its address table (IAT) in .data, holding the addresses of the code's
load thunks until the first call binds them. Names taken from the wrong table
are not names at all, so the reader's choice of table shows."""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

import pytest

from mossgrove._startup_check.pe import read_pe

IMAGE_BASE = 0x1_8000_0000
TEXT_RVA, RDATA_RVA, DATA_RVA = 0x1000, 0x2000, 0x3000
FILE_ALIGNMENT, SECTION_ALIGNMENT = 0x200, 0x1000
THUNK_SIZE = 16
ORDINAL_FLAG = 1 << 63

IMPORTS = {
    "KERNEL32.dll": ["GetModuleHandleW", "GetProcAddress"],
    "python311.dll": ["PyModuleDef_Init", "PyUnicode_FromString"],
}
DELAY_IMPORTS = {"zlib1.dll": ["inflate", "deflateEnd"], "libssl-3.dll": ["SSL_new", 7]}


def align(value: int, to: int) -> int:
    return (value + to - 1) // to * to


@dataclass
class Section:
    """A section's bytes as they are built, at its address."""

    rva: int
    data: bytearray = field(default_factory=bytearray)

    def put(self, data: bytes, alignment: int = 1) -> int:
        """Appends data, aligned; its address."""
        self.data.extend(bytes(align(len(self.data), alignment) - len(self.data)))
        at = self.rva + len(self.data)
        self.data.extend(data)
        return at

    def patch(self, rva: int, data: bytes) -> None:
        start = rva - self.rva
        self.data[start : start + len(data)] = data


def hint_name(rdata: Section, hint: int, name: str) -> int:
    return rdata.put(struct.pack("<H", hint) + name.encode() + b"\0", 2)


def lookup_entry(rdata: Section, index: int, function: str | int) -> int:
    if isinstance(function, int):
        return ORDINAL_FLAG | function
    return hint_name(rdata, index, function)


def linked_dll(imports: dict[str, list[str]], delay_imports: dict[str, list[str | int]]) -> bytes:
    """A 64-bit DLL exporting PyInit_pyxll, with the imports and delay-loaded
    imports given, in the layout of a linker's output."""
    text, rdata, data = Section(TEXT_RVA), Section(RDATA_RVA), Section(DATA_RVA)
    delayed = [
        (dll, function) for dll, functions in delay_imports.items() for function in functions
    ]

    # .data: each delay-loaded DLL's module handle, then its IAT: the thunks'
    # addresses, one per function, and a zero.
    handles = {dll: data.put(bytes(8), 8) for dll in delay_imports}
    iats: dict[str, int] = {}
    thunk = TEXT_RVA
    iat_slots = []
    for dll, functions in delay_imports.items():
        iats[dll] = data.put(b"", 8)
        for _ in functions:
            iat_slots.append(data.put(struct.pack("<Q", IMAGE_BASE + thunk)))
            thunk += THUNK_SIZE
        data.put(bytes(8))

    # .text: a load thunk per delay-loaded function (lea rax, [its IAT slot];
    # jmp to the shared helper), then the helper, which the linker supplies.
    helper = TEXT_RVA + THUNK_SIZE * len(delayed)
    for slot in iat_slots:
        at = TEXT_RVA + len(text.data)
        lea = b"\x48\x8d\x05" + struct.pack("<i", slot - (at + 7))
        jmp = b"\xe9" + struct.pack("<i", helper - (at + 12))
        text.put((lea + jmp).ljust(THUNK_SIZE, b"\xcc"))
    text.put(b"\x48\x83\xec\x48\x48\x83\xc4\x48\xff\xe0")  # sub/add rsp; jmp rax

    # .rdata: the import table with its INTs and IATs, the delay-load
    # descriptors and their INTs, the names, the export table.
    descriptors_at = rdata.put(bytes(20 * (len(imports) + 1)), 4)
    for index, (dll, functions) in enumerate(imports.items()):
        names = [hint_name(rdata, hint, function) for hint, function in enumerate(functions)]
        table = b"".join(struct.pack("<Q", name) for name in [*names, 0])
        lookup = rdata.put(table, 8)
        # Before the loader binds it, the linker writes the IAT as a copy of the INT.
        addresses = rdata.put(table, 8)
        dll_name = rdata.put(dll.encode() + b"\0", 2)
        rdata.patch(
            descriptors_at + 20 * index, struct.pack("<IIIII", lookup, 0, 0, dll_name, addresses)
        )
    delay_at = rdata.put(bytes(32 * (len(delay_imports) + 1)), 4)
    for index, (dll, functions) in enumerate(delay_imports.items()):
        entries = [lookup_entry(rdata, hint, function) for hint, function in enumerate(functions)]
        lookup = rdata.put(b"".join(struct.pack("<Q", entry) for entry in [*entries, 0]), 8)
        dll_name = rdata.put(dll.encode() + b"\0", 2)
        # Attributes 1: the descriptor's fields are addresses relative to the image.
        descriptor = struct.pack("<IIIIIIII", 1, dll_name, handles[dll], iats[dll], lookup, 0, 0, 0)
        rdata.patch(delay_at + 32 * index, descriptor)
    export_name = rdata.put(b"PyInit_pyxll\0", 2)
    module_name = rdata.put(b"pyxll.cp311-win_amd64.pyd\0", 2)
    functions_at = rdata.put(struct.pack("<I", helper + 16), 4)
    names_at = rdata.put(struct.pack("<I", export_name), 4)
    ordinals_at = rdata.put(struct.pack("<H", 0), 2)
    export_at = rdata.put(
        struct.pack(
            "<IIHHIIIIIII", 0, 0, 0, 0, module_name, 1, 1, 1, functions_at, names_at, ordinals_at
        ),
        4,
    )
    export_size = 40

    sections = [
        (b".text", text, 0x60000020),
        (b".rdata", rdata, 0x40000040),
        (b".data", data, 0xC0000040),
    ]
    directories = [(0, 0)] * 16
    directories[0] = (export_at, export_size)
    directories[1] = (descriptors_at, 20 * (len(imports) + 1))
    directories[13] = (delay_at, 32 * (len(delay_imports) + 1))
    headers_size = align(0x40 + 4 + 20 + 240 + 40 * len(sections), FILE_ALIGNMENT)
    raw = headers_size
    table = b""
    body = b""
    for name, section, characteristics in sections:
        raw_size = align(len(section.data), FILE_ALIGNMENT)
        table += struct.pack(
            "<8sIIIIIIHHI",
            name,
            len(section.data),
            section.rva,
            raw_size,
            raw,
            0,
            0,
            0,
            0,
            characteristics,
        )
        body += bytes(section.data).ljust(raw_size, b"\0")
        raw += raw_size
    image_size = align(DATA_RVA + len(data.data), SECTION_ALIGNMENT)
    optional = struct.pack(
        "<HBBIIIIIQIIHHHHHHIIIIHHQQQQII",
        0x20B,  # PE32+
        14,
        0,  # linker version
        len(text.data),
        len(rdata.data) + len(data.data),
        0,
        helper + 16,  # entry point
        TEXT_RVA,
        IMAGE_BASE,
        SECTION_ALIGNMENT,
        FILE_ALIGNMENT,
        6,
        0,
        0,
        0,
        6,
        0,
        0,
        image_size,
        headers_size,
        0,  # checksum
        2,  # Windows GUI subsystem
        0x0160,  # high-entropy ASLR, dynamic base, NX compatible
        0x100000,
        0x1000,
        0x100000,
        0x1000,
        0,
        16,
    ) + b"".join(struct.pack("<II", *entry) for entry in directories)
    file_header = struct.pack("<HHIIIHH", 0x8664, len(sections), 0, 0, 0, len(optional), 0x2022)
    dos = b"MZ".ljust(0x3C, b"\0") + struct.pack("<I", 0x40)
    headers = (dos + b"PE\0\0" + file_header + optional + table).ljust(headers_size, b"\0")
    return headers + body


def file_offset(data: bytes, rva: int) -> int:
    """Where an address of the image is in the file, by the section table."""
    (header,) = struct.unpack_from("<I", data, 0x3C)
    count, optional_size = (
        struct.unpack_from("<H", data, header + 6)[0],
        struct.unpack_from("<H", data, header + 20)[0],
    )
    table = header + 24 + optional_size
    for index in range(count):
        size, address, _, raw = struct.unpack_from("<IIII", data, table + 40 * index + 8)
        if address <= rva < address + size:
            return raw + rva - address
    raise AssertionError(f"0x{rva:x} is in no section")


def test_the_fixture_is_laid_out_as_a_linker_writes_it() -> None:
    data = linked_dll(IMPORTS, DELAY_IMPORTS)
    (header,) = struct.unpack_from("<I", data, 0x3C)
    assert data[header : header + 4] == b"PE\0\0"
    (directory,) = struct.unpack_from("<I", data, header + 24 + 112 + 8 * 13)
    assert RDATA_RVA <= directory < DATA_RVA
    # Each delay-load descriptor's two tables are apart and differ: the IAT, in
    # .data, holds the addresses of the load thunks in .text; the INT, in
    # .rdata, the addresses of the names.
    for index in range(len(DELAY_IMPORTS)):
        attributes, _, handle, iat, names = struct.unpack_from(
            "<IIIII", data, file_offset(data, directory) + 32 * index
        )
        assert attributes == 1
        assert DATA_RVA <= iat < DATA_RVA + SECTION_ALIGNMENT
        assert DATA_RVA <= handle < DATA_RVA + SECTION_ALIGNMENT
        assert RDATA_RVA <= names < DATA_RVA
        (thunk,) = struct.unpack_from("<Q", data, file_offset(data, iat))
        (name,) = struct.unpack_from("<Q", data, file_offset(data, names))
        assert TEXT_RVA <= thunk - IMAGE_BASE < RDATA_RVA
        assert data[file_offset(data, thunk - IMAGE_BASE)] == 0x48  # lea rax, [rip+slot]
        assert RDATA_RVA <= name < DATA_RVA or name & ORDINAL_FLAG
    assert read_pe(data).exports == ["PyInit_pyxll"]


def test_delay_loaded_names_come_from_the_name_table() -> None:
    pe = read_pe(linked_dll(IMPORTS, DELAY_IMPORTS))
    assert pe.imports == IMPORTS
    assert pe.delay_imports == {
        "zlib1.dll": ["inflate", "deflateEnd"],
        "libssl-3.dll": ["SSL_new", "#7"],
    }
    assert pe.dlls() == [*IMPORTS, *DELAY_IMPORTS]


@pytest.mark.parametrize(
    "delay_imports",
    [{}, {"zlib1.dll": ["inflate"]}, {"zlib1.dll": [1, 2], "bcrypt.dll": ["BCryptGenRandom"]}],
    ids=["none", "one", "ordinals-and-names"],
)
def test_delay_loaded_tables_of_other_shapes(delay_imports: dict[str, list[str | int]]) -> None:
    pe = read_pe(linked_dll(IMPORTS, delay_imports))
    assert pe.delay_imports == {
        dll: [f"#{f}" if isinstance(f, int) else f for f in functions]
        for dll, functions in delay_imports.items()
    }
