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
other kernel is given N seconds (default 20) and what it printed on the console
is shown from its start (its first 100 lines), as plain text: escape
sequences and the other control characters are taken out.  Such a boot fails
only when U-Boot refuses the image or never starts it, the firmware gets the
image back, or QEMU stops with an error.
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_run  # noqa: E402
import uefi_report  # noqa: E402
from qemu_run import Case  # noqa: E402

CONSOLE_LINES = 100

# Escape sequences (control sequences, string commands up to their end, each
# in its 7- and 8-bit form, and the short forms) and the C0 and C1 controls but
# tab and newline: a firmware's clear-screen must not wipe the user's terminal.
CONTROLS = re.compile(r"(?:\x1b\[|\x9b)[0-?]*[ -/]*[@-~]"
                      r"|(?:\x1b[]PX^_]|[\x90\x98\x9d-\x9f])[^\x07\x1b\x9c]*(?:\x07|\x1b\\|\x9c)?"
                      r"|\x1b[ -/]*[0-~]"
                      r"|[\x00-\x08\x0b-\x1f\x7f-\x9f]")
# What QEMU itself says when the run stops it at the end of the time.
QEMU_STOPPED = re.compile(r"qemu-system-arm: terminating on signal \d+ from pid \d+[^\n]*\n?")


def clean_console(raw):
    """The machine's console as plain lines: a carriage return ends a line as
    a newline does (once for both of a pair), escape sequences and the other
    control characters but tab are gone, and so is QEMU's note that the run
    stopped it."""
    text = re.sub(r"\r*\n\r*|\r+", "\n", QEMU_STOPPED.sub("", raw))
    return CONTROLS.sub("", text)


def show_lines(lines):
    print("    " + "\n    ".join(lines))


def show_report(result, console):
    if result.report is None:
        print("  No report from the test kernel; console:")
        show_lines(console.splitlines()[-15:])
        return False
    for key, value in result.report.items():
        if not key.startswith("<"):
            print(f"    {key}={value}")
    faults = qemu_run.report_faults(result.report)
    for fault in faults:
        print(f"  {fault[0].upper()}{fault[1:]}.")
    if faults:
        return False
    if result.report.get("check") != "ok":
        print("  The kernel found its bytes damaged.")
        return False
    print("  The kernel arrived intact.")
    return True


def show_console(result, text, firmware_again, seconds):
    """What the kernel printed from its start (text) and whether the machine
    reset into its firmware (that firmware's name)."""
    lines = text.strip("\n").splitlines()
    if any(line.strip() for line in lines):
        count = f"{len(lines)} line{'s' if len(lines) > 1 else ''}"
        if len(lines) > CONSOLE_LINES:
            count = f"the first {CONSOLE_LINES} of {count}"
        print(f"  The console from the kernel's start ({count}):")
        show_lines(lines[:CONSOLE_LINES])
    elif firmware_again:
        print("  The kernel printed nothing on the console.")
    elif result.timed_out:
        print(f"  The kernel printed nothing on the console within the {seconds:g} seconds "
              "of the run.")
    else:
        print("  The kernel printed nothing on the console before QEMU ended.")
    if firmware_again:
        print(f"  Then the machine reset and {firmware_again} started again.")
    if result.exit_code not in (None, 0):
        print(f"  QEMU stopped with status {result.exit_code}.")
        return False
    return True


# The EFI stub's lines on the firmware's console, and the firmware's shell,
# which it starts when the image came back to it.
STUB_LINE = re.compile(r"EFI stub: [^\n]*\n?")
FIRMWARE_SHELL = r"UEFI Interactive Shell"
# U-Boot's last line before it jumps into the image.
UBOOT_STARTS_KERNEL = re.compile(r"^Starting kernel \.\.\.\n", re.MULTILINE)
# The first line of each firmware, which it prints again after a reset.
FIRMWARE_BANNER = {
    "uboot": ("U-Boot", re.compile(r"^U-Boot \d{4}\.", re.MULTILINE)),
    "edk2": ("the UEFI firmware", re.compile(r"^UEFI firmware \(version", re.MULTILINE)),
}


def first_boot(case, console):
    """The console up to where the firmware starts a second time, and the
    firmware's name when it did (the machine reset)."""
    if case.firmware is None:
        return console, None
    name, banner = FIRMWARE_BANNER[case.firmware]
    first = banner.search(console)
    again = banner.search(console, first.end()) if first else None
    return (console[:again.start()], name) if again else (console, None)


def kernel_console(case, console):
    """The console from where the road handed over to the kernel (QEMU's own
    loader prints nothing before it), or None when it never did."""
    if case.firmware == "uboot":
        start = UBOOT_STARTS_KERNEL.search(console)
        return console[start.end():] if start else None
    if case.firmware == "edk2":
        stub = list(STUB_LINE.finditer(console))
        return console[stub[-1].end():] if stub else None
    return console


def show_stub(result, console):
    lines = [line.rstrip("\n") for line in STUB_LINE.findall(console)]
    if not lines:
        print("  The firmware never ran the EFI stub; its console ends with:")
        show_lines(console.splitlines()[-8:])
        return False
    print("  EFI stub:")
    show_lines(lines)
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
    console, firmware_again = first_boot(case, clean_console(result.console))
    if case.firmware == "edk2" and not show_stub(result, console):
        return False
    if case.firmware == "uboot":
        accepted = [line for line in console.splitlines() if "Kernel image @" in line]
        if accepted:
            print(f"  U-Boot accepts the image for bootz: {accepted[0].strip()}")
        else:
            print("  U-Boot did NOT accept the image; its console ends with:")
            show_lines(console.splitlines()[-8:])
            return False
    if test_kernel:
        ok = show_report(result, console)
        if case.firmware == "edk2" and result.report is not None:
            ok = show_handoff(result) and ok
        return ok
    text = kernel_console(case, console)
    if text is None:
        print("  U-Boot never started the kernel; its console ends with:")
        show_lines(console.splitlines()[-8:])
        return False
    return show_console(result, text, firmware_again, case.timeout)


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
