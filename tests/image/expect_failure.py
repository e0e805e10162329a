#!/usr/bin/env python3
"""Run a command that must fail: pass only when it ends with a failing exit
status (not a signal) and its output holds the given message.

usage: expect_failure.py REGEX COMMAND [ARGUMENT...]

ctest's PASS_REGULAR_EXPRESSION alone ignores the status, so a checker that
prints the message and still exits 0 would pass; this wants both.
"""
import re
import subprocess
import sys


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    pattern, command = re.compile(sys.argv[1]), sys.argv[2:]
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         errors="replace")
    sys.stdout.write(run.stdout)
    faults = []
    if run.returncode == 0:
        faults.append("it succeeded")
    elif run.returncode < 0:
        faults.append(f"it was ended by signal {-run.returncode}")
    if not pattern.search(run.stdout):
        faults.append(f"its output lacks /{pattern.pattern}/")
    if faults:
        print("FAIL the command should fail with its message, but " + " and ".join(faults))
        return 1
    print(f"ok: the command failed with status {run.returncode} and printed its message")
    return 0


if __name__ == "__main__":
    sys.exit(main())
