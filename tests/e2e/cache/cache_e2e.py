#!/usr/bin/env python3
"""End-to-end checks of the cache entry points under qemu-system-arm.

Each case boots the bare-metal harness (harness.cpp) on one QEMU board and
processor, lets it call caches_enable, caches_clean_range and caches_disable
with seeded registers, and compares what it reports with what the processor's
table row must do.  The expectations are written here from the row table and
the rules for the section map, not taken from the routines.

Trace cases run QEMU one instruction per block with its CPU log filtered to a
few instructions of a clean routine, and check which lines, reads or indices
the routine visited.

    cache_e2e.py --list
    cache_e2e.py --case NAME --harness-dir DIR [--qemu Q] [--objdump O]
    cache_e2e.py --layout --harness-dir DIR --readelf R OBJECT...
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from qemu_run import symbols  # noqa: E402

TIMEOUT = 30

# The rows of the processor table: id, mask, enable, disable, clean.
ROWS = [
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

# SCTLR bits each enable routine sets and clears; each disable clears.
M, A, C, W, P, D, I, RR, U, TRE = (1 << 0, 1 << 1, 1 << 2, 1 << 3, 1 << 4, 1 << 5,
                                   1 << 12, 1 << 14, 1 << 22, 1 << 28)
ENABLE_BITS = {
    "mmu_v4_enable": (M | C | W | P | D | I | RR, 0),
    "mmu_v6_enable": (M | C | W | P | D | I | RR | U, A),
    "mmu_fa_enable": (M | C | W | I, 0),
    "mmu_v7_enable": (C | W | P | D | I | RR | U, TRE | A),   # M only with a VMSA
    "mpu_v3_enable": (M | C | W, 0),
    "mpu_v4_enable": (M | C | W | D | I, 0),
}
DISABLE_BITS = {
    "mmu_v4_disable": M | C | W,
    "mmu_v7_disable": M | C,
    "mpu_v3_disable": M | C | W,
    "mpu_v4_disable": M | C | W,
}
# Cached attribute sets of the map; the uncached one is 0x12.  AP is 0b11.
CACHED_SET = {"mmu_v4_enable": 0x1e, "mmu_v6_enable": 0x1e, "mmu_fa_enable": 0x1e,
              "mmu_v7_enable": 0x0e}

# Registers each entry point may change; all others must come back as seeded.
MAY_CHANGE = {
    "enable": {0, 1, 2, 3, 6, 9, 10, 11, 12},
    "clean": {0, 1, 2, 3, 9, 10, 11, 12},
    "disable": {0, 1, 2, 3, 9, 12},
}


# objdump's names of the registers the routines use.
OBJDUMP_NAMES = {"sb": "r9", "sl": "r10", "fp": "r11", "ip": "r12"}
REG = r"(r\d+|sb|sl|fp|ip)"


def row_of(midr):
    for index, (ident, mask, *_rest) in enumerate(ROWS):
        if (midr ^ ident) & mask == 0:
            return index
    raise AssertionError("the last row matches everything")


# ---- cases -------------------------------------------------------------------

class Case:
    def __init__(self, name, machine, cpu, base, words, row, trace=None,
                 extra=(), expect_vmsa=True, model=None, note=""):
        self.name, self.machine, self.cpu, self.base = name, machine, cpu, base
        self.words, self.row, self.trace, self.extra = words, row, trace, list(extra)
        self.expect_vmsa, self.note = expect_vmsa, note
        self.model = model or {}


def cycles(base, *offsets, clean=None):
    """One enable/clean/disable cycle per run-address offset from the RAM base;
    the clean covers the first 4 KiB of RAM unless another range is given."""
    start, end = clean or (base, base + 0x1000)
    return ["cycle:%#x:%#x:%#x" % (base + off, start, end) for off in offsets]


# Run addresses: B + 0x8000 (window from B), B + 256 KiB + 0x8000 (window from
# B + 1 MiB, table MiB uncached), B + 4 MiB + 0x8000 (window clear of the
# harness, whose MiB and the next are cached on their own).
RUNS = (0x8000, 0x48000, 0x408000)
# A clean that ends at 4 GiB (end 0): the line-by-line loop must stop.
TO_4GIB = (0xffffff80, 0)
VIRT = ["-nic", "none"]
# What QEMU's protection-unit model cannot show: SCTLR bit 0 always reads 0
# (the trace cases below see the value written), and the instruction and data
# sides share their region registers.
ARM946_MODEL = {"sctlr_reads_zero": M, "shared_regions": True}

CASES = [
    # Processors QEMU offers, each on a board that runs it.
    Case("arm946", "integratorcp", "arm946", 0, ["pmsa"] + cycles(0, 0x8000), 4,
         model=ARM946_MODEL),
    Case("arm926", "versatilepb", "arm926", 0, ["vmsa"] + cycles(0, *RUNS), 5),
    Case("sa1100", "integratorcp", "sa1100", 0, ["vmsa"] + cycles(0, *RUNS), 7),
    Case("sa1110", "collie", None, 0xc0000000, ["vmsa"] + cycles(0xc0000000, *RUNS), 8),
    Case("ti925t", "sx1", None, 0x10000000, ["vmsa"] + cycles(0x10000000, *RUNS), 13),
    Case("pxa270", "spitz", None, 0xa0000000, ["vmsa"] + cycles(0xa0000000, *RUNS), 14),
    Case("pxa255", "tosa", None, 0xa0000000, ["vmsa"] + cycles(0xa0000000, 0x8000), 14),
    Case("arm1026", "integratorcp", "arm1026", 0, ["vmsa"] + cycles(0, *RUNS), 15),
    Case("arm1136", "integratorcp", "arm1136", 0, ["vmsa", "ttbcr:0x20"] + cycles(0, *RUNS), 16),
    Case("arm1136-r2", "integratorcp", "arm1136-r2", 0,
         ["vmsa", "ttbcr:0x20"] + cycles(0, 0x8000), 16),
    Case("arm1176", "integratorcp", "arm1176", 0,
         ["vmsa", "ttbcr:0x32", "clearben", "pending:0:0x1000:0x8000"] + cycles(0, *RUNS), 17,
         note="ARMv6 with the CPUID scheme: CP15 barrier forms, bit 5 set again"),
    Case("arm11mpcore", "realview-eb-mpcore", None, 0,
         ["vmsa", "ttbcr:0x32", "pending:0:0x1000:0x8000"] + cycles(0, *RUNS), 17,
         note="SCTLR resets to 0: the CP15BEN path with the CP15 barrier"),
    Case("cortex-a7", "virt", "cortex-a7", 0x40000000,
         ["vmsa", "ttbcr:0x80000032", "clearben", "pending:0x40000000:0x40001000:0x40008000"]
         + cycles(0x40000000, *RUNS, clean=TO_4GIB), 17, extra=VIRT),
    Case("cortex-a8", "realview-pb-a8", None, 0,
         ["vmsa", "ttbcr:0x32"] + cycles(0, *RUNS), 17),
    Case("cortex-a9", "vexpress-a9", None, 0x60000000,
         ["vmsa", "ttbcr:0x32"] + cycles(0x60000000, *RUNS), 17),
    Case("cortex-a15", "vexpress-a15", None, 0x80000000,
         ["vmsa", "ttbcr:0x80000032", "clearben"]
         + cycles(0x80000000, *RUNS, clean=TO_4GIB), 17,
         note="TTBCR seeded with N = 2: the map must serve every address"),
    Case("cortex-a15-hyp", "virt,virtualization=on", "cortex-a15", 0x40000000,
         ["vmsa", "ttbcr:0x32"] + cycles(0x40000000, 0x8000), 17, extra=VIRT,
         note="entered in HYP: PL1 registers, HSCTLR left alone"),
    Case("cortex-r5", "integratorcp", "cortex-r5", 0,
         ["pending:0:0x1000:0x8000"] + cycles(0, 0x408000), 17, expect_vmsa=False,
         note="PMSA: no table, MMU stays off, caches on"),
    # The two mends and the table base above 0xf0000000, on the board with
    # RAM in the last MiB (on-chip memory from 0xfffc0000).
    Case("top-of-memory", "xilinx-zynq-a9", None, 0,
         ["vmsa", "ttbcr:0x32", "cycle:0xfffc8000:0x1000:0x2000",
          "copy:0xfffe0000", "cycle:0x8000:0xffffff80:0"], 17,
         note="table at 0xfffc4000; then the routines running in the last MiB"),
    # Other rows, reached by giving a processor another main ID.
    Case("row3-arm740", "integratorcp", "arm946,midr=0x41807400", 0,
         ["pmsa"] + cycles(0, 0x8000), 3, model=ARM946_MODEL),
    Case("row17-other-implementer", "virt", "cortex-a15,midr=0x510f04d0", 0x40000000,
         ["vmsa", "ttbcr:0x32"] + cycles(0x40000000, 0x8000), 17, extra=VIRT),
]


def on_arm926(name, midr, row, runs=(0x8000,)):
    """A row reached by an ARMv5 MMU processor under another main ID: QEMU's
    arm926 runs every ARMv4/v5 maintenance operation of those rows."""
    return Case(name, "versatilepb", "arm926,midr=%#x" % midr, 0, ["vmsa"] + cycles(0, *runs), row)


CASES += [
    on_arm926("row0-pre-arm7", 0x41560300, 0),
    on_arm926("row1-arm7-v3", 0x41007100, 1),
    on_arm926("row2-arm720", 0x41807200, 2, RUNS),
    on_arm926("row6-arm7-other", 0x41807100, 6),
    on_arm926("row6-arm7-any-implementer", 0x54007100, 6),
    on_arm926("row9-marvell-693", 0x56056930, 9, RUNS),
    on_arm926("row10-marvell-8xx", 0x56158120, 10),
    on_arm926("row11-marvell-693-variant1", 0x56156930, 11),
    on_arm926("row12-fa526", 0x66055261, 12, RUNS),
    on_arm926("row14-fa526-even-revision", 0x66055260, 14),
    on_arm926("row18-armv4-other", 0x4d01a100, 18),
    on_arm926("row18-arch4-other", 0x4d04a100, 18),
]

# Trace cases: (routine, instruction to watch, what each call of the routine
# must show at it[, (a second instruction, its visits per call)]).  What a
# call shows is the list of the instruction's operand register at each visit,
# or, for ("reads", ...), the span and step of the addresses read (None: no
# read at all).
LINES = 0x40200000
V4_READ = r"ldr\s+%s, \[%s\], %s" % (REG, REG, REG)
SCTLR_WRITE = r"mcr\s+15, 0, %s, cr1, cr0, \{0\}" % REG
TRACES = [
    Case("trace-v7-lines", "virt", "cortex-a15", 0x40000000,
         ["clean:%#x:%#x:0x40008000" % (LINES, LINES),
          "clean:%#x:%#x:0x40008000" % (LINES + 1, LINES + 1),
          "clean:%#x:%#x:0x40008000" % (LINES, LINES + 0x41),
          "clean:0x7fffffc0:0x80000040:0x40008000",
          "clean:0xffffff80:0:0x40008000",
          "clean:%#x:%#x:0x40008001" % (LINES, LINES + 0x1000)], 17, extra=VIRT,
         trace=("v7_clean", r"mcr\s+15, 0, (r\d+), cr7, cr14, \{1\}",
                [[], [LINES], [LINES, LINES + 0x40], [0x7fffffc0, 0x80000000],
                 [0xffffff80, 0xffffffc0], []],
                (r"mcr\s+15, 0, r\d+, cr7, cr5, \{0\}", [1, 1, 1, 1, 1, 1])),
         note="64-byte lines; the range ending at 4 GiB stops after its last line"),
    Case("trace-v7-whole-cache", "integratorcp", "arm1176", 0,
         ["clean:0x100000:0x200000:0x8000"], 17,
         trace=("v7_clean", r"mcr\s+15, 0, (r\d+), cr7, cr14, \{0\}", [[0]],
                (r"mcr\s+15, 0, r\d+, cr7, cr14, \{1\}", [0])),
         note="ID_MMFR1 offers whole-cache operations: one, whatever the range"),
    Case("trace-v4-sa1110", "collie", None, 0xc0000000,
         ["clean:0:0:0xc0008000", "clean:0:0:0xc0008001"], 8,
         trace=("v4_clean", V4_READ, ("reads", [(0x400, 8), None])),
         note="CTR reads 0, not MIDR: span 0x400 << 0, 8-byte lines"),
    Case("trace-v4-pxa270", "spitz", None, 0xa0000000,
         ["clean:0:0:0xa0008000"], 14,
         trace=("v4_clean", V4_READ, ("reads", [(0x8000, 32)]))),
    Case("trace-v4-ti925t", "sx1", None, 0x10000000,
         ["clean:0:0:0x10008000"], 13,
         trace=("v4_clean", V4_READ, ("reads", [(0x4000, 16)]))),
    Case("trace-v4-row9", "versatilepb", "arm926,midr=0x56056930", 0,
         ["clean:0:0:0x8000"], 9,
         trace=("v4_clean", V4_READ, ("reads", [(0x20000, 32)]))),
    Case("trace-v4-three-halves", "integratorcp", "arm946,midr=0x41029200", 0,
         ["clean:0:0:0x8000"], 13,
         trace=("v4_clean", V4_READ, ("reads", [(0x600, 8)])),
         note="CTR 0x0f004006: size field 0 with bit 14 set, three halves of 1 KiB"),
    Case("trace-mpu-index", "integratorcp", "arm946", 0,
         ["clean:0:0:0x8000", "clean:0:0:0x8001"], 4,
         trace=("mpu_v4_clean", r"mcr\s+15, 0, (r\d+), cr7, cr14, \{2\}",
                [[(e << 26) | (s << 5) for s in range(7, -1, -1) for e in range(63, -1, -1)],
                 []])),
]

# The control value the protection-unit enables write, which QEMU's model does
# not read back in full (bit 0).
TRACES += [
    Case("trace-mpu-v4-enable", "integratorcp", "arm946", 0,
         ["pmsa", "cycle:0x8000:0:0x1000"], 4,
         trace=("mpu_v4_enable", SCTLR_WRITE, [[0x78 | 0x102d]])),
    Case("trace-mpu-v3-enable", "integratorcp", "arm946,midr=0x41807400", 0,
         ["pmsa", "cycle:0x8000:0:0x1000"], 3,
         trace=("mpu_v3_enable", SCTLR_WRITE, [[0x78 | 0x0d]])),
]

ALL = {c.name: c for c in CASES + TRACES}


# ---- running QEMU --------------------------------------------------------------

def harness_path(harness_dir, base):
    return os.path.join(harness_dir, "cache_harness_%08x.elf" % base)


def qemu_command(qemu, case, elf, log=None, dfilter=None, each_instruction=True):
    cmd = [qemu, "-M", case.machine, "-nographic", "-monitor", "none", "-serial", "none",
           "-kernel", elf]
    if case.cpu:
        cmd += ["-cpu", case.cpu]
    config = "enable=on,target=native,arg=cache_harness"
    for word in case.words:
        config += ",arg=" + word
    cmd += ["-semihosting-config", config] + case.extra
    if log and each_instruction:
        cmd += ["-singlestep", "-d", "cpu,nochain", "-dfilter", dfilter, "-D", log]
    elif log:
        cmd += ["-d", "exec,nochain", "-dfilter", dfilter, "-D", log]
    return cmd


def run_qemu(cmd):
    env = dict(os.environ, QEMU_AUDIO_DRV="none")
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=TIMEOUT, env=env)
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode(errors="replace") + (e.stderr or b"").decode(errors="replace")
        raise Failure("QEMU did not finish within %d s (a routine looping or faulting?)\n%s"
                      % (TIMEOUT, out[-3000:]))
    text = done.stdout + done.stderr
    report = {}
    for line in text.splitlines():
        m = re.match(r"^([\w.+-]+)=(\S*)$", line.strip())
        if m:
            key, value = m.groups()
            if key.endswith("+"):
                report[key[:-1]] = report.get(key[:-1], "") + value
            elif key in report:
                raise Failure("the harness reported %s twice (it restarted)" % key)
            else:
                report[key] = value
    if "restarted" in report:
        raise Failure("the harness started again: an exception was taken\n" + text[-3000:])
    if report.get("done") != "1":
        raise Failure("the harness did not finish:\n" + text[-3000:])
    return report


class Failure(Exception):
    pass


class Checker:
    def __init__(self, name):
        self.name, self.errors = name, []

    def equal(self, what, got, want):
        if got != want:
            self.errors.append("%s: got %s, want %s" % (what, fmt(got), fmt(want)))

    def true(self, what, cond):
        if not cond:
            self.errors.append(what)


def fmt(v):
    return "%#010x" % v if isinstance(v, int) else repr(v)


def num(report, key):
    if key not in report:
        raise Failure("missing report line " + key)
    return int(report[key], 16)


# ---- expected page table ---------------------------------------------------------

def expected_table(run, builder, cached_set, code):
    """The entries' low 12 bits, by the rules of the identity map; code is
    the running span of the code that runs with the MMU on."""
    t = (run - 0x4000) & ~0x3fff
    w = t & ~0x3ffff
    first = (w + 0xfffff) >> 20
    window = range(0) if w >= 0xf0000000 else range(first, first + 256)
    codes = [0xc00 | cached_set if i in window else 0xc12 for i in range(4096)]
    p = builder >> 20
    for i in [p, p + 1] + list(range(code[0] >> 20, ((code[1] - 1) >> 20) + 1)):
        if i < 4096:
            codes[i] = 0xc00 | cached_set
    return codes


def table_runs(codes):
    runs, start = [], 0
    for i in range(1, 4097):
        if i == 4096 or codes[i] != codes[start]:
            runs.append("%x+%x:%s" % (start, i - start,
                                      "x" if codes[start] is None else "%x" % codes[start]))
            start = i
    return "/".join(runs) + "/"


# ---- checks of one ordinary case --------------------------------------------------

def check_call(ck, report, tag, entry, seeded_r4):
    changed = {int(r[1:]) for r in report.get(tag + ".changed", "").split("/") if r}
    extra = changed - MAY_CHANGE[entry]
    ck.true("%s changed registers it must keep: %s" % (tag, sorted(extra)), not extra)
    ck.equal(tag + " r4", num(report, tag + ".r4"), seeded_r4)
    for key in ("sp_kept", "spsr_kept", "mode_kept", "guard_intact"):
        ck.equal("%s %s" % (tag, key), num(report, "%s.%s" % (tag, key)), 1)


def check_cycle(ck, case, report, n, enable, disable, vmsa, code_span):
    tag = "cycle%x" % n
    run = num(report, tag + ".run")
    before, en, cl, dis = (tag + s for s in (".before", ".enable", ".clean", ".disable"))
    for step, entry, r4 in ((en, "enable", run), (cl, "clean", run), (dis, "disable", run)):
        check_call(ck, report, step, entry, r4)

    # Control register through the cycle.
    sctlr0 = num(report, before + ".sctlr")
    want = sctlr0
    if enable:
        sets, clears = ENABLE_BITS[enable]
        if enable == "mmu_v7_enable" and vmsa:
            sets |= M
        want = (sctlr0 | sets) & ~clears
    hidden = case.model.get("sctlr_reads_zero", 0)
    ck.equal(en + " SCTLR", num(report, en + ".sctlr"), want & ~hidden)
    ck.equal(cl + " SCTLR", num(report, cl + ".sctlr"), want & ~hidden)
    if disable:
        want &= ~DISABLE_BITS[disable]
    ck.equal(dis + " SCTLR", num(report, dis + ".sctlr"), want & ~hidden)
    if enable and ENABLE_BITS[enable][0] & I:
        ck.true(dis + ": the instruction cache stays enabled", num(report, dis + ".sctlr") & I)

    # Translation registers: written by the MMU enables only, never by disable.
    t = (run - 0x4000) & ~0x3fff
    mapped = enable in CACHED_SET and vmsa
    if case_has(case, "vmsa"):
        ttbr0, dacr = num(report, before + ".ttbr0"), num(report, before + ".dacr")
        if mapped:
            ttbr0, dacr = t, 0xfffffffd if enable == "mmu_v7_enable" else 0xffffffff
        for step in (en, cl, dis):
            ck.equal(step + " TTBR0", num(report, step + ".ttbr0"), ttbr0)
            ck.equal(step + " DACR", num(report, step + ".dacr"), dacr)
    if case_has(case, "ttbcr"):
        ttbcr = num(report, before + ".ttbcr")
        if enable == "mmu_v7_enable" and vmsa:
            ttbcr &= ~0x80000017
        for step in (en, cl, dis):
            ck.equal(step + " TTBCR", num(report, step + ".ttbcr"), ttbcr)
    if before + ".hsctlr" in report:
        for step in (en, cl, dis):
            ck.equal(step + " HSCTLR", num(report, step + ".hsctlr"), num(report, before + ".hsctlr"))

    # Protection-unit registers.
    if case_has(case, "pmsa"):
        want = {k: num(report, before + "." + k) for k in
                ("pu_dregion7", "pu_iregion7", "pu_dcache", "pu_icache", "pu_wbuf",
                 "pu_daccess", "pu_iaccess")}
        if enable in ("mpu_v3_enable", "mpu_v4_enable"):
            want.update(pu_dregion7=0x3f, pu_dcache=0x80, pu_wbuf=0x80, pu_daccess=0xc000)
        if enable == "mpu_v4_enable" or (enable and case.model.get("shared_regions")):
            want.update(pu_iregion7=0x3f)
        if enable == "mpu_v4_enable":
            want.update(pu_icache=0x80, pu_iaccess=0xc000)
        for step in (en, cl, dis):
            for key, value in want.items():
                ck.equal("%s %s" % (step, key), num(report, "%s.%s" % (step, key)), value)

    # The table, its edges and the words around it.
    if mapped:
        builder = num(report, tag + ".builder")
        codes = expected_table(run, builder, CACHED_SET[enable],
                               [builder + offset for offset in code_span])
    else:
        codes = [None] * 4096
    ck.equal(en + " table", report.get(en + ".table", ""), table_runs(codes))
    ck.equal(en + " word below the table", num(report, en + ".below_table"), 0x5e171e15)
    ck.equal(en + " word after the table", num(report, en + ".after_table"), 0x5e171e15)


def case_has(case, word):
    return any(w == word or w.startswith(word + ":") for w in case.words)


def check_pending(ck, report, n, clean):
    tag = "pending%x" % n
    check_call(ck, report, tag, "clean", num(report, tag + ".r4") | 1)
    ck.true(tag + ": the run address keeps its pending bit", num(report, tag + ".r4") & 1)
    if clean == "v7_clean":
        ck.true(tag + ": v7_clean sets CP15BEN even while pending",
                num(report, tag + ".sctlr") & D)


# The routines a call runs through, in order, by the operation in its row.
ENTRY_POINTS = {"enable": ["caches_enable", "cpu_cache_dispatch"],
                "clean": ["caches_clean_range", "cpu_cache_dispatch"],
                "disable": ["caches_disable", "cpu_cache_dispatch"]}
MAP_STEPS = ["build_identity_section_map", "mmu_switch_on"]
ROUTINE_CHAIN = {"mmu_v4_enable": ["mmu_v4_enable"] + MAP_STEPS,
                 "mmu_v6_enable": ["mmu_v6_enable", "mmu_v4_enable"] + MAP_STEPS,
                 "mmu_fa_enable": ["mmu_fa_enable"] + MAP_STEPS,
                 "mmu_v7_enable": ["mmu_v7_enable", "build_identity_section_map"]}


def chain(entry, routine, vmsa=True):
    if routine == "mmu_v7_enable" and not vmsa:
        return ENTRY_POINTS[entry] + [routine]
    return ENTRY_POINTS[entry] + ROUTINE_CHAIN.get(routine, [routine] if routine else [])


def routine_entries(case, addr):
    """{address: name} of every cache routine's first instruction, in place
    and in the copy the case makes."""
    names = {a: n for n, a in addr.items()
             if addr["__cache_code_start"] <= a < addr["__cache_code_end"]
             and n not in ("__cache_code_start", "cpu_cache_ops_table")}
    for word in case.words:
        if word.startswith("copy:"):
            moved = int(word.split(":")[1], 16) - addr["__cache_code_start"]
            names.update({a + moved: n for a, n in list(names.items())})
    return names


def visited(log, names):
    seen = []
    with open(log) as f:
        for line in f:
            m = re.match(r"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/", line)
            if m and int(m.group(1), 16) in names:
                seen.append(names[int(m.group(1), 16)])
    return seen


def run_case(case, args):
    elf = harness_path(args.harness_dir, case.base)
    addr = symbols(args.nm, elf)
    names = routine_entries(case, addr)
    # The harness's code that runs with the MMU on, from the builder (which
    # the copies move along).
    code_span = [addr[n] - addr["build_identity_section_map"]
                 for n in ("mmu_on_code_start", "mmu_on_code_end")]
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "exec.log")
        dfilter = ",".join("%#x+4" % a for a in sorted(names))
        report = run_qemu(qemu_command(args.qemu, case, elf, log, dfilter, each_instruction=False))
        seen = visited(log, names)
    ck = Checker(case.name)
    midr = num(report, "info.midr")
    row = row_of(midr)
    ck.equal("row selected by MIDR %#010x" % midr, row, case.row)
    _, _, enable, disable, clean = ROWS[case.row]
    n_pending = n_cycles = 0
    want = []
    for word in case.words:
        if word.startswith("pending:"):
            check_pending(ck, report, n_pending, clean)
            n_pending += 1
            want += chain("clean", clean)
        elif word.startswith("cycle:"):
            check_cycle(ck, case, report, n_cycles, enable, disable, case.expect_vmsa, code_span)
            n_cycles += 1
            want += chain("enable", enable, case.expect_vmsa)
            want += chain("clean", clean) + chain("disable", disable)
        elif word == "clearben":
            ck.equal("SCTLR bit 5 cleared first", num(report, "clearben.sctlr") & D, 0)
    ck.equal("routines run, in order", seen, want)
    return ck


# ---- trace cases -------------------------------------------------------------------

def disassemble(objdump, elf, routine):
    """{address: text} of the instructions of one routine."""
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", elf], check=True,
                         capture_output=True, text=True).stdout
    body = re.search(r"^[0-9a-f]+ <%s>:\n(.*?)(?:\n\n|\Z)" % re.escape(routine), out, re.S | re.M)
    if not body:
        raise Failure("no routine %s in %s" % (routine, elf))
    insns = {}
    for line in body.group(1).splitlines():
        m = re.match(r"^\s*([0-9a-f]+):\s+(.*)$", line)
        if m:
            insns[int(m.group(1), 16)] = m.group(2).strip()
    return insns


def find(insns, pattern):
    hits = [(a, re.search(pattern, text)) for a, text in sorted(insns.items())]
    hits = [(a, m) for a, m in hits if m]
    if len(hits) != 1:
        raise Failure("want one instruction matching %r, found %d" % (pattern, len(hits)))
    return hits[0]


def read_log(path):
    """The register dumps of the log, one dict per visited instruction."""
    visits, regs = [], {}
    with open(path) as f:
        for line in f:
            for name, value in re.findall(r"R(\d\d)=([0-9a-f]{8})", line):
                regs["r%d" % int(name)] = int(value, 16)
            if "R15=" in line:
                visits.append(regs)
                regs = {}
    return visits


def run_trace(case, args):
    elf = harness_path(args.harness_dir, case.base)
    routine, pattern, expected, *second = case.trace
    insns = disassemble(args.objdump, elf, routine)
    entry = min(insns)
    watched, match = find(insns, pattern)
    filters = [entry, watched]
    if second:
        other, _ = find(insns, second[0][0])
        filters.append(other)
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "cpu.log")
        dfilter = ",".join("%#x+4" % a for a in filters)
        report = run_qemu(qemu_command(args.qemu, case, elf, log, dfilter))
        visits = read_log(log)

    # Split the visits into calls at the routine's first instruction.
    calls = []
    for v in visits:
        if v["r15"] == entry:
            calls.append([])
        elif calls:
            calls[-1].append(v)
    ck = Checker(case.name)
    midr = num(report, "info.midr")
    ck.equal("row selected by MIDR %#010x" % midr, row_of(midr), case.row)
    kind = expected[0] if isinstance(expected, tuple) else "values"
    wants = expected[1] if kind == "reads" else expected
    ck.equal("calls of %s" % routine, len(calls), len(wants))
    reg = match.group(2) if kind == "reads" else match.group(1)
    reg = OBJDUMP_NAMES.get(reg, reg)
    for n, (call, want) in enumerate(zip(calls, wants)):
        seen = [v[reg] for v in call if v["r15"] == watched]
        if kind == "reads":
            if want is None:
                ck.equal("call %d: reads while pending" % n, len(seen), 0)
                continue
            span, line = want
            start = entry & ~63
            ck.equal("call %d: read addresses (span %#x, step %d)" % (n, span, line),
                     seen, list(range(start, start + span, line)))
        else:
            ck.equal("call %d: %s operands" % (n, routine), seen, want)
        if second:
            count = sum(1 for v in call if v["r15"] == other)
            ck.equal("call %d: visits of %r" % (n, second[0][0]), count, second[0][1][n])
    return ck


# ---- layout -----------------------------------------------------------------------

ORDER = [["caches_enable"],
         ["mmu_v4_enable", "mmu_v6_enable", "mmu_v7_enable", "mmu_fa_enable",
          "mpu_v3_enable", "mpu_v4_enable"],
         ["build_identity_section_map"], ["mmu_switch_on"], ["cpu_cache_dispatch"],
         ["cpu_cache_ops_table"], ["caches_disable"],
         ["mmu_v4_disable", "mmu_v7_disable", "mpu_v4_disable", "mpu_v3_disable"],
         ["caches_clean_range"],
         ["v3_clean", "v4_clean", "v5tej_clean", "fa_clean", "mpu_v4_clean", "v6_clean",
          "v7_clean"]]
# Branches, and literal words that hold a distance from themselves.
PC_RELATIVE = {"R_ARM_JUMP24", "R_ARM_CALL", "R_ARM_REL32"}


def run_layout(args):
    ck = Checker("layout")
    elf = harness_path(args.harness_dir, 0)
    addr = symbols(args.nm, elf)
    previous_end, previous = -1, None
    for group in ORDER:
        missing = [name for name in group if name not in addr]
        ck.true("missing routines: %s" % missing, not missing)
        here = [addr[name] for name in group if name in addr]
        if here and previous is not None:
            ck.true("%s must come after %s" % (group, previous), min(here) > previous_end)
        if here:
            previous_end, previous = max(here), group
    ck.equal("table size (19 rows of 5 words)",
             addr.get("caches_disable", 0) - addr.get("cpu_cache_ops_table", 0), 19 * 20)
    insns = disassemble(args.objdump, elf, "mmu_switch_on")
    write, _ = find(insns, r"mcr\s+15, 0, r0, cr1, cr0, \{0\}")
    ck.equal("SCTLR write, read-back and return in one 32-byte group", write % 32 <= 32 - 12, True)
    ck.true("read-back and return follow the write",
            re.match(r"mrc\s+15, 0, r0, cr1, cr0", insns.get(write + 4, ""))
            and re.match(r"sub\s+pc, lr, r0, lsr #32", insns.get(write + 8, "")))
    for obj in args.objects:
        out = subprocess.run([args.readelf, "-rW", obj], check=True, capture_output=True,
                             text=True).stdout
        section = None
        for line in out.splitlines():
            m = re.match(r"^Relocation section '\.rel(\S+)'", line)
            if m:
                section = m.group(1)
                continue
            m = re.match(r"^[0-9a-f]+\s+[0-9a-f]+\s+(R_ARM_\w+)\s", line)
            if m and section and section.startswith(".text.cache."):
                ck.true("%s: %s in %s is not PC-relative" % (os.path.basename(obj), m.group(1),
                                                            section),
                        m.group(1) in PC_RELATIVE)
    return ck


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--case")
    ap.add_argument("--layout", action="store_true")
    ap.add_argument("--harness-dir")
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--objdump", default="arm-none-eabi-objdump")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--readelf", default="arm-none-eabi-readelf")
    ap.add_argument("objects", nargs="*")
    args = ap.parse_args()
    if args.list:
        print(";".join(ALL))
        return 0
    try:
        if args.layout:
            ck = run_layout(args)
        else:
            case = ALL[args.case]
            ck = run_trace(case, args) if case.trace else run_case(case, args)
    except Failure as e:
        print("FAIL %s: %s" % (args.case or "layout", e))
        return 1
    if ck.errors:
        print("FAIL %s:\n  %s" % (ck.name, "\n  ".join(ck.errors)))
        return 1
    print("ok %s" % ck.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
