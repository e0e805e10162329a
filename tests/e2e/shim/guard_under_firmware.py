#!/usr/bin/env python3
"""Read the stack guard's link address under the UEFI firmware's own mapping.

libfdt reads its stack guard at the guard's link address while the EFI stub
runs (before the fix-up), so that address must be mapped by the firmware.  The
firmware shell's `dmem` reads memory in the firmware's context: a startup.nsh
on a FAT disk reads the address and shuts the machine down.  A read of an
unmapped address ends in the firmware's "Data Abort" report instead.

usage: guard_under_firmware.py --qemu Q --nm NM --elf IMAGE.elf
           (--symbol NAME | --address ADDR) --expect readable|abort
"""
import argparse
import os
import re
import select
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import qemu_run                                  # noqa: E402  (tests/e2e)
from qemu_run import symbols                     # noqa: E402


def read_under_firmware(args, address, scratch):
    disk = qemu_run.fat_disk(scratch, {"startup.nsh": f"dmem {address:#x} 4\r\nreset -s\r\n".encode()})
    cmd = [args.qemu, "-M", "virt", "-cpu", "cortex-a15", "-m", "512", "-nographic",
           "-monitor", "none", "-nic", "none", *qemu_run.uefi_firmware(scratch),
           "-drive", f"if=none,file={disk},format=raw,id=hd0",
           "-device", "virtio-blk-device,drive=hd0"]
    # The firmware hangs after a data abort, so the console is watched and
    # the run ends as soon as it has answered.
    qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    console, deadline = b"", time.monotonic() + args.timeout
    try:
        while time.monotonic() < deadline and b"Data Abort" not in console:
            ready, _, _ = select.select([qemu.stdout], [], [], 0.5)
            if ready:
                chunk = os.read(qemu.stdout.fileno(), 65536)
                if not chunk:
                    break   # the shell's reset -s ended QEMU
                console += chunk
        else:
            if b"Data Abort" not in console:
                console += b"\n(timeout)"
    finally:
        qemu.kill()
        qemu.wait()
    return console.decode(errors="replace")


def main():
    ap = argparse.ArgumentParser()
    for opt in ("qemu", "nm", "elf"):
        ap.add_argument("--" + opt)
    ap.add_argument("--symbol")
    ap.add_argument("--address", type=lambda s: int(s, 0))
    ap.add_argument("--expect", choices=("readable", "abort"), required=True)
    ap.add_argument("--timeout", type=int, default=60)
    args = ap.parse_args()
    address = args.address if args.symbol is None else symbols(args.nm, args.elf)[args.symbol]
    with tempfile.TemporaryDirectory(prefix="guard-") as scratch:
        console = read_under_firmware(args, address, scratch)
    dumped = re.search(rf"^\s*{address:08X}: ", console, re.M) is not None
    aborted = "Data Abort" in console
    print(f"address {address:#x}: {'read' if dumped else 'not read'}"
          f"{', data abort' if aborted else ''}")
    ok = (dumped and not aborted) if args.expect == "readable" else (aborted and not dumped)
    if not ok:
        print(console[-3000:])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
