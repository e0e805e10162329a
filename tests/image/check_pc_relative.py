#!/usr/bin/env python3
"""Fail when code that runs before the address-table fix-up could use a link address.

Such code (the memory-base lookup) runs wherever the image was loaded while
the GOT still holds link addresses, so its objects may carry only relocations
that resolve relative to the pc: branches and calls, pc-relative and
GOT-relative offsets.  An absolute word (a global's address, a table of
pointers) or a load of a GOT word would hold a link address at that moment.

usage: check_pc_relative.py --readelf READELF OBJECT...
"""
import argparse
import re
import subprocess
import sys

PC_RELATIVE = {"R_ARM_CALL", "R_ARM_JUMP24", "R_ARM_PC24", "R_ARM_REL32", "R_ARM_GOTOFF32",
               "R_ARM_BASE_PREL", "R_ARM_PLT32", "R_ARM_V4BX", "R_ARM_PREL31", "R_ARM_NONE"}
SECTION = re.compile(r"^Relocation section '\.rela?(?P<target>[^']*)'")
RELOC = re.compile(r"^[0-9a-f]{8}\s+[0-9a-f]{8}\s+(?P<type>R_ARM_\w+)\s*(?:[0-9a-f]{8}\s+(?P<sym>.*))?$")


def offending(readelf, path):
    out = subprocess.run([readelf, "-rW", path], check=True, capture_output=True, text=True).stdout
    target, found = None, []
    for line in out.splitlines():
        line = line.strip()
        m = SECTION.match(line)
        if m:
            target = m["target"]
            continue
        m = RELOC.match(line)
        if not m or target is None or target.startswith((".debug", ".ARM.attributes")):
            continue
        if m["type"] not in PC_RELATIVE:
            found.append(f"{path}: {target}: {m['type']} {m['sym'] or ''}".rstrip())
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--readelf", required=True)
    ap.add_argument("objects", nargs="+")
    args = ap.parse_args()
    bad = [b for obj in args.objects for b in offending(args.readelf, obj)]
    for b in bad:
        print(b)
    if bad:
        print(f"{len(bad)} relocation(s) would hold a link address before the fix-up")
        return 1
    print(f"ok: {len(args.objects)} object(s), pc-relative only")
    return 0


if __name__ == "__main__":
    sys.exit(main())
