#!/usr/bin/env python3
"""The test kernel on its own, loaded by QEMU's -kernel loader: what it reports
on each machine, that it finds its own bytes intact at every size, and that it
notices a wrong byte.

    standalone.py --list
    standalone.py --case NAME --file default=K --file small=K --file big=K --file tree=DTB
"""
import os
import re
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import qemu_run  # noqa: E402
from qemu_run import ABSENT, PRESENT, Case, hex_word  # noqa: E402

HYP_REGISTERS = ("hsctlr", "hcr", "hdcr", "hcptr", "hstr", "hvbar", "vpidr", "vmpidr")
FILLER_SIZE_OFFSET = 0x0C
CORRUPT_FILLER_AT = 0x20000


def fact(name):
    def matches(value, facts):
        return value == facts[name]
    matches.__doc__ = f"the {name} of this run"
    return matches


def mmu_off(value, facts):
    """SCTLR with the MMU bit clear"""
    return int(value, 16) & 1 == 0


def flip_byte(offset):
    def mutate(data):
        changed = bytearray(data)
        changed[offset] ^= 0x40
        return bytes(changed)
    return mutate


def flip_stack_byte(data):
    """A byte of the zero-filled stack area, which the entry's CRC covers."""
    (filler,) = struct.unpack_from("<I", data, FILLER_SIZE_OFFSET)
    return flip_byte(len(data) - filler - 16)(data)


def virt_tree(cells_mem="0x40000000+0x20000000"):
    return {"dtb": re.compile(r"0x48000000\+0x[0-9a-f]{8}"), "memory": cells_mem,
            "usable-memory": ABSENT}


def base_expect(size_fact, r1, addr):
    return {"r0": hex_word(0), "r1": hex_word(r1), "addr": hex_word(addr),
            "size": fact(size_fact), "check": "ok", "sctlr": mmu_off}


CASES = [
    Case("virt-a15-svc", "virt", "cortex-a15", image="default",
         extra=("-append", "kovra test arguments"),
         expect={**base_expect("default_size", 0xFFFFFFFF, 0x40010000), **virt_tree(),
                 "mode": "svc", "r2": hex_word(0x48000000),
                 "chosen.bootargs": "kovra test arguments", "hsctlr": ABSENT}),
    Case("virt-a15-hyp", "virt,virtualization=on", "cortex-a15", image="default",
         expect={**base_expect("default_size", 0xFFFFFFFF, 0x40010000), **virt_tree(),
                 "mode": "hyp", **{k: PRESENT for k in HYP_REGISTERS}}),
    Case("virt-a7-big", "virt", "cortex-a7", image="big",
         expect={**base_expect("big_size", 0xFFFFFFFF, 0x40010000), "mode": "svc"}),
    Case("virt-a15-small", "virt", "cortex-a15", image="small",
         expect={**base_expect("small_size", 0xFFFFFFFF, 0x40010000), "mode": "svc"}),
    Case("versatilepb-arm926", "versatilepb", "arm926", memory="256", image="default",
         expect={**base_expect("default_size", 0x183, 0x00010000), "mode": "svc",
                 "dtb": "none", "memory": ABSENT, "hsctlr": ABSENT}),
    Case("versatilepb-arm926-tree", "versatilepb", "arm926", memory="256", image="small",
         extra=("-dtb", "{tree}"),
         expect={**base_expect("small_size", 0x183, 0x00010000),
                 "memory": "0x00000000+0x10000000,0x20000000+0x01000000",
                 "usable-memory": "0x20100000+0x00f00000",
                 "chosen.bootargs": "from the tree"}),
    Case("integratorcp-arm1136", "integratorcp", "arm1136", memory="128", image="small",
         expect={**base_expect("small_size", 0x113, 0x00010000), "mode": "svc"}),
    # ARMv4, the oldest architecture the image serves.
    Case("collie-sa1110", "collie", "sa1110", memory="512", image="small",
         expect={**base_expect("small_size", 0x208, 0xC0010000), "mode": "svc",
                 "midr": re.compile(r"0x6901b11[0-9a-f]"), "dtb": "none"}),
    Case("virt-a15-corrupt-filler", "virt", "cortex-a15", image="default",
         mutate=flip_byte(CORRUPT_FILLER_AT), exit_code=1,
         expect={"check": f"filler@{hex_word(CORRUPT_FILLER_AT)}"}),
    Case("virt-a15-corrupt-stack-area", "virt", "cortex-a15", image="default",
         mutate=flip_stack_byte, exit_code=1, expect={"check": "code-crc"}),
]


def facts_for(files):
    return {f"{name}_size": hex_word(os.path.getsize(path))
            for name, path in files.items() if name in ("default", "small", "big")}


if __name__ == "__main__":
    sys.exit(qemu_run.main(CASES, facts_for=facts_for, description=__doc__.splitlines()[0]))
