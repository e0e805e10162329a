#!/usr/bin/env python3
"""Fail when an object that runs before the fix-up holds an absolute address or needs a GOT.

The stub runs wherever the firmware loaded the image, before the start-up code
has fixed the address table, so everything it loads must be reached relative to
the program counter.  In sections that are loaded (flag A) only PC-relative and
branch relocations are allowed; debug sections do not count.  Zero-initialised
data (.bss, common symbols) is refused as well: that region belongs to the
start-up code, which clears it after the stub has handed over.

With --no-writable-data an object may hold no writable data at all: the
decoder's LZMA layers keep every bit of state in the record they are handed,
since each global of the -fpic decoder would cost a word of the image's full
address table.

usage: check_position_independent.py --readelf READELF [--no-writable-data] OBJECT...
"""
import argparse
import re
import subprocess
import sys

ALLOWED = {
    "R_ARM_NONE",
    "R_ARM_REL32",   # a literal-pool word holding symbol - (place + 8)
    "R_ARM_CALL",
    "R_ARM_JUMP24",
    "R_ARM_PREL31",  # unwind tables, should any appear
    "R_ARM_V4BX",    # ARMv4 interworking marker on "bx lr"
}

SECTION = re.compile(r"^\s*\[\s*\d+\]\s+(?P<name>\S+)\s+(?P<type>\S+)\s+[0-9a-f]+\s+[0-9a-f]+\s+"
                     r"(?P<size>[0-9a-f]+)\s+[0-9a-f]+\s+(?P<flags>[A-Za-z]*)\s")
RELOC_SECTION = re.compile(r"^Relocation section '(?P<name>[^']+)'")
RELOC = re.compile(r"^[0-9a-f]+\s+[0-9a-f]+\s+(?P<type>R_ARM_\S+)\s*(?:[0-9a-f]+\s+(?P<symbol>.*))?$")
SYMBOL = re.compile(r"^\s*\d+:\s+[0-9a-f]+\s+\d+\s+\S+\s+\S+\s+\S+\s+(?P<index>\S+)\s+(?P<name>\S+)")


def run(readelf, *args):
    return subprocess.run([readelf, "-W", *args], check=True, capture_output=True, text=True).stdout


def check(readelf, path, no_writable_data):
    problems = []
    sections = {}
    for line in run(readelf, "-S", path).splitlines():
        m = SECTION.match(line)
        if m:
            sections[m["name"]] = m
    for name, m in sections.items():
        if m["type"] == "NOBITS" and "A" in m["flags"] and int(m["size"], 16):
            problems.append(f"zero-initialised section {name} of 0x{m['size']} bytes")
        elif no_writable_data and "W" in m["flags"] and "A" in m["flags"] and int(m["size"], 16):
            problems.append(f"writable section {name} of 0x{m['size']} bytes")

    target = None
    for line in run(readelf, "-r", path).splitlines():
        m = RELOC_SECTION.match(line)
        if m:
            name = m["name"]
            target = name[4:] if name.startswith(".rel.") else name[5:] if name.startswith(".rela.") else name
            continue
        m = RELOC.match(line.strip())
        if not m or target is None:
            continue
        applied = sections.get(target)
        if applied is None or "A" not in applied["flags"]:
            continue
        if m["type"] not in ALLOWED:
            problems.append(f"{m['type']} against {m['symbol'] or '?'} in {target}")

    for line in run(readelf, "-s", path).splitlines():
        m = SYMBOL.match(line)
        if m and m["index"] == "COM":
            problems.append(f"common symbol {m['name']}")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--readelf", required=True)
    ap.add_argument("--no-writable-data", action="store_true")
    ap.add_argument("objects", nargs="+")
    args = ap.parse_args()
    failed = False
    for path in args.objects:
        for problem in check(args.readelf, path, args.no_writable_data):
            print(f"{path}: {problem}")
            failed = True
    if failed:
        print("these objects must reach everything relative to the PC and keep no zero-initialised data")
        return 1
    print(f"ok: {len(args.objects)} object(s) position independent, no GOT, no .bss")
    return 0


if __name__ == "__main__":
    sys.exit(main())
