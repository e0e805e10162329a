#!/usr/bin/env python3
"""Check the objects of the decompressor and its fatal path against the image layout.

- The symbols that its -fpic code reaches through GOT words are exactly the
  ten words of the global address table.
- Its zero-initialised data totals 0x418 bytes, and it has no initialised
  writable data and no common symbols.
- The halt routine and the character output need neither stack nor globals:
  their only relocation is the call from one to the other, and no instruction
  of theirs names sp.  Both must be among the objects, so that a build list
  that loses them fails here rather than passing unchecked.

usage: check_decoder_data.py --readelf R --objdump D OBJECT...
"""
import argparse
import re
import subprocess
import sys

ADDRESS_TABLE = {
    "payload_start", "payload_end", "halt_with_message",
    "heap_start", "heap_end", "heap_next", "heap_alloc_count",
    "output_base", "machine_number", "crc32_table",
}
ZERO_DATA_SIZE = 0x418
STACKLESS = ("halt_with_message", "char_output_write")
# Relocations that make the linker create a GOT word for their symbol.
GOT_WORD_RELOCATIONS = {"R_ARM_GOT_BREL", "R_ARM_GOT_PREL", "R_ARM_GOT_ABS", "R_ARM_GOT_BREL12",
                        "R_ARM_GOT32"}

RELOC_LINE = re.compile(r"^[0-9a-f]+\s+[0-9a-f]+\s+(?P<type>R_ARM_\w+)\s+[0-9a-f]+\s+(?P<sym>\S+)")
SECTION_LINE = re.compile(r"^\s*\[\s*\d+\]\s+(?P<name>\S+)\s+(?P<type>\S+)\s+[0-9a-f]+\s+[0-9a-f]+\s+"
                          r"(?P<size>[0-9a-f]+)\s+\S+\s+(?P<flags>\S*)")


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def relocations(readelf, obj):
    section = None
    for line in run(readelf, "-rW", obj).splitlines():
        m = re.match(r"^Relocation section '\.rel\.?(?P<target>[^']*)'", line)
        if m:
            section = m.group("target")
            continue
        m = RELOC_LINE.match(line)
        if m:
            yield section, m.group("type"), m.group("sym")


def sections(readelf, obj):
    for line in run(readelf, "-SW", obj).splitlines():
        m = SECTION_LINE.match(line)
        if m:
            yield m.group("name"), m.group("type"), int(m.group("size"), 16), m.group("flags")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--readelf", required=True)
    ap.add_argument("--objdump", required=True)
    ap.add_argument("objects", nargs="+")
    args = ap.parse_args()
    problems = []

    got_symbols = set()
    zero_data = 0
    stackless_seen = set()
    for obj in args.objects:
        for section, kind, sym in relocations(args.readelf, obj):
            if kind in GOT_WORD_RELOCATIONS:
                got_symbols.add(sym)
            if any(section == ".text." + name for name in STACKLESS):
                if (kind, sym) != ("R_ARM_CALL", "char_output_write"):
                    problems.append(f"{obj}: {section} has relocation {kind} {sym}")
        for name, kind, size, flags in sections(args.readelf, obj):
            if kind == "NOBITS" and "W" in flags:
                zero_data += size
            elif kind == "PROGBITS" and "W" in flags and size:
                problems.append(f"{obj}: initialised writable data in {name} ({size} bytes)")
        for line in run(args.readelf, "-sW", obj).splitlines():
            if re.search(r"\sCOM\s", line):
                problems.append(f"{obj}: common symbol: {line.split()[-1]}")
        disassembly = run(args.objdump, "-d", obj)
        for name in STACKLESS:
            body = re.search(rf"<{name}>:\n(.*?)(?:\n\n|\Z)", disassembly, re.S)
            if body:
                stackless_seen.add(name)
                if re.search(r"\bsp\b|push|pop", body.group(1)):
                    problems.append(f"{obj}: {name} uses the stack")

    for name in STACKLESS:
        if name not in stackless_seen:
            problems.append(f"{name} is in none of the objects")
    if got_symbols != ADDRESS_TABLE:
        problems.append(f"GOT words: extra {sorted(got_symbols - ADDRESS_TABLE)}, "
                        f"missing {sorted(ADDRESS_TABLE - got_symbols)}")
    if zero_data != ZERO_DATA_SIZE:
        problems.append(f"zero-initialised data is {zero_data:#x} bytes, not {ZERO_DATA_SIZE:#x}")
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"ok: {len(got_symbols)} address-table words, {zero_data:#x} bytes of zero data, "
          f"halt and character output stackless")
    return 0


if __name__ == "__main__":
    sys.exit(main())
