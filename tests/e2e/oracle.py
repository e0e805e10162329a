"""What the image must do, typed once for every end-to-end driver.

The numbers and rules here are written from the architecture and from the
image's own rules (the start-up path, the processor table, the cache and MMU
routines), never read from the code under test; the drivers combine them with
the addresses they read from the linked ELF files' symbols, and each case
table adds only the behaviour that its rows expect.  Where the image's code
and this module disagree, a test fails.
"""
from types import SimpleNamespace

MIB = 1 << 20

# ---- processor state ------------------------------------------------------------

PSR_MODE, PSR_F, PSR_I, PSR_A = 0x1F, 0x40, 0x80, 0x100
MODE_USR, MODE_FIQ, MODE_IRQ, MODE_SVC, MODE_MON, MODE_ABT, MODE_HYP, MODE_UND, MODE_SYS = (
    0x10, 0x11, 0x12, 0x13, 0x16, 0x17, 0x1A, 0x1B, 0x1F)

# The identification fields: the architecture field (bits 19-16) of a main
# ID that the ID registers explain, and ID_MMFR0's VMSA field (bits 3-0,
# zero on a processor with a protection unit instead of an MMU).
MIDR_ARCH_CPUID = 0xF
ID_MMFR0_VMSA = 0xF

# The control register's bits by their architecture names (bit 5 is D on
# ARMv4 and ARMv5, CP15BEN from ARMv6 on).
SCTLR = SimpleNamespace(M=1 << 0, A=1 << 1, C=1 << 2, W=1 << 3, P=1 << 4, D=1 << 5,
                        CP15BEN=1 << 5, ITD=1 << 7, SED=1 << 8, I=1 << 12, RR=1 << 14,
                        WXN=1 << 19, UWXN=1 << 20, U=1 << 22, TRE=1 << 28)
HSCTLR = SimpleNamespace(M=1 << 0, A=1 << 1, C=1 << 2, I=1 << 12, WXN=1 << 19)

# The device-tree magic 0xd00dfeed, big-endian in memory, read as a
# little-endian word.
FDT_MAGIC_LE = 0xEDFE0DD0

# ---- the start-up path -------------------------------------------------------------

KERNEL_RUN_OFFSET = 0x8000             # the run address above the memory base
FIRST_GUESS_MASK = 0xF8000000          # the running address rounded down to 128 MiB
EARLY_CACHE_MARGIN = 0x103FF8          # past the zero data's end: caches on at once
OVERLAP_RESERVE = 0x14000              # above the stack top: stack and heap
MOVE_GAP = 0x900                       # between the kernel's end and the moved copy
UEFI_MACHINE_NUMBER = 0xFFFFFFFF

HALT_CORRUPT = "XZ-compressed data is corrupt"
HALT_NOT_XZ = "Input is not in the XZ format (wrong magic bytes)"


def memory_base(guess, ranges):
    """The lookup's rule: the guess stays when a range holds it, otherwise the
    lowest start rounded up to 2 MiB."""
    if not ranges or any(start <= guess < start + size for start, size in ranges):
        return guess
    return (min(start for start, _ in ranges) + 2 * MIB - 1) & ~(2 * MIB - 1)


# ---- the processor table and the cache routines -----------------------------------

# The rows of the processor table: id, mask, enable, disable, clean.
PROCESSOR_TABLE = [
    (0x41000000, 0xff00f000, None, None, None),
    (0x41007000, 0xfff8fe00, None, None, None),
    (0x41807200, 0xffffff00, "mmu_v4_enable", "mmu_v4_disable", None),
    (0x41007400, 0xff00ff00, "mpu_v3_enable", "mpu_v3_disable", "v3_clean"),
    (0x41009400, 0xff00ff00, "mpu_v4_enable", "mpu_v4_disable", "mpu_v4_clean"),
    (0x41069260, 0xff0ffff0, "mmu_v4_enable", "mmu_v4_disable", "v5tej_clean"),
    (0x00007000, 0x0000f000, None, None, None),
    (0x4401a100, 0xffffffe0, "mmu_v4_enable", "mmu_v4_disable", "v4_clean"),
    (0x6901b110, 0xfffffff0, "mmu_v4_enable", "mmu_v4_disable", "v4_clean"),
    (0x56056900, 0xffffff00, "mmu_v4_enable", "mmu_v4_disable", "v4_clean"),
    (0x56158000, 0xfffff000, "mmu_v4_enable", "mmu_v4_disable", "v5tej_clean"),
    (0x56050000, 0xff0f0000, "mmu_v4_enable", "mmu_v4_disable", "v5tej_clean"),
    (0x66015261, 0xff01fff1, "mmu_fa_enable", "mmu_v4_disable", "fa_clean"),
    (0x00020000, 0x000f0000, "mmu_v4_enable", "mmu_v4_disable", "v4_clean"),
    (0x00050000, 0x000f0000, "mmu_v4_enable", "mmu_v4_disable", "v4_clean"),
    (0x00060000, 0x000f0000, "mmu_v4_enable", "mmu_v4_disable", "v5tej_clean"),
    (0x0007b000, 0x000ff000, "mmu_v6_enable", "mmu_v4_disable", "v6_clean"),
    (0x000f0000, 0x000f0000, "mmu_v7_enable", "mmu_v7_disable", "v7_clean"),
    (0x00000000, 0x00000000, None, None, None),
]
PROCESSOR_TABLE_ROW_BYTES = 20


def processor_row(midr):
    """The index of the first row that matches a main ID."""
    for index, (ident, mask, *_rest) in enumerate(PROCESSOR_TABLE):
        if (midr ^ ident) & mask == 0:
            return index
    raise AssertionError("the last row matches everything")


# SCTLR bits each enable routine sets and clears; each disable clears.
_S = SCTLR
ENABLE_BITS = {
    "mmu_v4_enable": (_S.M | _S.C | _S.W | _S.P | _S.D | _S.I | _S.RR, 0),
    "mmu_v6_enable": (_S.M | _S.C | _S.W | _S.P | _S.D | _S.I | _S.RR | _S.U, _S.A),
    "mmu_fa_enable": (_S.M | _S.C | _S.W | _S.I, 0),
    # M only with a VMSA
    "mmu_v7_enable": (_S.C | _S.W | _S.P | _S.D | _S.I | _S.RR | _S.U, _S.TRE | _S.A),
    "mpu_v3_enable": (_S.M | _S.C | _S.W, 0),
    "mpu_v4_enable": (_S.M | _S.C | _S.W | _S.D | _S.I, 0),
}
DISABLE_BITS = {
    "mmu_v4_disable": _S.M | _S.C | _S.W,
    "mmu_v7_disable": _S.M | _S.C,
    "mpu_v3_disable": _S.M | _S.C | _S.W,
    "mpu_v4_disable": _S.M | _S.C | _S.W,
}
# Cached attribute sets of the section map; the uncached one is 0x12.  AP is 0b11.
UNCACHED_SET = 0x12
CACHED_SET = {"mmu_v4_enable": 0x1e, "mmu_v6_enable": 0x1e, "mmu_fa_enable": 0x1e,
              "mmu_v7_enable": 0x0e}

# Registers each entry point may change; all others must come back as seeded.
MAY_CHANGE = {
    "enable": {0, 1, 2, 3, 6, 9, 10, 11, 12},
    "clean": {0, 1, 2, 3, 9, 10, 11, 12},
    "disable": {0, 1, 2, 3, 9, 12},
}


def section_map(run, builder, cached_set, code=None):
    """The low 12 bits of the section map's 4096 entries, by the rules of the
    identity map: the 256 MiB window from the first MiB boundary at or above
    the table base rounded down to 256 KiB (none when that lies at or above
    0xf0000000), the MiB of the running builder and the next, and every MiB
    of `code`, the (start, end) span of the code that runs with the MMU on."""
    t = (run - 0x4000) & ~0x3fff
    w = t & ~0x3ffff
    first = (w + 0xfffff) >> 20
    window = range(0) if w >= 0xf0000000 else range(first, first + 256)
    codes = [0xc00 | cached_set if i in window else 0xc00 | UNCACHED_SET for i in range(4096)]
    p = builder >> 20
    spans = [p, p + 1]
    if code is not None:
        spans += list(range(code[0] >> 20, ((code[1] - 1) >> 20) + 1))
    for i in spans:
        if i < 4096:
            codes[i] = 0xc00 | cached_set
    return codes


def section_map_base(run):
    """Where the enable routines put the map: below the run address, 16 KiB aligned."""
    return (run - 0x4000) & ~0x3fff
