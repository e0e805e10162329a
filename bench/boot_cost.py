#!/usr/bin/env python3
"""Boot cost in instructions, from reset to the kernel's first instruction.

QEMU runs with -icount shift=0, so that its virtual clock advances one
nanosecond per instruction (sleep=off: nothing warps the clock, and repeated
runs give the same count), and the test kernel reads the virtual counter at
entry (virt with cortex-a15 has the generic timer): ticks / frequency gives the
instructions executed since reset.  Kernels of 1, 8 and 16 MiB are booted on
virt from two places, once where the decompressed kernel would reach the image
(it moves itself above the kernel first) and once far above the kernel's end
(no move); everything else is the same: the end-to-end tests' shim
(tests/e2e/shim/shim.S) enters the image with QEMU's own device tree in r2,
from reset.

    boot_cost.py --build BUILD        (also run by `make bench`)

Needs the image tree (make image); builds the images it needs.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "tests", "e2e")
sys.path.insert(0, E2E)
import qemu_run  # noqa: E402
from qemu_run import Case, Load  # noqa: E402

MIB = 1 << 20
RAM = 0x40000000
QEMU_TREE = 0x40000000   # where virt puts its tree when no -kernel is given
SHIM_AT = 0x5F000000
PLACES = {"move": 0x40100000, "no move": 0x43000000}
ZERO_DATA_AND_STACK = 0x418 + 0x1000
# Always the test kernel, whatever kernel kovra.img was last built around.
IMAGES = (("1 MiB", "images/kovra_1mib.img"), ("8 MiB", "images/kovra_8mib.img"),
          ("16 MiB", "images/kovra_16mib.img"))


def boot(image, place, shim, shim_symbols):
    words = {"shim_action": shim_symbols["shim_action_boot_loader"], "shim_image": place,
             "shim_r1": 0xFFFFFFFF, "shim_r2": QEMU_TREE}
    case = Case("boot cost", "virt", "cortex-a15", kernel=False, timeout=300,
                prepare=qemu_run.shim_prepare(shim_symbols, words),
                loads=(Load("{image}", place), Load("{shim_run}", SHIM_AT)), start=SHIM_AT,
                extra=("-icount", "shift=0,sleep=off"))
    result = qemu_run.run(case, {"image": image, "shim": shim})
    report = result.report or {}
    if report.get("check") != "ok" or "cntvct" not in report:
        sys.exit(f"boot_cost: no good report from {image} at {place:#x}:\n{result.semihosting}")
    instructions = int(report["cntvct"], 16) * 10**9 // int(report["cntfrq"], 16)
    return instructions, int(report["size"], 16), int(report["sp"], 16)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    args = ap.parse_args()
    tree = os.path.join(args.build, "image")
    subprocess.run(["cmake", "--build", tree, "--target", "kovra_boot_cost_images",
                    "kovra_e2e_shim_bin"], check=True, stdout=subprocess.DEVNULL)
    shim = os.path.join(tree, "tests", "e2e", "kovra_e2e_shim.bin")
    shim_symbols = qemu_run.symbols(args.nm, os.path.join(tree, "tests", "e2e", "kovra_e2e_shim.elf"))
    print("instructions from reset to the kernel's entry (virt, cortex-a15, -icount shift=0)")
    print(f"{'kernel':>8} {'bytes':>10} {'case':>8} {'instructions':>14} {'per MiB':>12} {'image ran at':>13}")
    for label, name in IMAGES:
        costs = {}
        for case, place in PLACES.items():
            image = os.path.join(tree, name)
            instructions, size, sp = boot(image, place, shim, shim_symbols)
            costs[case] = instructions
            # The kernel gets the stack of the copy that ran: the one in place
            # has its top right above the file, the zero data and the stack.
            in_place = sp == place + os.path.getsize(image) + ZERO_DATA_AND_STACK
            print(f"{label:>8} {size:>10} {case:>8} {instructions:>14,} "
                  f"{instructions * MIB // size:>12,} {'in place' if in_place else 'moved':>13}")
        print(f"{'':>8} {'':>10} {'the move':>8} {costs['move'] - costs['no move']:>14,}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
