#!/usr/bin/env python3
"""Fail when the image's objects need a symbol that nothing of the image defines.

The objects are taken whole (the image links all of them).  Archive members are
taken only when something already taken needs a symbol they define, as the
linker does, and their own needs are then checked too.
"""
import argparse
import re
import subprocess
import sys


NM_LINE = re.compile(r"^(?P<where>.*?):(?P<addr>[0-9a-fA-F]*)\s+(?P<kind>\S)\s+(?P<name>\S+)$")


def read_symbols(nm, path):
    """Return {member: (defined, undefined)} for an object or an archive."""
    out = subprocess.run([nm, "-A", "--no-sort", path], check=True,
                         capture_output=True, text=True).stdout
    members = {}
    for line in out.splitlines():
        m = NM_LINE.match(line.strip())
        if not m:
            continue
        defined, undefined = members.setdefault(m["where"], (set(), set()))
        if m["kind"] == "U":
            undefined.add(m["name"])
        elif m["kind"] not in ("w", "v"):
            defined.add(m["name"])
    return members


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", required=True)
    ap.add_argument("--allowed", required=True)
    ap.add_argument("--archive", action="append", default=[])
    ap.add_argument("objects", nargs="+")
    args = ap.parse_args()

    allowed = set()
    with open(args.allowed) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                allowed.add(line)

    defined, needed = set(), {}
    for obj in args.objects:
        for member, (d, u) in read_symbols(args.nm, obj).items():
            defined |= d
            for name in u:
                needed.setdefault(name, member)

    archive_members = {}
    for archive in args.archive:
        archive_members.update(read_symbols(args.nm, archive))

    # Pull archive members in until nothing more resolves, like the linker.
    taken = set()
    progress = True
    while progress:
        progress = False
        for member, (d, u) in archive_members.items():
            if member in taken:
                continue
            if any(name in d for name in needed if name not in defined):
                taken.add(member)
                defined |= d
                for name in u:
                    needed.setdefault(name, member)
                progress = True

    missing = sorted(n for n in needed if n not in defined and n not in allowed)
    for name in missing:
        print(f"undefined: {name} (needed by {needed[name]})")
    if missing:
        print(f"{len(missing)} symbol(s) would be undefined in a freestanding link")
        return 1
    print(f"ok: {len(args.objects)} object(s), {len(taken)} archive member(s), "
          f"all needs met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
