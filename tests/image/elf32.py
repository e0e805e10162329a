"""A small reader of 32-bit little-endian ELF files: sections, symbols and
the relocations a link with --emit-relocs keeps.  Standard library only, so
that the checks do not depend on the toolchain's own view of the file."""
import struct
from dataclasses import dataclass

SHT_SYMTAB = 2
SHT_REL = 9
SHT_RELA = 4
SHF_ALLOC = 0x2

# ARM relocation types whose result depends on where the target lies, not on
# the distance to it: a word holding one of them is wrong once the image runs
# anywhere but its link address.
ABSOLUTE_RELOCATIONS = {
    2: "R_ARM_ABS32",
    5: "R_ARM_ABS16",
    6: "R_ARM_ABS12",
    7: "R_ARM_THM_ABS5",
    8: "R_ARM_ABS8",
    38: "R_ARM_TARGET1",
    43: "R_ARM_MOVW_ABS_NC",
    44: "R_ARM_MOVT_ABS",
    47: "R_ARM_THM_MOVW_ABS_NC",
    48: "R_ARM_THM_MOVT_ABS",
    55: "R_ARM_ABS32_NOI",
    95: "R_ARM_GOT_ABS",
}


@dataclass
class Section:
    name: str
    type: int
    flags: int
    addr: int
    offset: int
    size: int
    link: int
    info: int
    entsize: int


@dataclass
class Symbol:
    name: str
    value: int
    size: int
    type: int  # STT_*: 0 none, 1 object, 2 function, 3 section
    section: int


@dataclass
class Relocation:
    offset: int  # the address of the word it applies to
    type: int
    symbol: str
    section: str  # the section it applies to


class Elf32:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 1 or d[5] != 1:
            raise ValueError(f"{path}: not a 32-bit little-endian ELF file")
        (shoff,) = struct.unpack_from("<I", d, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", d, 0x2E)
        raw = [struct.unpack_from("<IIIIIIIIII", d, shoff + i * shentsize) for i in range(shnum)]
        names = raw[shstrndx]
        self.sections = [
            Section(self._string(names[4], r[0]), r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[9])
            for r in raw
        ]
        self.symbols = self._read_symbols()

    def _string(self, table_offset, index):
        end = self.data.index(b"\0", table_offset + index)
        return self.data[table_offset + index:end].decode()

    def _read_symbols(self):
        symbols = []
        for s in self.sections:
            if s.type != SHT_SYMTAB:
                continue
            strings = self.sections[s.link].offset
            for at in range(s.offset, s.offset + s.size, 16):
                name, value, size, info, _, shndx = struct.unpack_from("<IIIBBH", self.data, at)
                symbols.append(Symbol(self._string(strings, name), value, size, info & 0xF, shndx))
        return symbols

    def section(self, name):
        for s in self.sections:
            if s.name == name:
                return s
        raise KeyError(f"no section {name}")

    def symbol(self, name):
        """The global (or only) symbol of that name."""
        found = [s for s in self.symbols if s.name == name]
        if not found:
            raise KeyError(f"no symbol {name}")
        return found[-1]

    def has_symbol(self, name):
        return any(s.name == name for s in self.symbols)

    def relocations(self, allocated_only=True):
        """The relocations kept in the file, for the sections they apply to."""
        symtab = next((s for s in self.sections if s.type == SHT_SYMTAB), None)
        out = []
        for s in self.sections:
            if s.type not in (SHT_REL, SHT_RELA):
                continue
            target = self.sections[s.info]
            if allocated_only and not target.flags & SHF_ALLOC:
                continue
            step = 8 if s.type == SHT_REL else 12
            for at in range(s.offset, s.offset + s.size, step):
                offset, info = struct.unpack_from("<II", self.data, at)
                name = ""
                if symtab is not None and info >> 8:
                    sym_at = symtab.offset + 16 * (info >> 8)
                    (name_index,) = struct.unpack_from("<I", self.data, sym_at)
                    name = self._string(self.sections[symtab.link].offset, name_index)
                out.append(Relocation(offset, info & 0xFF, name, target.name))
        return out


def absolute_relocations(elf, allowed_ranges=()):
    """Absolute relocations in allocated sections outside the allowed
    [start, end) address ranges."""
    return [
        r for r in elf.relocations()
        if r.type in ABSOLUTE_RELOCATIONS
        and not any(start <= r.offset < end for start, end in allowed_ranges)
    ]
