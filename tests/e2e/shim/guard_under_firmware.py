#!/usr/bin/env python3
"""Read the stack guard's link address under the UEFI firmware's own mapping.

libfdt reads its stack guard at the guard's link address while the EFI stub
runs (before the fix-up), so that address must be mapped by the firmware.  The
firmware shell's `dmem` reads memory in the firmware's context: a startup.nsh
on a FAT disk reads the address and shuts the machine down.  A read of an
unmapped address ends in the firmware's "Data Abort" report instead, after
which the firmware hangs: the run stops once the console shows it.

    guard_under_firmware.py --list
    guard_under_firmware.py --case NAME --file image_elf=IMAGE.elf [--nm NM]
"""
import dataclasses
import os
import re
import sys
from dataclasses import dataclass

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import qemu_run  # noqa: E402
from qemu_run import Case, Checks, Disk  # noqa: E402

DATA_ABORT = "Data Abort"


@dataclass
class Read:
    name: str
    symbol: str | None     # the address: an image symbol's link address, or
    address: int | None    # this one
    readable: bool         # the read must succeed (else: the firmware's abort)


ROWS = [
    Read("stack_guard_mapped_under_firmware", "__stack_chk_guard", None, True),
    # The header's magic word: page 0 is unmapped under the firmware, which is
    # why the guard is not a header word.
    Read("stack_guard_page_zero_unmapped_under_firmware", None, 0x24, False),
]

FIRMWARE_SHELL = Case("", "virt", "cortex-a15", firmware="edk2", kernel=False,
                      stop_at=DATA_ABORT, exit_code=None, timeout=60)


def run_row(row, files, tools):
    address = row.address
    if row.symbol is not None:
        address = qemu_run.symbols(tools.nm, files["image_elf"])[row.symbol]
    script = f"dmem {address:#x} 4\r\nreset -s\r\n".encode()
    case = dataclasses.replace(FIRMWARE_SHELL, name=row.name,
                               disks=(Disk({"startup.nsh": script}),))
    result = qemu_run.run(case, files)
    dumped = re.search(rf"^\s*{address:08X}: ", result.console, re.M) is not None
    aborted = DATA_ABORT in result.console
    seen = f"address {address:#x}: {'read' if dumped else 'not read'}" + \
        (", data abort" if aborted else "")
    checks = Checks()
    if row.readable:
        checks.true(f"{seen}; expected a read", dumped and not aborted)
    else:
        checks.true(f"{seen}; expected the firmware's data abort", aborted and not dumped)
    return checks, result


if __name__ == "__main__":
    sys.exit(qemu_run.main(ROWS, run_row, description=__doc__.splitlines()[0]))
