#!/usr/bin/env python3
"""Boot the image under QEMU on virt (cortex-a15) by both of its roads: through
QEMU's own -kernel loader and through U-Boot's bootz (the boot-loader road),
and as an EFI application of the UEFI firmware (EDK2's 32-bit ARM build, given
the image with -kernel), and show what the kernel does.

    boot.py --image build/image/kovra.img --test-kernel
    boot.py --image build/image/kovra.img [--seconds N]

With the project's test kernel inside (--test-kernel) each boot prints the
kernel's report and passes when the kernel says that every one of its bytes
arrived; under the UEFI firmware the EFI stub's console lines come first, and
the boot passes only when the kernel also got the hand-off right (registers,
its place in the kernel window, the device tree with /chosen, the system
table, the final memory map and the runtime regions' virtual addresses).  Any
other kernel is given N seconds (default 20) and its console is shown; such a
boot fails only when U-Boot refuses the image, the firmware gets the image
back, or QEMU stops with an error.
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_run  # noqa: E402
import uefi_report  # noqa: E402
from qemu_run import Case  # noqa: E402

CONSOLE_TAIL = 40


def show_report(result):
    if result.report is None:
        print("  No report from the test kernel; console:")
        print("    " + "\n    ".join(result.console.splitlines()[-15:]))
        return False
    for key, value in result.report.items():
        print(f"    {key}={value}")
    if result.report.get("check") != "ok":
        print("  The kernel found its bytes damaged.")
        return False
    print("  The kernel arrived intact.")
    return True


def show_console(result):
    lines = result.console.splitlines()
    print(f"  Console ({'last ' + str(CONSOLE_TAIL) + ' lines' if len(lines) > CONSOLE_TAIL else 'all'}):")
    print("    " + "\n    ".join(lines[-CONSOLE_TAIL:]))
    if result.exit_code not in (None, 0):
        print(f"  QEMU stopped with status {result.exit_code}.")
        return False
    return True


# The EFI stub's lines on the firmware's console, and the firmware's shell,
# which it starts when the image came back to it.
STUB_LINE = re.compile(r"EFI stub: [^\r\n\x1b]*")
FIRMWARE_SHELL = r"UEFI Interactive Shell"


def show_stub(result):
    lines = STUB_LINE.findall(result.console)
    if not lines:
        print("  The firmware never ran the EFI stub; its console ends with:")
        print("    " + "\n    ".join(result.console.splitlines()[-8:]))
        return False
    print("  EFI stub:")
    print("    " + "\n    ".join(lines))
    if result.stopped:
        print("  The image returned to the firmware.")
        return False
    return True


def show_handoff(result):
    failures = uefi_report.check_handoff(result.report)
    for failure in failures:
        print(f"  Hand-off: {failure}")
    if not failures:
        print("  The kernel got the UEFI hand-off right.")
    return not failures


def boot(case, image, test_kernel):
    print(f"== {case.name}")
    result = qemu_run.run(case, {"image": image})
    ok = True
    if case.firmware == "edk2" and not show_stub(result):
        return False
    if case.firmware == "uboot":
        accepted = [line for line in result.console.splitlines() if "Kernel image @" in line]
        if accepted:
            print(f"  U-Boot accepts the image for bootz: {accepted[0].strip()}")
        else:
            print("  U-Boot did NOT accept the image; its console ends with:")
            print("    " + "\n    ".join(result.console.splitlines()[-8:]))
            return False
    if test_kernel:
        ok = show_report(result) and ok
        if case.firmware == "edk2" and result.report is not None:
            ok = show_handoff(result) and ok
    else:
        ok = show_console(result) and ok
    return ok


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--image", required=True)
    ap.add_argument("--test-kernel", action="store_true",
                    help="the image holds the project's test kernel: check its report")
    ap.add_argument("--seconds", type=float, default=20,
                    help="how long another kernel runs before the boot is stopped")
    args = ap.parse_args()
    if not os.path.exists(args.image):
        sys.exit(f"boot: no image at {args.image} (make image builds it)")
    # The test kernel ends QEMU itself; another kernel runs until the time is up.
    wait = 60 if args.test_kernel else args.seconds
    stop = {} if args.test_kernel else {"exit_code": None}
    cases = [
        Case("QEMU -kernel on virt", "virt", "cortex-a15", timeout=wait, **stop),
        Case("U-Boot on virt", "virt", "cortex-a15", firmware="uboot", timeout=wait + 10, **stop),
        Case("UEFI firmware (EDK2) on virt", "virt", "cortex-a15", firmware="edk2",
             stop_at=FIRMWARE_SHELL, timeout=wait + 10, **stop),
    ]
    results = [boot(case, args.image, args.test_kernel) for case in cases]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
