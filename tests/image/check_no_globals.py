#!/usr/bin/env python3
"""Fail when an object that must live without globals has some.

usage: check_no_globals.py --readelf READELF OBJECT...

The decoder is compiled -fpic, and every global it reaches costs a word of the
image's address table, which is full.  The objects named here keep all their
state in the records they are handed, so they may have no writable allocated
section (.data, .bss, constructors) and no relocation that goes through the
GOT or needs its address.
"""
import argparse
import re
import subprocess
import sys

SECTION = re.compile(r"^\s*\[\s*\d+\]\s+(?P<name>\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+(?P<size>[0-9a-f]+)"
                     r"\s+[0-9a-f]+\s+(?P<flags>[A-Za-z]*)")
GOT_RELOCATION = re.compile(r"\bR_ARM_(GOT\w*|BASE_PREL|BASE_ABS|TLS\w*)\b")


def readelf(tool, flag, path):
    return subprocess.run([tool, flag, "-W", path], check=True, capture_output=True, text=True).stdout


def problems(tool, path):
    found = []
    for line in readelf(tool, "-S", path).splitlines():
        m = SECTION.match(line)
        if m and "W" in m["flags"] and "A" in m["flags"] and int(m["size"], 16) > 0:
            found.append(f"writable section {m['name']} ({int(m['size'], 16)} bytes)")
    for line in readelf(tool, "-r", path).splitlines():
        m = GOT_RELOCATION.search(line)
        if m:
            found.append(f"relocation {m.group(0)}: {line.split()[-1]}")
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--readelf", required=True)
    ap.add_argument("objects", nargs="+")
    args = ap.parse_args()
    failed = False
    for path in args.objects:
        for p in problems(args.readelf, path):
            print(f"{path}: {p}")
            failed = True
    if not failed:
        print(f"ok: {len(args.objects)} object(s) without globals or GOT references")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
