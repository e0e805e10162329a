#!/usr/bin/env python3
"""Fail when an assembly routine lacks its brackets or its contract.

Every routine is opened by `func` (or `cache_func`) and closed by `endfunc`,
and the comment block right above it holds the contract keywords of
include/asm_routine.h, in their order: In, Out, Changes and/or Keeps, Mode,
Calls.  A symbol typed as a function by hand, outside the brackets, fails too.

    check_contracts.py DIR_OR_FILE...
"""
import os
import re
import sys

KEYWORDS = ("In", "Out", "Changes", "Keeps", "Mode", "Calls")
REQUIRED = ("In", "Out", "Mode", "Calls")
OPEN = re.compile(r"^\s*(?:func|cache_func)\s+(\w+)")
CLOSE = re.compile(r"^\s*endfunc\s+(\w+)")
BY_HAND = re.compile(r"^\s*\.type\s+(\w+)\s*,\s*%function")
KEYWORD = re.compile(r"^//\s+(%s):\s" % "|".join(KEYWORDS))


def sources(paths):
    for path in paths:
        if os.path.isfile(path):
            yield path
            continue
        for root, _, names in sorted(os.walk(path)):
            for name in sorted(names):
                if name.endswith(".S"):
                    yield os.path.join(root, name)


def contract_above(lines, at):
    """The keywords of the comment block that ends right above line `at`."""
    found = []
    i = at - 1
    while i >= 0 and lines[i].startswith("//"):
        m = KEYWORD.match(lines[i])
        if m:
            found.append(m.group(1))
        i -= 1
    return list(reversed(found))


def check(path):
    problems = []
    with open(path) as f:
        lines = f.read().split("\n")
    open_routine = None
    for n, line in enumerate(lines):
        m = OPEN.match(line)
        if m:
            name = m.group(1)
            if open_routine:
                problems.append(f"{path}:{n + 1}: {name} opens inside {open_routine}")
            open_routine = name
            keys = contract_above(lines, n)
            missing = [k for k in REQUIRED if k not in keys]
            if "Changes" not in keys and "Keeps" not in keys:
                missing.append("Changes or Keeps")
            if missing:
                problems.append(f"{path}:{n + 1}: {name}: contract lacks {', '.join(missing)}")
            elif keys != sorted(keys, key=KEYWORDS.index) or len(set(keys)) != len(keys):
                problems.append(f"{path}:{n + 1}: {name}: contract keywords out of order: {keys}")
            continue
        m = CLOSE.match(line)
        if m:
            if m.group(1) != open_routine:
                problems.append(f"{path}:{n + 1}: endfunc {m.group(1)} closes {open_routine}")
            open_routine = None
            continue
        m = BY_HAND.match(line)
        if m and "\\" not in m.group(0):
            problems.append(f"{path}:{n + 1}: {m.group(1)} is typed by hand, not opened by func")
    if open_routine:
        problems.append(f"{path}: {open_routine} is never closed by endfunc")
    return problems


def main():
    paths = sys.argv[1:]
    if not paths:
        print(__doc__)
        return 2
    files = list(sources(paths))
    problems = [p for f in files for p in check(f)]
    for p in problems:
        print("FAIL " + p)
    if problems:
        return 1
    print(f"ok: {len(files)} assembly files, every routine bracketed and with its contract")
    return 0


if __name__ == "__main__":
    sys.exit(main())
