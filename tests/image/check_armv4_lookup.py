#!/usr/bin/env python3
"""Fail when the memory-base lookup can reach an instruction that ARMv4 lacks.

The lookup runs on every processor the image serves, ARMv4 included, and calls
Debian's libfdt, which is built for ARMv5TE.  This walks the linked image's
code from pick_memory_base_from_dtb through every direct branch and call, and
refuses any instruction newer than ARMv4 in the routines it reaches.  One is
allowed by name: libfdt's return from its refusal of a tree that is not
8-byte aligned, which the lookup never lets libfdt see.

    check_armv4_lookup.py --objdump OBJDUMP ELF
"""
import argparse
import re
import subprocess
import sys

ROOT = "pick_memory_base_from_dtb"
CONDITION = r"(?:eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?"
# ARMv4T, ARMv5 and later additions that the A32 ARMv4 set lacks.
NEWER = re.compile(r"^(?:bx|blx|bxj|clz|ldrd|strd|pld|bkpt|ldrex\w*|strex\w*|clrex|"
                   r"smul[bt][bt]|smla[bt][bt]|smlal[bt][bt]|smulw[bt]|smlaw[bt]|"
                   r"q(?:d?add|d?sub)|mcrr2?|mrrc2?|cdp2|ldc2\w*|stc2\w*|mcr2|mrc2|"
                   r"rev\w*|[su]xt\w*|movw|movt|[su]bfx|bfi|bfc|dmb|dsb|isb)" + CONDITION + r"$")
# (routine, mnemonic): instructions that the lookup's own checks keep it from.
ALLOWED = {("fdt_ro_probe_", "bx")}

FUNCTION = re.compile(r"^[0-9a-f]+ <(?P<name>[^>]+)>:$")
INSN = re.compile(r"^\s*[0-9a-f]+:\s+[0-9a-f]{8}\s+(?P<mnemonic>\S+)\s*(?P<operands>.*)$")
TARGET = re.compile(r"<(?P<name>[^>+]+)(?:\+0x[0-9a-f]+)?>")


def routines(objdump, elf):
    """{name: [(mnemonic, operands)]} of the code of an ELF."""
    out = subprocess.run([objdump, "-d", elf], check=True, capture_output=True, text=True).stdout
    table, current = {}, None
    for line in out.splitlines():
        m = FUNCTION.match(line)
        if m:
            current = table.setdefault(m["name"], [])
            continue
        m = INSN.match(line)
        if m and current is not None and not m["mnemonic"].startswith("."):
            current.append((m["mnemonic"], m["operands"]))
    return table


def reachable(table, root):
    seen, todo = set(), [root]
    while todo:
        name = todo.pop()
        if name in seen or name not in table:
            continue
        seen.add(name)
        for mnemonic, operands in table[name]:
            if re.match(r"^bl?" + CONDITION + r"$", mnemonic):
                m = TARGET.search(operands)
                if m:
                    todo.append(m["name"])
    return seen


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--objdump", required=True)
    ap.add_argument("elf")
    args = ap.parse_args()
    table = routines(args.objdump, args.elf)
    if ROOT not in table:
        print(f"FAIL no {ROOT} in {args.elf}")
        return 1
    names = reachable(table, ROOT)
    problems = []
    for name in sorted(names):
        for mnemonic, operands in table[name]:
            base = re.sub(CONDITION + "$", "", mnemonic) if NEWER.match(mnemonic) else None
            if base is not None and (name, base) not in ALLOWED:
                problems.append(f"{name}: {mnemonic} {operands}")
    for p in problems:
        print(f"FAIL beyond ARMv4 on the lookup's path: {p}")
    if problems:
        return 1
    print(f"ok: {len(names)} routines from {ROOT}, none beyond ARMv4 but {sorted(ALLOWED)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
