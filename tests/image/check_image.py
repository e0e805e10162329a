#!/usr/bin/env python3
"""Check a linked boot image against the layout that loaders and the start-up
code rely on.

Every expected number is typed here, from the layout's own rules, not taken
from the build: the header words, every PE field and section entry, the size
table and the payload trailer, the PE image size (which covers the heap), the
address table, the zero-initialised data, the stack top, the start-up link
table, and that the only absolute relocations lie in the address table, the
start-up link table and the header fields.

    check_image.py --image IMG --elf ELF --kernel KERNEL
    check_image.py --trailer-residues IMG IMG IMG IMG
"""
import argparse
import lzma
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from elf32 import ABSOLUTE_RELOCATIONS, Elf32, absolute_relocations  # noqa: E402

HEADER_AREA = 0x1000
DATA_SIZE = 0x200
ZERO_DATA_SIZE = 0x418
STACK_SIZE = 0x1000
HEAP_SIZE = 0x10000
KERNEL_RUN_OFFSET = 0x8000
SECTION_ALIGNMENT = 0x1000
FILE_ALIGNMENT = 0x200
LINK_TABLE_WORDS = 9
# The early cache decision's threshold lies this far beyond the zero data.
EARLY_CACHE_MARGIN = 0x103FF8

# What the decompressor reaches through the address table, one word each.
ADDRESS_TABLE_SYMBOLS = (
    "payload_start", "payload_end", "halt_with_message",
    "heap_start", "heap_end", "heap_next", "heap_alloc_count",
    "output_base", "machine_number", "crc32_table",
    # libfdt's stack guard: a word of the read-only data, which the start-up
    # code points the GOT word at before libfdt runs (boot/stack_guard.S).
    "__stack_chk_guard",
)
ZERO_DATA_VARIABLES = {
    "heap_start": 4, "heap_end": 4, "heap_next": 4, "heap_alloc_count": 4,
    "output_base": 4, "machine_number": 4, "crc32_table": 0x400,
}

# Header words that hold link-time places, so carry absolute relocations:
# end address, size-table offset, SizeOfCode, SizeOfInitializedData,
# AddressOfEntryPoint, BaseOfData, SizeOfImage, and the layout-dependent
# words of the two section entries.
HEADER_RELOCATED_WORDS = (0x2C, 0x38, 0x5C, 0x60, 0x68, 0x70, 0x90,
                          0xF0, 0xF8, 0x118, 0x11C, 0x124)

XZ_HEADER_MAGIC = b"\xfd7zXZ\x00"
XZ_FOOTER_MAGIC = b"YZ"
XZ_CHECK_CRC32 = 1
FILTER_ARM = 0x07
FILTER_LZMA2 = 0x21
LZMA_PROPERTIES_LC2_LP2_PB2 = (2 * 5 + 2) * 9 + 2


def align_up(value, alignment):
    return (value + alignment - 1) & ~(alignment - 1)


class Checker:
    def __init__(self, name):
        self.name = name
        self.failures = []

    def expect(self, what, actual, expected):
        if actual != expected:
            self.failures.append(f"{what}: is {_show(actual)}, expected {_show(expected)}")

    def require(self, what, condition):
        if not condition:
            self.failures.append(what)


def _show(value):
    if isinstance(value, int):
        return f"{value:#x}"
    if isinstance(value, (tuple, list)) and all(isinstance(v, int) for v in value):
        return "(" + ", ".join(f"{v:#x}" for v in value) + ")"
    return repr(value)


class Image:
    """The image's bytes and the places that follow from its own words."""

    def __init__(self, data):
        self.data = data
        self.size_table = self.word(0x38)
        self.trailer = self.word(self.size_table + 8)
        self.data_start = align_up(self.trailer + 4, SECTION_ALIGNMENT)
        self.file_end = self.data_start + DATA_SIZE
        self.zero_data_end = self.file_end + ZERO_DATA_SIZE
        self.stack_top = self.zero_data_end + STACK_SIZE
        self.heap_end = self.stack_top + HEAP_SIZE
        # .data's virtual extent reaches the heap's end (the UEFI road's heap
        # must be memory the firmware gave the image).
        self.data_virtual_size = align_up(self.heap_end, FILE_ALIGNMENT) - self.data_start
        self.size_of_image = align_up(self.data_start + self.data_virtual_size, SECTION_ALIGNMENT)

    def word(self, offset):
        return struct.unpack_from("<I", self.data, offset)[0]

    def half(self, offset):
        return struct.unpack_from("<H", self.data, offset)[0]


def check_boot_header(c, img):
    expected = [0xE2255A4D, 0xE2255A4D] + [0xE1A00000] * 6 + [
        0xEA0003F6,          # branch to 0x1000
        0x016F2818,          # magic
        0,                   # start address
        img.file_end,        # end address = length of the file
        0x04030201,
        0x45454545,
        img.size_table,
        0x40,
    ]
    for i, value in enumerate(expected):
        c.expect(f"header word {4 * i:#04x}", img.word(4 * i), value)
    c.expect("file length", len(img.data), img.file_end)
    c.expect("DOS signature", img.data[:2], b"MZ")


def check_pe_header(c, img, entry_point):
    d = img.data
    c.expect("PE signature", d[0x40:0x44], b"PE\0\0")
    fields = [
        # (offset, width, name, expected)
        (0x44, 2, "Machine", 0x01C2),
        (0x46, 2, "NumberOfSections", 2),
        (0x48, 4, "TimeDateStamp", 0),
        (0x4C, 4, "PointerToSymbolTable", 0),
        (0x50, 4, "NumberOfSymbols", 0),
        (0x54, 2, "SizeOfOptionalHeader", 0x90),
        (0x56, 2, "Characteristics", 0x0306),
        (0x58, 2, "Magic", 0x010B),
        (0x5C, 4, "SizeOfCode", img.data_start - 0x1000),
        (0x60, 4, "SizeOfInitializedData", img.data_virtual_size),
        (0x64, 4, "SizeOfUninitializedData", 0),
        (0x68, 4, "AddressOfEntryPoint", entry_point),
        (0x6C, 4, "BaseOfCode", 0x1000),
        (0x70, 4, "BaseOfData", img.data_start),
        (0x74, 4, "ImageBase", 0),
        (0x78, 4, "SectionAlignment", SECTION_ALIGNMENT),
        (0x7C, 4, "FileAlignment", FILE_ALIGNMENT),
        (0x80, 2, "MajorOperatingSystemVersion", 0),
        (0x82, 2, "MinorOperatingSystemVersion", 0),
        (0x84, 2, "MajorImageVersion", 1),
        (0x86, 2, "MinorImageVersion", 0),
        (0x88, 2, "MajorSubsystemVersion", 0),
        (0x8A, 2, "MinorSubsystemVersion", 0),
        (0x8C, 4, "Win32VersionValue", 0),
        (0x90, 4, "SizeOfImage", img.size_of_image),
        (0x94, 4, "SizeOfHeaders", 0x1000),
        (0x98, 4, "CheckSum", 0),
        (0x9C, 2, "Subsystem", 10),
        (0x9E, 2, "DllCharacteristics", 0),
        (0xA0, 4, "SizeOfStackReserve", 0),
        (0xA4, 4, "SizeOfStackCommit", 0),
        (0xA8, 4, "SizeOfHeapReserve", 0),
        (0xAC, 4, "SizeOfHeapCommit", 0),
        (0xB0, 4, "LoaderFlags", 0),
        (0xB4, 4, "NumberOfRvaAndSizes", 6),
    ]
    for offset, width, name, value in fields:
        actual = img.half(offset) if width == 2 else img.word(offset)
        c.expect(f"PE {name} ({offset:#x})", actual, value)
    c.expect("PE MajorLinkerVersion", d[0x5A], 2)
    c.expect("PE MinorLinkerVersion", d[0x5B], 20)
    c.expect("PE data directories", d[0xB8:0xE8], bytes(48))
    size_of_image = img.word(0x90)
    c.require(f"SizeOfImage {size_of_image:#x} is not a multiple of 0x1000",
              size_of_image % SECTION_ALIGNMENT == 0)
    c.require(f"SizeOfImage {size_of_image:#x} does not reach the heap's end {img.heap_end:#x}",
              size_of_image >= img.heap_end)
    c.require(f"entry point {entry_point:#x} is not an A32 address inside .text",
              0x1000 <= entry_point < img.data_start and entry_point % 4 == 0)


def check_section_entries(c, img):
    text_size = img.data_start - 0x1000
    entries = [
        (0xE8, b".text\0\0\0", text_size, 0x1000, text_size, 0x1000, 0x60000020),
        (0x110, b".data\0\0\0", img.data_virtual_size, img.data_start, DATA_SIZE,
         img.data_start, 0xC0000040),
    ]
    for at, name, vsize, vaddr, raw_size, raw_pointer, characteristics in entries:
        label = name.rstrip(b"\0").decode()
        c.expect(f"section {label} Name", img.data[at:at + 8], name)
        for offset, field, value in ((8, "VirtualSize", vsize), (12, "VirtualAddress", vaddr),
                                     (16, "SizeOfRawData", raw_size),
                                     (20, "PointerToRawData", raw_pointer),
                                     (24, "PointerToRelocations", 0),
                                     (28, "PointerToLinenumbers", 0),
                                     (36, "Characteristics", characteristics)):
            c.expect(f"section {label} {field}", img.word(at + offset), value)
        c.expect(f"section {label} relocation and line counts", img.word(at + 32), 0)


def check_header_padding(c, img):
    c.expect("padding words at 0x138", (img.word(0x138), img.word(0x13C)), (0xE320F000, 0xE320F000))
    c.require("header area 0x140-0xfff is not zero", img.data[0x140:HEADER_AREA] == bytes(HEADER_AREA - 0x140))


def check_size_table(c, img, kernel):
    t = img.size_table
    c.require(f"size table at {t:#x} is not 4-byte aligned", t % 4 == 0)
    words = struct.unpack_from("<7I", img.data, t)
    c.expect("size table", words,
             (6, 0x5A534C4B, img.trailer, zlib.crc32(kernel), KERNEL_RUN_OFFSET, HEAP_SIZE, 0))
    c.expect("size table tag bytes", img.data[t + 4:t + 8], b"KLSZ")
    c.expect("payload size trailer", img.word(img.trailer), len(kernel))
    c.require("zero bytes must follow the trailer up to .data",
              img.data[img.trailer + 4:img.data_start] == bytes(img.data_start - img.trailer - 4))


def read_varint(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


def check_stream_framing(c, stream):
    """Header, footer, the block header's filter chain and the LZMA2 settings."""
    c.expect("xz header magic", stream[:6], XZ_HEADER_MAGIC)
    c.expect("xz stream flags (check type)", stream[6:8], bytes([0, XZ_CHECK_CRC32]))
    c.expect("xz footer magic", stream[-2:], XZ_FOOTER_MAGIC)
    c.expect("xz footer flags", stream[-4:-2], stream[6:8])
    block_header_size = (stream[12] + 1) * 4
    flags = stream[13]
    c.expect("xz block: filter count", (flags & 3) + 1, 2)
    c.expect("xz block: sizes in the header", flags & 0xC0, 0)
    at = 14
    chain = []
    for _ in range((flags & 3) + 1):
        filter_id, at = read_varint(stream, at)
        property_size, at = read_varint(stream, at)
        chain.append((filter_id, property_size))
        at += property_size
    c.expect("xz filter chain (id, property size)", chain, [(FILTER_ARM, 0), (FILTER_LZMA2, 1)])
    first_chunk = 12 + block_header_size
    control = stream[first_chunk]
    if control >= 0xC0:  # an LZMA chunk that sets new properties
        c.expect("LZMA properties (lc, lp, pb = 2, 2, 2)", stream[first_chunk + 5],
                 LZMA_PROPERTIES_LC2_LP2_PB2)


def check_payload(c, img, elf, kernel):
    start = elf.symbol("payload_start").value
    c.expect("payload_end", elf.symbol("payload_end").value, img.trailer + 4)
    c.expect("payload_size_trailer", elf.symbol("payload_size_trailer").value, img.trailer)
    stream = img.data[start:img.trailer]
    c.require(f"xz stream length {len(stream)} is not a multiple of 4", len(stream) % 4 == 0)
    check_stream_framing(c, stream)
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
    try:
        unpacked = decoder.decompress(stream)
    except lzma.LZMAError as e:
        c.failures.append(f"the payload does not decode: {e}")
        return
    c.require("the payload's stream does not end where the trailer begins",
              decoder.eof and not decoder.unused_data)
    c.require("the payload does not unpack to the kernel", unpacked == kernel)


def check_address_table(c, img, elf):
    words = struct.unpack_from(f"<{len(ADDRESS_TABLE_SYMBOLS)}I", img.data, img.data_start)
    expected = {elf.symbol(name).value: name for name in ADDRESS_TABLE_SYMBOLS}
    c.expect("address table words (as a set, order is the build's)",
             sorted(words), sorted(expected))
    c.require("an address-table word appears twice", len(set(words)) == len(words))
    guard = elf.symbol("__stack_chk_guard").value
    c.require(f"libfdt's stack guard at {guard:#x} is not a read-only word that a move copies",
              img.size_table + 4 * 7 <= guard < elf.symbol("payload_start").value
              and guard % 4 == 0)
    c.expect("global_address_table", elf.symbol("global_address_table").value, img.data_start)
    c.expect("global_address_table_end", elf.symbol("global_address_table_end").value,
             img.data_start + 4 * len(ADDRESS_TABLE_SYMBOLS))
    # After the table: the EFI stub's initialised variables, then zeros.
    table_end = img.data_start + 4 * len(ADDRESS_TABLE_SYMBOLS)
    allowed = [(s.value, s.value + s.size) for s in elf.symbols
               if s.type == 1 and table_end <= s.value < img.file_end]
    stray = [a for a in range(table_end, img.file_end)
             if img.data[a] != 0 and not any(lo <= a < hi for lo, hi in allowed)]
    if stray:
        c.failures.append(f".data holds non-zero bytes outside any variable, first at {stray[0]:#x}")


def check_run_time_regions(c, img, elf):
    bss = elf.section(".bss")
    c.expect("zero-initialised data start (.bss)", bss.addr, img.file_end)
    c.expect("zero-initialised data size", bss.size, ZERO_DATA_SIZE)
    for name, size in ZERO_DATA_VARIABLES.items():
        s = elf.symbol(name)
        c.require(f"{name} lies outside the zero-initialised data",
                  img.file_end <= s.value and s.value + size <= img.zero_data_end)
        c.expect(f"size of {name}", s.size, size)
    c.expect("sum of the zero-initialised variables", sum(ZERO_DATA_VARIABLES.values()), ZERO_DATA_SIZE)
    c.expect("zero_initialised_data", elf.symbol("zero_initialised_data").value, img.file_end)
    c.expect("zero_initialised_data_end", elf.symbol("zero_initialised_data_end").value,
             img.zero_data_end)
    c.expect("startup_stack_top", elf.symbol("startup_stack_top").value, img.stack_top)
    c.require(f"stack top {img.stack_top:#x} is not a multiple of 8", img.stack_top % 8 == 0)
    c.expect("heap_region", elf.symbol("heap_region").value, img.stack_top)
    c.expect("heap_region_end", elf.symbol("heap_region_end").value, img.heap_end)


def check_code_places(c, img, elf):
    c.expect("boot_entry", elf.symbol("boot_entry").value, 0x1000)
    c.expect("size_table symbol", elf.symbol("size_table").value, img.size_table)
    late = [s.name for s in elf.symbols
            if s.type == 2 and s.value >= img.size_table and s.section != 0]
    c.require(f"code lies behind the size table: {late}", not late)
    for name in ("hyp_handoff_vectors", "hyp_stub_vector_table"):
        if elf.has_symbol(name):
            c.require(f"{name} is not 32-byte aligned", elf.symbol(name).value % 32 == 0)


def check_link_table(c, img, elf):
    """startup_link_table: link addresses in words 0-4, distances in 5-8."""
    if not elf.has_symbol("startup_link_table"):
        return
    table = elf.symbol("startup_link_table").value
    words = struct.unpack_from(f"<{LINK_TABLE_WORDS}I", img.data, table)
    gat_end = img.data_start + 4 * len(ADDRESS_TABLE_SYMBOLS)
    early = elf.symbol("early_cache_decision").value
    expected = [table, img.file_end, img.zero_data_end, img.data_start, gat_end,
                img.stack_top - (table + 20), img.file_end - (table + 20),
                img.zero_data_end + EARLY_CACHE_MARGIN - early, img.trailer - (table + 32)]
    names = ("its own address", "zero data start", "zero data end", "address table start",
             "address table end", "stack top from word 5", "end of file from word 5",
             "early-cache threshold from early_cache_decision", "size trailer from word 8")
    for i, (name, want) in enumerate(zip(names, expected)):
        c.expect(f"startup_link_table word {i}: {name}", words[i], want & 0xFFFFFFFF)


def check_relocations(c, img, elf):
    allowed = [(w, w + 4) for w in HEADER_RELOCATED_WORDS]
    allowed.append((img.data_start, img.data_start + 4 * len(ADDRESS_TABLE_SYMBOLS)))
    if elf.has_symbol("startup_link_table"):
        table = elf.symbol("startup_link_table").value
        allowed.append((table, table + 4 * LINK_TABLE_WORDS))
    for r in absolute_relocations(elf, allowed):
        c.failures.append(f"absolute relocation {ABSOLUTE_RELOCATIONS[r.type]} against "
                          f"'{r.symbol}' at {r.offset:#x} in {r.section}")
    c.require("the header's relocations are missing: was the image linked with --emit-relocs?",
              any(r.offset == 0x2C for r in elf.relocations()))


def check_image(image_path, elf_path, kernel_path):
    c = Checker(image_path)
    with open(image_path, "rb") as f:
        img = Image(f.read())
    with open(kernel_path, "rb") as f:
        kernel = f.read()
    elf = Elf32(elf_path)
    check_boot_header(c, img)
    check_pe_header(c, img, elf.symbol("uefi_image_entry").value)
    check_section_entries(c, img)
    check_header_padding(c, img)
    check_size_table(c, img, kernel)
    check_payload(c, img, elf, kernel)
    check_address_table(c, img, elf)
    check_run_time_regions(c, img, elf)
    check_code_places(c, img, elf)
    check_link_table(c, img, elf)
    check_relocations(c, img, elf)
    return c, img


def check_trailer_residues(paths):
    residues = []
    for path in paths:
        with open(path, "rb") as f:
            residues.append(Image(f.read()).trailer % 4)
    print("trailer offsets modulo 4:", residues)
    return sorted(residues) == [0, 1, 2, 3]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--image")
    ap.add_argument("--elf")
    ap.add_argument("--kernel")
    ap.add_argument("--trailer-residues", nargs="+", metavar="IMAGE",
                    help="only check that these images put the trailer at 0, 1, 2 and 3 mod 4")
    args = ap.parse_args()
    if args.trailer_residues:
        return 0 if check_trailer_residues(args.trailer_residues) else 1
    if not (args.image and args.elf and args.kernel):
        ap.error("--image, --elf and --kernel are needed")
    c, img = check_image(args.image, args.elf, args.kernel)
    for failure in c.failures:
        print(f"FAIL {failure}")
    if c.failures:
        print(f"{len(c.failures)} layout fault(s) in {args.image}")
        return 1
    print(f"ok: {args.image}: {len(img.data)} bytes, trailer at {img.trailer:#x} "
          f"({img.trailer % 4} mod 4), SizeOfImage {img.size_of_image:#x}, "
          f"stack top {img.stack_top:#x}, heap end {img.heap_end:#x}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
