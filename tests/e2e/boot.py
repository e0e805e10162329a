#!/usr/bin/env python3
"""Boot the image under QEMU and show what the kernel reports: once through
QEMU's own -kernel loader on virt, once through U-Boot on virt.

    boot.py --image build/image/kovra.img

Exits non-zero when a loader refuses the image, or when the image has its
start-up code and the kernel's report is missing or says its bytes are wrong.
"""
import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_run  # noqa: E402
from qemu_run import Case  # noqa: E402

ENTRY_OFFSET = 0x1000
BRANCH_TO_ITSELF = 0xEAFFFFFE
ACCEPTED = r"Kernel image @ 0x[0-9a-f]+ \[ 0x000000 - 0x[0-9a-f]+ \]"


def has_start_up_code(image):
    with open(image, "rb") as f:
        f.seek(ENTRY_OFFSET)
        (word,) = struct.unpack("<I", f.read(4))
    return word != BRANCH_TO_ITSELF


def show_report(result):
    if result.report is None:
        return False
    for key, value in result.report.items():
        print(f"    {key}={value}")
    return result.report.get("check") == "ok"


def boot(case, image, can_start):
    print(f"== {case.name}")
    result = qemu_run.run(case, {"image": image})
    ok = True
    if case.loader == "uboot":
        accepted = [line for line in result.console.splitlines() if "Kernel image @" in line]
        if accepted:
            print(f"  U-Boot accepts the image for bootz: {accepted[0].strip()}")
        else:
            print("  U-Boot did NOT accept the image; its console ends with:")
            print("    " + "\n    ".join(result.console.splitlines()[-8:]))
            ok = False
    if not can_start:
        print("  The image's start-up code is not in this build yet: 0x1000 holds a stop,")
        print("  so the loader starts the image and nothing more can happen (no kernel report).")
        return ok
    if show_report(result):
        print("  The kernel arrived intact.")
    else:
        print("  No good report from the kernel; console:")
        print("    " + "\n    ".join(result.console.splitlines()[-15:]))
        ok = False
    return ok


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--image", required=True)
    args = ap.parse_args()
    if not os.path.exists(args.image):
        sys.exit(f"boot: no image at {args.image} (make image builds it)")
    can_start = has_start_up_code(args.image)
    # Without start-up code a run ends only by its timeout, so it is kept short.
    wait = 30 if can_start else 4
    cases = [
        Case("QEMU -kernel on virt", "virt", "cortex-a15", timeout=wait),
        Case("U-Boot on virt", "virt", "cortex-a15", loader="uboot",
             stop_at=None if can_start else r"Starting kernel", timeout=wait + 30),
    ]
    results = [boot(case, args.image, can_start) for case in cases]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
