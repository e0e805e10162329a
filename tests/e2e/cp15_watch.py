"""gdb's watch on the CP15 operations that a processor refuses although QEMU
runs them, for the drivers that run the start-up or cache code under gdb.

Two kinds of operation are watched, in the words of the code under test:
- the CP15 barrier operations (c7, c10, 4 or 5; c7, c5, 4): in HYP mode they
  answer to HSCTLR.CP15BEN, which the image leaves as the firmware set it, so
  none may run there;
- the translation registers and the TLB operations (every CP15 access of c2,
  c3 or c8, and the 64-bit transfers of c2): an ARMv7 processor with a
  protection unit instead of an MMU (ID_MMFR0[3:0] = 0) has none of them and
  takes an undefined-instruction exception, so none may run there.

gdb breaks on each of them where the code lies and in every copy of it, and
reads the processor's main ID and ID_MMFR0 once before the guest starts
(QEMU's stub shows the ID registers; processors before the CPUID scheme have
no ID_MMFR0, reach the earlier rows of the processor table, and are left to
their rows).  A break point stops on a conditional instruction whether or not
it executes, so a stop counts only when its condition passes.
"""
import struct

from oracle import ID_MMFR0_VMSA, MIDR_ARCH_CPUID, MODE_HYP, PSR_MODE
from qemu_run import tagged_lines

BARRIER, VMSA_ONLY = "barrier", "vmsa-only"


def operation_kind(word):
    """BARRIER, VMSA_ONLY or None for an A32 word."""
    if word >> 28 == 0xF:
        return None           # the unconditional space: no CP15 register transfer
    if word & 0x0FFF0FFF in (0x0E070F9A, 0x0E070FBA, 0x0E070F95):
        return BARRIER
    if word & 0x0F000F10 == 0x0E000F10 and (word >> 16) & 0xF in (2, 3, 8):
        return VMSA_ONLY      # MCR or MRC of p15 with CRn c2, c3 or c8
    if word & 0x0FE00F0F == 0x0C400F02:
        return VMSA_ONLY      # MCRR or MRRC of p15 with CRm c2
    return None


def describe(word):
    """A watched operation as its coprocessor operands, for a failure."""
    if word & 0x0F000000 == 0x0E000000:
        return "p15, %d, c%d, c%d, %d" % ((word >> 21) & 7, (word >> 16) & 0xF, word & 0xF,
                                          (word >> 5) & 7)
    return "p15, %d, c%d (64-bit)" % ((word >> 4) & 0xF, word & 0xF)


def operations(data, origin, start, end, kinds=(BARRIER, VMSA_ONLY)):
    """{address: word} of every operation of the given kinds among the words
    of [start, end), data[0] lying at origin."""
    found = {}
    for at in range(start, end, 4):
        (word,) = struct.unpack_from("<I", data, at - origin)
        if operation_kind(word) in kinds:
            found[at] = word
    return found


def placed(found, shifts):
    """The operations where the code runs: shifted by each of shifts."""
    return {at + shift: word for shift in set(shifts) for at, word in found.items()}


def script(words):
    """gdb lines: the processor's ids, then a break point on each address."""
    lines = ["if $_isvoid($ID_MMFR0)",
             'printf "processor midr=%#x\\n", $MIDR',
             "else",
             'printf "processor midr=%#x id_mmfr0=%#x\\n", $MIDR, $ID_MMFR0',
             "end"]
    for address in sorted(words):
        lines += [f"break *{address:#x}", "commands", "silent",
                  'printf "cp15-op pc=%#x cpsr=%#x\\n", $pc, $cpsr', "continue", "end"]
    return lines


def condition_passes(cond, cpsr):
    """Whether an A32 instruction with this condition field executes."""
    n, z, c, v = (cpsr >> 31) & 1, (cpsr >> 30) & 1, (cpsr >> 29) & 1, (cpsr >> 28) & 1
    base = (z, c, n, v, c and not z, n == v, not z and n == v, True)[cond >> 1]
    return bool(base) != bool(cond & 1 and cond != 0xF)


def check(c, gdb_output, words):
    """The watch's findings as checks on c (qemu_run.Checks); words is what
    script() was given."""
    ids = tagged_lines(gdb_output, "processor")
    if not c.true("gdb read no main ID from the processor", ids):
        return
    midr, mmfr0 = ids[0]["midr"], ids[0].get("id_mmfr0")
    c.true(f"gdb read no ID_MMFR0 of a CPUID-scheme processor (MIDR {midr:#010x})",
           mmfr0 is not None or (midr >> 16) & 0xF != MIDR_ARCH_CPUID)
    for hit in tagged_lines(gdb_output, "cp15-op"):
        pc, cpsr = hit["pc"], hit["cpsr"]
        word = words.get(pc)
        if not c.true(f"gdb stopped at {pc:#x}, where no watched operation lies", word is not None):
            continue
        if not condition_passes(word >> 28, cpsr):
            continue
        if operation_kind(word) == BARRIER:
            c.true(f"a CP15 barrier operation ran in HYP mode at {pc:#x}",
                   cpsr & PSR_MODE != MODE_HYP)
        elif mmfr0 is not None:
            c.true(f"the VMSA operation {describe(word)} ran at {pc:#x} on a processor "
                   f"without a VMSA (ID_MMFR0 {mmfr0:#010x})", mmfr0 & ID_MMFR0_VMSA)
