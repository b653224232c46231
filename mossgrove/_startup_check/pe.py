"""A PE file's exports and the DLLs it imports, from its import table and from
its delay-load table, read with the standard library alone.

The start-up check reads the built module with it on Windows, and
scripts/check_pe_imports.py loads this file by its path to read the wheels'
modules: it imports nothing from the package.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

# The data directories read: their index in the optional header.
EXPORT_DIRECTORY, IMPORT_DIRECTORY, DELAY_IMPORT_DIRECTORY = 0, 1, 13


@dataclass
class PeFile:
    """A PE image's machine, export names and imports: DLL name -> the
    functions taken from it by name, or by #ordinal."""

    machine: int
    exports: list[str] = field(default_factory=list)
    imports: dict[str, list[str]] = field(default_factory=dict)
    delay_imports: dict[str, list[str]] = field(default_factory=dict)

    def dlls(self) -> list[str]:
        """The DLL names of the import table, then of the delay-load table."""
        return [*self.imports, *self.delay_imports]


class _Image:
    def __init__(self, data: bytes) -> None:
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        (header,) = struct.unpack_from("<I", data, 0x3C)
        if data[header : header + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        self.machine, section_count = struct.unpack_from("<HH", data, header + 4)
        (optional_size,) = struct.unpack_from("<H", data, header + 20)
        optional = header + 24
        (magic,) = struct.unpack_from("<H", data, optional)
        if magic not in (0x10B, 0x20B):
            raise ValueError(f"unknown optional header 0x{magic:x}")
        self.wide = magic == 0x20B
        (self.image_base,) = struct.unpack_from(
            "<Q" if self.wide else "<I", data, optional + (24 if self.wide else 28)
        )
        self.directories = optional + (112 if self.wide else 96)
        (self.directory_count,) = struct.unpack_from("<I", data, self.directories - 4)
        self.sections = [
            struct.unpack_from("<IIII", data, optional + optional_size + 40 * index + 8)
            for index in range(section_count)
        ]

    def directory(self, index: int) -> int:
        """The address of a data directory, 0 when the image has none."""
        if index >= self.directory_count:
            return 0
        (address,) = struct.unpack_from("<I", self.data, self.directories + 8 * index)
        return address

    def offset(self, rva: int) -> int:
        for virtual_size, address, raw_size, raw_offset in self.sections:
            if address <= rva < address + max(virtual_size, raw_size):
                return raw_offset + rva - address
        raise ValueError(f"address 0x{rva:x} is in no section")

    def text(self, rva: int) -> str:
        start = self.offset(rva)
        return self.data[start : self.data.index(b"\0", start)].decode("ascii")

    def exports(self) -> list[str]:
        table = self.directory(EXPORT_DIRECTORY)
        if not table:
            return []
        count, _, names = struct.unpack_from("<III", self.data, self.offset(table) + 24)
        return [
            self.text(struct.unpack_from("<I", self.data, self.offset(names) + 4 * index)[0])
            for index in range(count)
        ]

    def functions(self, rva: int, base: int = 0) -> list[str]:
        """The names (or #ordinals) of an import lookup table; none when it has no
        address. base: what to take off the entries, when they are addresses."""
        if not rva:
            return []
        size, ordinal = (8, 1 << 63) if self.wide else (4, 1 << 31)
        at = self.offset(rva)
        found = []
        while True:
            (value,) = struct.unpack_from("<Q" if self.wide else "<I", self.data, at)
            if value == 0:
                return found
            if value & ordinal:
                found.append(f"#{value & 0xFFFF}")
            else:
                found.append(self.text((value & 0x7FFFFFFF) - base + 2))  # past the hint
            at += size

    def descriptors(self, index: int, size: int) -> list[bytes]:
        """The descriptors of an import directory, up to the all-zero one that ends it."""
        table = self.directory(index)
        if not table:
            return []
        at = self.offset(table)
        found = []
        while True:
            descriptor = self.data[at : at + size]
            if len(descriptor) < size:
                raise ValueError("the import table runs past the end of the file")
            if descriptor == bytes(size):
                return found
            found.append(descriptor)
            at += size

    def imports(self) -> dict[str, list[str]]:
        imports: dict[str, list[str]] = {}
        for descriptor in self.descriptors(IMPORT_DIRECTORY, 20):
            lookup, _, _, name, addresses = struct.unpack_from("<IIIII", descriptor)
            imports.setdefault(self.text(name), []).extend(self.functions(lookup or addresses))
        return imports

    def delay_imports(self) -> dict[str, list[str]]:
        imports: dict[str, list[str]] = {}
        for descriptor in self.descriptors(DELAY_IMPORT_DIRECTORY, 32):
            attributes, name, _, _, lookup = struct.unpack_from("<IIIII", descriptor)
            # Attribute bit 0 clear: the old form, which holds addresses, not RVAs.
            base = 0 if attributes & 1 else self.image_base
            functions = self.functions(lookup - base if lookup else 0, base)
            imports.setdefault(self.text(name - base), []).extend(functions)
        return imports


def read_pe(data: bytes) -> PeFile:
    """The export names and the imports of a PE image; ValueError when it cannot be read."""
    try:
        image = _Image(data)
        return PeFile(image.machine, image.exports(), image.imports(), image.delay_imports())
    except (struct.error, ValueError, UnicodeDecodeError) as error:
        raise ValueError(f"not a PE file with a readable import table: {error}") from None


def pe_imports(data: bytes) -> list[str]:
    """The DLL names of a PE file's import table, then of its delay-load table."""
    return read_pe(data).dlls()
