#!/usr/bin/env python3
"""Real boot loaders read the image's header: U-Boot on virt must accept the
image for bootz (it names the image's start and end instead of refusing the
magic) and start it; EDK2's UEFI shell must load the same file as a PE
application and run its entry point, which boots the test kernel.

    loaders.py --list
    loaders.py --case NAME --file image=IMG
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import qemu_run  # noqa: E402
from qemu_run import Case  # noqa: E402

# bootz prints the start and end words of the header as offsets from the
# place it loaded the file to.
ACCEPTED = r"Kernel image @ 0x[0-9a-f]+ \[ 0x000000 - {image_end} \]"
# Any of U-Boot's refusals of a header names its magic.
REFUSED = (r"[Bb]ad .*magic",)
# The shell prints the status that the image's PE entry point returned, when
# it returns; a PE header that the firmware refuses gives "Load Error" or
# "Unsupported" from the shell itself.  A booted image returns nothing.
UEFI_RESULT = r"EFI stub: Booting Kovra Kernel\.\.\."
UEFI_REFUSED = (r"kovra\.efi returned", r"Load Error", r"Unsupported")

CASES = [
    Case("uboot-virt-bootz", "virt", "cortex-a15", firmware="uboot", image="image",
         stop_at=r"Starting kernel", exit_code=None, timeout=60,
         console=(ACCEPTED,), absent_console=REFUSED),
    Case("edk2-shell-pe", "virt", "cortex-a15", memory="1024", firmware="edk2", kernel=False,
         disks=(qemu_run.shell_disk(),), image="image", timeout=60, console=(UEFI_RESULT,),
         absent_console=UEFI_REFUSED, expect={"check": "ok"}),
]


def facts_for(files):
    return {"image_end": f"{os.path.getsize(files['image']):#08x}"}


if __name__ == "__main__":
    sys.exit(qemu_run.main(CASES, facts_for=facts_for, description=__doc__.splitlines()[0]))
