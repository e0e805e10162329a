#!/usr/bin/env python3
"""Fail when compiled code of the image may load or store a misaligned word.

Under the firmware the MMU may be off, and ARM processors then fault on (or,
before ARMv6, rotate) a word or halfword access that is not aligned to its
size; QEMU does neither, so no boot there can show such an access.  The screen
description record has 32-bit fields two bytes off a word boundary, which the
code must reach a byte at a time.  This reads the disassembly of the given
objects and refuses every access whose immediate offset from its base register
is not a multiple of its size, taking every base register (the record, the
firmware's records, the stack) to be aligned to at least 8 bytes.

    check_aligned_access.py --objdump OBJDUMP OBJECT...
"""
import argparse
import re
import subprocess
import sys

CONDITION = r"(?:eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?"
# Mnemonic (without its condition) to the bytes it moves.
SIZES = {"ldr": 4, "str": 4, "ldrh": 2, "strh": 2, "ldrsh": 2, "ldrd": 8, "strd": 8}
ACCESS = re.compile(r"^(?P<base>ldrd|strd|ldrsh|ldrh|strh|ldr|str)" + CONDITION + r"$")
OFFSET = re.compile(r"\[(?P<register>r\d+|sp|fp|ip|lr),\s*#(?P<offset>-?\d+)\]")

FUNCTION = re.compile(r"^[0-9a-f]+ <(?P<name>[^>]+)>:$")
INSN = re.compile(r"^\s*(?P<address>[0-9a-f]+):\s+[0-9a-f]{8}\s+(?P<mnemonic>\S+)\s*(?P<operands>.*)$")


def misaligned(objdump, path):
    out = subprocess.run([objdump, "-d", path], check=True, capture_output=True, text=True).stdout
    problems, function, accesses = [], None, 0
    for line in out.splitlines():
        m = FUNCTION.match(line)
        if m:
            function = m["name"]
            continue
        m = INSN.match(line)
        if not m:
            continue
        access = ACCESS.match(m["mnemonic"])
        operand = OFFSET.search(m["operands"])
        if not access or not operand or operand["register"] == "pc":
            continue
        accesses += 1
        size = SIZES[access["base"]]
        if int(operand["offset"]) % min(size, 8) != 0:
            problems.append(f"{path}: {function}+0x{m['address']}: {m['mnemonic']} {m['operands']}")
    return problems, accesses


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--objdump", required=True)
    ap.add_argument("objects", nargs="+")
    args = ap.parse_args()
    problems, accesses = [], 0
    for path in args.objects:
        found, count = misaligned(args.objdump, path)
        problems += found
        accesses += count
    for p in problems:
        print(f"FAIL misaligned access: {p}")
    if accesses == 0:
        print("FAIL no memory access with an immediate offset found: the disassembly was not read")
        return 1
    if problems:
        return 1
    print(f"ok: {accesses} accesses with immediate offsets in {len(args.objects)} objects, all aligned")
    return 0


if __name__ == "__main__":
    sys.exit(main())
