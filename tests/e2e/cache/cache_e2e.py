#!/usr/bin/env python3
"""End-to-end checks of the cache entry points under qemu-system-arm.

Each case boots the bare-metal harness (harness.cpp) on one QEMU board and
processor, lets it call caches_enable, caches_clean_range and caches_disable
with seeded registers, and compares what it reports with what the processor's
table row must do.  The expectations come from the processor table and the
rules of the section map in oracle.py, not from the routines; QEMU's log of
the routines' first instructions shows which of them ran, in which order, and
gdb stops on the routines' translation-register and TLB operations, none of
which may run on a processor without a VMSA (cp15_watch.py).

Trace cases run QEMU one instruction per block with its CPU log filtered to a
few instructions of a clean routine, and check which lines, reads or indices
the routine visited.  The layout case reads the linked harness and the cache
objects only.

    cache_e2e.py --list
    cache_e2e.py --case NAME --file harness_BASE=ELF... --file cache_objects=O:O:...
                 [--nm N] [--objdump D] [--readelf R]
"""
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "image"))
import cp15_watch  # noqa: E402
import qemu_run  # noqa: E402
from elf32 import Elf32  # noqa: E402
from oracle import (CACHED_SET, DISABLE_BITS, ENABLE_BITS, MAY_CHANGE,  # noqa: E402
                    PROCESSOR_TABLE, PROCESSOR_TABLE_ROW_BYTES, SCTLR, processor_row,
                    section_map, section_map_base)
from qemu_run import Case, Checks, ExecLog, symbols  # noqa: E402

TIMEOUT = 30
M, D, I = SCTLR.M, SCTLR.D, SCTLR.I

# objdump's names of the registers the routines use.
OBJDUMP_NAMES = {"sb": "r9", "sl": "r10", "fp": "r11", "ip": "r12"}
REG = r"(r\d+|sb|sl|fp|ip)"


# ---- cases -------------------------------------------------------------------

@dataclass
class Probe:
    """One harness run: its steps (the semihosting words of harness.cpp) and
    the processor-table row it must reach; the harness ELF linked for the
    board's RAM base runs it."""
    name: str
    machine: str
    cpu: str | None
    words: list
    row: int
    trace: tuple | None = None
    extra: tuple = ()
    expect_vmsa: bool = True
    model: dict = field(default_factory=dict)
    note: str = ""

    @property
    def base(self):
        return qemu_run.board(self.machine).ram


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
# What QEMU's protection-unit model cannot show: SCTLR bit 0 always reads 0
# (the trace cases below see the value written), and the instruction and data
# sides share their region registers.
ARM946_MODEL = {"sctlr_reads_zero": M, "shared_regions": True}

CASES = [
    # Processors QEMU offers, each on a board that runs it.
    Probe("arm946", "integratorcp", "arm946", ["pmsa"] + cycles(0, 0x8000), 4,
         model=ARM946_MODEL),
    Probe("arm926", "versatilepb", "arm926", ["vmsa"] + cycles(0, *RUNS), 5),
    Probe("sa1100", "integratorcp", "sa1100", ["vmsa"] + cycles(0, *RUNS), 7),
    Probe("sa1110", "collie", None, ["vmsa"] + cycles(0xc0000000, *RUNS), 8),
    Probe("ti925t", "sx1", None, ["vmsa"] + cycles(0x10000000, *RUNS), 13),
    Probe("pxa270", "spitz", None, ["vmsa"] + cycles(0xa0000000, *RUNS), 14),
    Probe("pxa255", "tosa", None, ["vmsa"] + cycles(0xa0000000, 0x8000), 14),
    Probe("arm1026", "integratorcp", "arm1026", ["vmsa"] + cycles(0, *RUNS), 15),
    Probe("arm1136", "integratorcp", "arm1136", ["vmsa", "ttbcr:0x20"] + cycles(0, *RUNS), 16),
    Probe("arm1136-r2", "integratorcp", "arm1136-r2",
         ["vmsa", "ttbcr:0x20"] + cycles(0, 0x8000), 16),
    Probe("arm1176", "integratorcp", "arm1176",
         ["vmsa", "ttbcr:0x32", "clearben", "pending:0:0x1000:0x8000"] + cycles(0, *RUNS), 17,
         note="ARMv6 with the CPUID scheme: CP15 barrier forms, bit 5 set again"),
    Probe("arm11mpcore", "realview-eb-mpcore", None,
         ["vmsa", "ttbcr:0x32", "pending:0:0x1000:0x8000"] + cycles(0, *RUNS), 17,
         note="SCTLR resets to 0: the CP15BEN path with the CP15 barrier"),
    Probe("cortex-a7", "virt", "cortex-a7",
         ["vmsa", "ttbcr:0x80000032", "clearben", "pending:0x40000000:0x40001000:0x40008000"]
         + cycles(0x40000000, *RUNS, clean=TO_4GIB), 17),
    Probe("cortex-a8", "realview-pb-a8", None,
         ["vmsa", "ttbcr:0x32"] + cycles(0, *RUNS), 17),
    Probe("cortex-a9", "vexpress-a9", None,
         ["vmsa", "ttbcr:0x32"] + cycles(0x60000000, *RUNS), 17),
    Probe("cortex-a15", "vexpress-a15", None,
         ["vmsa", "ttbcr:0x80000032", "clearben"]
         + cycles(0x80000000, *RUNS, clean=TO_4GIB), 17,
         note="TTBCR seeded with N = 2: the map must serve every address"),
    Probe("cortex-a15-hyp", "virt,virtualization=on", "cortex-a15",
         ["vmsa", "ttbcr:0x32"] + cycles(0x40000000, 0x8000), 17,
         note="entered in HYP: PL1 registers, HSCTLR left alone"),
    Probe("cortex-r5", "integratorcp", "cortex-r5",
         ["pending:0:0x1000:0x8000"] + cycles(0, 0x408000), 17, expect_vmsa=False,
         note="PMSA: no table, MMU stays off, caches on"),
    # The map at the top of the address space, on the board with RAM in the
    # last MiB (on-chip memory from 0xfffc0000): a table base above
    # 0xf0000000 leaves the cached window empty rather than wrapping past
    # 4 GiB, and routines running in the last MiB mark that MiB cached and
    # write nothing past the table's end.
    Probe("top-of-memory", "xilinx-zynq-a9", None,
         ["vmsa", "ttbcr:0x32", "cycle:0xfffc8000:0x1000:0x2000",
          "copy:0xfffe0000", "cycle:0x8000:0xffffff80:0"], 17,
         note="table at 0xfffc4000; then the routines running in the last MiB"),
    # Other rows, reached by giving a processor another main ID.
    Probe("row3-arm740", "integratorcp", "arm946,midr=0x41807400",
         ["pmsa"] + cycles(0, 0x8000), 3, model=ARM946_MODEL),
    Probe("row17-other-implementer", "virt", "cortex-a15,midr=0x510f04d0",
         ["vmsa", "ttbcr:0x32"] + cycles(0x40000000, 0x8000), 17),
]


def on_arm926(name, midr, row, runs=(0x8000,)):
    """A row reached by an ARMv5 MMU processor under another main ID: QEMU's
    arm926 runs every ARMv4/v5 maintenance operation of those rows."""
    return Probe(name, "versatilepb", "arm926,midr=%#x" % midr, ["vmsa"] + cycles(0, *runs), row)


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
    Probe("trace-v7-lines", "virt", "cortex-a15",
         ["clean:%#x:%#x:0x40008000" % (LINES, LINES),
          "clean:%#x:%#x:0x40008000" % (LINES + 1, LINES + 1),
          "clean:%#x:%#x:0x40008000" % (LINES, LINES + 0x41),
          "clean:0x7fffffc0:0x80000040:0x40008000",
          "clean:0xffffff80:0:0x40008000",
          "clean:%#x:%#x:0x40008001" % (LINES, LINES + 0x1000)], 17,
         trace=("v7_clean", r"mcr\s+15, 0, (r\d+), cr7, cr14, \{1\}",
                [[], [LINES], [LINES, LINES + 0x40], [0x7fffffc0, 0x80000000],
                 [0xffffff80, 0xffffffc0], []],
                (r"mcr\s+15, 0, r\d+, cr7, cr5, \{0\}", [1, 1, 1, 1, 1, 1])),
         note="64-byte lines; the range ending at 4 GiB stops after its last line"),
    Probe("trace-v7-whole-cache", "integratorcp", "arm1176",
         ["clean:0x100000:0x200000:0x8000"], 17,
         trace=("v7_clean", r"mcr\s+15, 0, (r\d+), cr7, cr14, \{0\}", [[0]],
                (r"mcr\s+15, 0, r\d+, cr7, cr14, \{1\}", [0])),
         note="ID_MMFR1 offers whole-cache operations: one, whatever the range"),
    Probe("trace-v4-sa1110", "collie", None,
         ["clean:0:0:0xc0008000", "clean:0:0:0xc0008001"], 8,
         trace=("v4_clean", V4_READ, ("reads", [(0x400, 8), None])),
         note="CTR reads 0, not MIDR: span 0x400 << 0, 8-byte lines"),
    Probe("trace-v4-pxa270", "spitz", None,
         ["clean:0:0:0xa0008000"], 14,
         trace=("v4_clean", V4_READ, ("reads", [(0x8000, 32)]))),
    Probe("trace-v4-ti925t", "sx1", None,
         ["clean:0:0:0x10008000"], 13,
         trace=("v4_clean", V4_READ, ("reads", [(0x4000, 16)]))),
    Probe("trace-v4-row9", "versatilepb", "arm926,midr=0x56056930",
         ["clean:0:0:0x8000"], 9,
         trace=("v4_clean", V4_READ, ("reads", [(0x20000, 32)]))),
    Probe("trace-v4-three-halves", "integratorcp", "arm946,midr=0x41029200",
         ["clean:0:0:0x8000"], 13,
         trace=("v4_clean", V4_READ, ("reads", [(0x600, 8)])),
         note="CTR 0x0f004006: size field 0 with bit 14 set, three halves of 1 KiB"),
    Probe("trace-mpu-index", "integratorcp", "arm946",
         ["clean:0:0:0x8000", "clean:0:0:0x8001"], 4,
         trace=("mpu_v4_clean", r"mcr\s+15, 0, (r\d+), cr7, cr14, \{2\}",
                [[(e << 26) | (s << 5) for s in range(7, -1, -1) for e in range(63, -1, -1)],
                 []])),
]

# The control value the protection-unit enables write, which QEMU's model does
# not read back in full (bit 0).
TRACES += [
    Probe("trace-mpu-v4-enable", "integratorcp", "arm946",
         ["pmsa", "cycle:0x8000:0:0x1000"], 4,
         trace=("mpu_v4_enable", SCTLR_WRITE, [[0x78 | 0x102d]])),
    Probe("trace-mpu-v3-enable", "integratorcp", "arm946,midr=0x41807400",
         ["pmsa", "cycle:0x8000:0:0x1000"], 3,
         trace=("mpu_v3_enable", SCTLR_WRITE, [[0x78 | 0x0d]])),
]

LAYOUT = "layout"
ALL = CASES + TRACES


# ---- running QEMU --------------------------------------------------------------

def harness_elf(files, base):
    return files["harness_%08x" % base]


def copy_shifts(case, addr):
    """How far each place the case runs the routines from lies from where they
    were linked: 0, and each copy's."""
    return [0] + [int(word.split(":")[1], 16) - addr["__cache_code_start"]
                  for word in case.words if word.startswith("copy:")]


def cp15_words(case, files, addr):
    """The VMSA-only CP15 operations of the cache routines, which gdb
    watches, in place and in each copy.  Not the barrier operations: the
    harness runs every entry point in HYP mode, caches_enable too, which the
    start-up code never calls there; the boot table watches those."""
    elf = Elf32(harness_elf(files, case.base))
    text = elf.section(".text")
    found = cp15_watch.operations(elf.data[text.offset:text.offset + text.size], text.addr,
                                  addr["__cache_code_start"], addr["__cache_code_end"],
                                  kinds=(cp15_watch.VMSA_ONLY,))
    return cp15_watch.placed(found, copy_shifts(case, addr))


def run_harness(ck, probe, files, addr, addresses, registers):
    """Run the harness with the probe's steps, QEMU logging the visits of the
    instructions at addresses and gdb watching the routines' CP15 operations;
    returns its report and the log, after the watch's checks on ck."""
    words = cp15_words(probe, files, addr)
    case = Case(probe.name, probe.machine, probe.cpu, memory=None,
                image="harness_%08x" % probe.base, program_args=("cache_harness", *probe.words), extra=probe.extra,
                exec_log=ExecLog(tuple(addresses), registers=registers),
                gdb=tuple(cp15_watch.script(words) + ["continue"]), exit_code=None,
                timeout=TIMEOUT)
    result = qemu_run.run(case, files)
    cp15_watch.check(ck, result.gdb, words)
    text = result.semihosting + result.console
    if result.timed_out:
        raise Failure("QEMU did not finish within %d s (a routine looping or faulting?)\n%s"
                      % (TIMEOUT, text[-3000:]))
    report = qemu_run.parse_report(result.semihosting, begin=None)
    if "<repeated>" in report:
        raise Failure("the harness reported %s twice (it restarted)" % report["<repeated>"])
    if "restarted" in report:
        raise Failure("the harness started again: an exception was taken\n" + text[-3000:])
    if report.get("done") != "1":
        raise Failure("the harness did not finish:\n" + text[-3000:])
    return report, result.exec_log


class Failure(Exception):
    pass


def num(report, key):
    if key not in report:
        raise Failure("missing report line " + key)
    return int(report[key], 16)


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
    t = section_map_base(run)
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
        codes = section_map(run, builder, CACHED_SET[enable],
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
    return {a + moved: n for moved in copy_shifts(case, addr) for a, n in names.items()}


def visited(log, names):
    seen = []
    for line in log.splitlines():
        m = re.match(r"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/", line)
        if m and int(m.group(1), 16) in names:
            seen.append(names[int(m.group(1), 16)])
    return seen


def run_case(case, files, tools):
    addr = symbols(tools.nm, harness_elf(files, case.base))
    names = routine_entries(case, addr)
    # The harness's code that runs with the MMU on, from the builder (which
    # the copies move along).
    code_span = [addr[n] - addr["build_identity_section_map"]
                 for n in ("mmu_on_code_start", "mmu_on_code_end")]
    ck = Checks()
    report, log = run_harness(ck, case, files, addr, names, registers=False)
    seen = visited(log, names)
    midr = num(report, "info.midr")
    row = processor_row(midr)
    ck.equal("row selected by MIDR %#010x" % midr, row, case.row)
    _, _, enable, disable, clean = PROCESSOR_TABLE[case.row]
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


def read_log(log):
    """The register dumps of the log, one dict per visited instruction."""
    visits, regs = [], {}
    for line in log.splitlines():
        for name, value in re.findall(r"R(\d\d)=([0-9a-f]{8})", line):
            regs["r%d" % int(name)] = int(value, 16)
        if "R15=" in line:
            visits.append(regs)
            regs = {}
    return visits


def run_trace(case, files, tools):
    routine, pattern, expected, *second = case.trace
    insns = disassemble(tools.objdump, harness_elf(files, case.base), routine)
    entry = min(insns)
    watched, match = find(insns, pattern)
    filters = [entry, watched]
    if second:
        other, _ = find(insns, second[0][0])
        filters.append(other)
    ck = Checks()
    report, log = run_harness(ck, case, files, symbols(tools.nm, harness_elf(files, case.base)),
                              filters, registers=True)
    visits = read_log(log)

    # Split the visits into calls at the routine's first instruction.
    calls = []
    for v in visits:
        if v["r15"] == entry:
            calls.append([])
        elif calls:
            calls[-1].append(v)
    midr = num(report, "info.midr")
    ck.equal("row selected by MIDR %#010x" % midr, processor_row(midr), case.row)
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


def run_layout(files, tools):
    ck = Checks()
    elf = harness_elf(files, 0)
    addr = symbols(tools.nm, elf)
    previous_end, previous = -1, None
    for group in ORDER:
        missing = [name for name in group if name not in addr]
        ck.true("missing routines: %s" % missing, not missing)
        here = [addr[name] for name in group if name in addr]
        if here and previous is not None:
            ck.true("%s must come after %s" % (group, previous), min(here) > previous_end)
        if here:
            previous_end, previous = max(here), group
    ck.equal("table size (%d rows of 5 words)" % len(PROCESSOR_TABLE),
             addr.get("caches_disable", 0) - addr.get("cpu_cache_ops_table", 0),
             len(PROCESSOR_TABLE) * PROCESSOR_TABLE_ROW_BYTES)
    insns = disassemble(tools.objdump, elf, "mmu_switch_on")
    write, _ = find(insns, r"mcr\s+15, 0, r0, cr1, cr0, \{0\}")
    ck.equal("SCTLR write, read-back and return in one 32-byte group", write % 32 <= 32 - 12, True)
    ck.true("read-back and return follow the write",
            re.match(r"mrc\s+15, 0, r0, cr1, cr0", insns.get(write + 4, ""))
            and re.match(r"sub\s+pc, lr, r0, lsr #32", insns.get(write + 8, "")))
    for obj in files["cache_objects"].split(os.pathsep):
        out = subprocess.run([tools.readelf, "-rW", obj], check=True, capture_output=True,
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


def run_row(row, files, tools):
    try:
        if row == LAYOUT:
            return run_layout(files, tools), None
        return (run_trace if row.trace else run_case)(row, files, tools), None
    except Failure as e:
        ck = Checks()
        ck.true(str(e), False)
        return ck, None


class Layout(str):
    name = LAYOUT


if __name__ == "__main__":
    sys.exit(qemu_run.main(ALL + [Layout(LAYOUT)], run_row, description=__doc__.splitlines()[0]))
