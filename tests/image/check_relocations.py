#!/usr/bin/env python3
"""Fail when a program linked with --emit-relocs holds an absolute relocation
in any loaded section: such a word is right only at the link address, and the
program must run wherever it is placed.

    check_relocations.py ELF
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from elf32 import ABSOLUTE_RELOCATIONS, Elf32, absolute_relocations  # noqa: E402


def main():
    elf = Elf32(sys.argv[1])
    relocations = elf.relocations()
    if not relocations:
        print(f"FAIL {sys.argv[1]} keeps no relocations: link it with --emit-relocs")
        return 1
    bad = absolute_relocations(elf)
    for r in bad:
        print(f"FAIL absolute relocation {ABSOLUTE_RELOCATIONS[r.type]} against '{r.symbol}' "
              f"at {r.offset:#x} in {r.section}")
    if bad:
        return 1
    print(f"ok: {len(relocations)} relocations, none absolute")
    return 0


if __name__ == "__main__":
    sys.exit(main())
