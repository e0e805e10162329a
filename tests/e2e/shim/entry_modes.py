#!/usr/bin/env python3
"""Enter the image in each processor mode and check the state at its stop label.

One QEMU run per row, watched by gdb: the shim rows load the tests' shim
(shim.S) with an entry-mode action, the loader rows let QEMU's -kernel loader
or U-Boot's bootz start the image; every row breaks on
`startup_run_address_known` in the image (where boot_entry falls through into
the early cache decision) and prints the registers and words that the entry
must have set.  gdb cannot show the SPSR, so at the stop the driver overwrites
the instruction there with `mrs r0, spsr` and single-steps it.

    entry_modes.py --list
    entry_modes.py --case NAME --file image=IMAGE.bin --file image_elf=IMAGE.elf
                   --file shim=SHIM.bin --file shim_elf=SHIM.elf --file dtb=DTB [--nm NM]
"""
import os
import sys
from dataclasses import dataclass

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import oracle  # noqa: E402
import qemu_run  # noqa: E402
from oracle import HSCTLR, MODE_HYP, MODE_SVC, PSR_A, PSR_F, PSR_I, PSR_MODE, SCTLR  # noqa: E402
from qemu_run import Case, Checks, Load  # noqa: E402

MRS_R0_SPSR = 0xE14F0000
MRS_R0_ELR_HYP = 0xE10E0300
B_SELF = 0xEAFFFFFE
MRC_R0_ID_PFR1 = 0xEE100F31
MRC_R0_ICC_HSRE = 0xEE9C0FB9
MRC_R0_ICH_HCR = 0xEE9C0F1B
LDR_PC_PLUS_4 = 0xE59FF004   # ldr pc, [pc, #4]: from entry 0x14, the word at 0x20
SEED = 0x5EED0000          # r<i> = SEED + i before each stub call
OTHER_VECTORS = 0x40A00000   # a 32-byte aligned HVBAR value for call 0

SHIM = "shim"
KERNEL = "kernel"   # QEMU's own loader (-kernel)
UBOOT = "uboot"     # U-Boot's default boot: -kernel through fw_cfg, then bootz

# The virt machine's RAM starts at 0x40000000, where QEMU puts its tree when
# it loads no kernel itself (the shim rows) or further up for -kernel; 512 MiB
# of it is described.
VIRT_TREE = qemu_run.BOARDS["virt"].ram
VIRT_KERNEL = qemu_run.BOARDS["virt"].kernel_load
VERSATILEPB_KERNEL = qemu_run.BOARDS["versatilepb"].kernel_load
SHIM_MACHINE_NUMBER = 0x12345678
SHIM_AT = 0x40200000
SHIM_IMAGE_AT = 0x40800000


@dataclass
class Entry:
    name: str
    machine: str
    loader: str
    cpu: str = "cortex-a15"
    action: str | None = None       # the shim's action (shim_action_<name> in its ELF)
    image_at: int = SHIM_IMAGE_AT
    r4: int = 0x40008000
    a_mask: bool = True
    hyp: bool = False
    monitor_calls: int = 0
    memory: int = 512
    machine_number: int | None = None   # what a real loader must pass in r1
    boot_data: int | None = None        # ... and in r2
    tree: bool = False                  # r2 points at a device tree
    tagged_boot_data: bool = False      # r2 points at the loader's tagged boot data
    dtb: bool = False                   # the loader gets -dtb
    stub_calls: bool = False            # from the stop label gdb makes the stub's calls
    gic: bool = False                   # the stub must set up the GIC's HYP interface


ROWS = [
    Entry("svc_irq_fiq_unmasked", "virt", SHIM, action="enter_svc_unmasked"),
    Entry("system_async_abort_unmasked", "virt", SHIM, action="enter_system", a_mask=False),
    Entry("irq", "virt", SHIM, action="enter_irq"),
    Entry("fiq", "virt", SHIM, action="enter_fiq"),
    Entry("abort", "virt", SHIM, action="enter_abort"),
    Entry("undefined", "virt", SHIM, action="enter_undefined"),
    Entry("user_asks_the_monitor", "virt", SHIM, action="enter_user", monitor_calls=1),
    Entry("monitor", "virt,secure=on", SHIM, action="enter_monitor"),
    Entry("hyp_cortex_a15", "virt,virtualization=on", SHIM, action="enter_hyp", hyp=True),
    Entry("hyp_cortex_a7", "virt,virtualization=on", SHIM, cpu="cortex-a7", action="enter_hyp",
          hyp=True),
    # From the stop label (SVC mode, stub installed) gdb makes the stub's calls.
    Entry("hyp_stub_calls", "virt,virtualization=on", SHIM, action="enter_hyp", hyp=True,
          stub_calls=True),
    # A processor with the interrupt controller's system registers (ID_PFR1
    # bits 31-28): the stub enables the HYP interface and clears ICH_HCR.
    Entry("hyp_gic_system_registers", "virt,virtualization=on,gic-version=3", SHIM, cpu="max",
          action="enter_hyp", hyp=True, stub_calls=True, gic=True),
    # The header lies below 0x48000000, boot_entry at it: the guess follows
    # the running code.
    Entry("first_guess_from_running_code", "virt", SHIM, action="enter_svc_unmasked",
          image_at=0x47FFF000, r4=0x48008000),
    # QEMU's own loader: a device tree on virt (machine number all ones) ...
    Entry("loader_virt_device_tree", "virt", KERNEL, image_at=VIRT_KERNEL,
          machine_number=0xFFFFFFFF, tree=True),
    Entry("loader_virt_hyp", "virt,virtualization=on", KERNEL, image_at=VIRT_KERNEL,
          machine_number=0xFFFFFFFF, tree=True, hyp=True),
    # ... and the loader's tagged boot data on an older board (RAM at 0, board
    # number 0x183): not a tree, so the guess from the running address (0) stays.
    Entry("loader_versatilepb_tagged_boot_data", "versatilepb", KERNEL, cpu="arm926",
          image_at=VERSATILEPB_KERNEL, r4=0x8000, machine_number=0x183, boot_data=0x100,
          tagged_boot_data=True, memory=128),
    # The same board given a tree: libfdt runs on an ARMv5 processor, and its
    # stack-guard reads land on the guard in the loaded image.
    Entry("loader_versatilepb_device_tree", "versatilepb", KERNEL, cpu="arm926",
          image_at=VERSATILEPB_KERNEL, r4=0x8000, machine_number=0x183, tree=True, memory=128,
          dtb=True),
    # U-Boot's bootz on virt runs the image where it loaded it.
    Entry("loader_uboot_bootz", "virt", UBOOT, image_at=qemu_run.UBOOT_LOAD, tree=True),
]

HYP_REGISTERS = ["VBAR_EL2", "HCR", "CPTR_EL2", "HSTR_EL2", "SCTLR_EL2", "MDCR_EL2", "SCTLR",
                 "VPIDR", "VMPIDR", "MIDR"]
HCPTR_TRAPS = (1 << 31) | (1 << 20) | (1 << 15) | (1 << 11) | (1 << 10)
HSCTLR_ON_BITS = HSCTLR.WXN | HSCTLR.I | HSCTLR.C | HSCTLR.A | HSCTLR.M
SCTLR_CLEARED = SCTLR.UWXN | SCTLR.WXN | SCTLR.SED | SCTLR.ITD


def shim_word(shim, name):
    return SHIM_AT + shim[name]


def gdb_commands(e, shim, image):
    stop = e.image_at + image["startup_run_address_known"]
    ex = []
    if e.loader != SHIM:
        # A real loader: what it hands over is read at the image's first word.
        ex += [f"break *{e.image_at:#x}", "continue",
               'printf "entry_r1=%#x\\n", $r1', 'printf "entry_r2=%#x\\n", $r2',
               'printf "entry_cpsr=%#x\\n", $cpsr', "delete"]
    ex += [f"break *{stop:#x}", "continue"]
    report = {"pc": "$pc", "r4": "$r4", "r7": "$r7", "r8": "$r8", "sp": "$sp", "cpsr": "$cpsr"}
    if e.loader == SHIM:
        for word in ("shim_entry_cpsr", "shim_real_midr", "shim_real_mpidr",
                     "shim_monitor_calls", "shim_monitor_request"):
            report[word] = f"*(unsigned *){shim_word(shim, word):#x}"
    if e.tree or e.tagged_boot_data:
        report["boot_data_word0"] = "*(unsigned *)$r8"
        report["boot_data_word1"] = "*(unsigned *)($r8 + 4)"
    if e.hyp:
        report.update({r: f"${r}" for r in HYP_REGISTERS})
    ex += [f'printf "{k}=%#x\\n", {v}' for k, v in report.items()]
    ex += [f"set *(unsigned *)$pc = {MRS_R0_SPSR:#x}", "stepi", 'printf "spsr=%#x\\n", $r0']
    if e.stub_calls:
        ex += stub_call_commands(e, image)
    return ex + ["kill"]


def read_with(stop, instruction, key):
    """Run one `mrs r0, ...` placed at the stop label and print r0 as key."""
    return [f"set $pc = {stop:#x}", f"set *(unsigned *){stop:#x} = {instruction:#x}", "stepi",
            f'printf "{key}=%#x\\n", $r0', f"set *(unsigned *){stop:#x} = {B_SELF:#x}",
            f"set $pc = {stop:#x}"]


def stub_call(prefix, routine, r0, r1=None, extra_report=()):
    """Call a stub routine from the stop label; it returns (or goes on) to lr."""
    ex = [f"set $r{i} = {SEED + i:#x}" for i in range(2, 13)]
    ex += [f"set $r0 = {r0:#x}"] + ([f"set $r1 = {r1:#x}"] if r1 is not None else [])
    ex += ["set $lr = $pc", f"set $pc = {routine:#x}", "continue"]
    keys = [f"r{i}" for i in range(13)] + ["pc", "cpsr", "VBAR_EL2"] + list(extra_report)
    ex += [f'printf "{prefix}_{k.lower()}=%#x\\n", ${k}' for k in keys]
    return ex


def stub_call_commands(e, image):
    at = e.image_at
    stop = at + image["startup_run_address_known"]
    table = at + image["hyp_stub_vector_table"]
    set_vectors = at + image["hyp_call_set_vectors"]
    ex = [f"set *(unsigned *){stop:#x} = {B_SELF:#x}", f"set $pc = {stop:#x}"]
    # The table that call 0 installs must still lead HYP traps to the stub,
    # or no later call could come back: its entry 0x14 jumps to hyp_stub_trap.
    trampoline = [B_SELF] * 5 + [LDR_PC_PLUS_4, B_SELF, B_SELF, at + image["hyp_stub_trap"]]
    ex += [f"set *(unsigned *){OTHER_VECTORS + 4 * i:#x} = {w:#x}" for i, w in enumerate(trampoline)]
    ex += stub_call("setup", at + image["hyp_stub_setup"], SEED, SEED + 1)
    ex += stub_call("call0", set_vectors, OTHER_VECTORS)
    ex += stub_call("back", set_vectors, table)
    ex += stub_call("unknown", set_vectors + 8, 7, OTHER_VECTORS)   # straight to the HVC
    ex += stub_call("restart", at + image["hyp_call_restart_at"], stop)
    ex += read_with(stop, MRS_R0_ELR_HYP, "restart_elr_hyp")
    ex += read_with(stop, MRS_R0_SPSR, "restart_spsr_hyp")
    if e.gic:
        ex += read_with(stop, MRC_R0_ID_PFR1, "id_pfr1")
        ex += read_with(stop, MRC_R0_ICC_HSRE, "icc_hsre")
        ex += read_with(stop, MRC_R0_ICH_HCR, "ich_hcr")
    # Now in HYP mode with the stub's table: its HVC is taken at entry 0x08.
    ex += [f"break *{table + 8:#x}"]
    ex += stub_call("hvc_in_hyp", set_vectors, OTHER_VECTORS)
    return ex


def stub_call_expectations(e, image, values):
    at = e.image_at
    stop = at + image["startup_run_address_known"]
    table = at + image["hyp_stub_vector_table"]
    seeds = {f"r{i}": SEED + i for i in range(13)}
    checks = []

    def same_registers(prefix, changed):
        for r, v in seeds.items():
            if r not in changed:
                checks.append((f"{prefix}: {r} kept", f"{prefix}_{r}", v, None))

    checks.append(("stub setup outside HYP: r4 = the mode bits", "setup_r4", MODE_SVC, None))
    same_registers("setup", ["r4"])
    checks.append(("stub setup outside HYP: HVBAR kept", "setup_vbar_el2", table, None))
    checks += [("call 0: HVBAR = r1", "call0_vbar_el2", OTHER_VECTORS, None),
               ("call 0: r0 = 0", "call0_r0", 0, None),
               ("call 0: r1 = the argument", "call0_r1", OTHER_VECTORS, None),
               ("call 0: back after the HVC", "call0_pc", stop, None),
               ("call 0: back in SVC mode", "call0_cpsr", MODE_SVC, PSR_MODE)]
    same_registers("call0", ["r0", "r1"])
    checks += [("call 0 again: HVBAR back at the stub", "back_vbar_el2", table, None),
               ("call 7: r0 = 0x0badca11", "unknown_r0", 0x0BADCA11, None),
               ("call 7: HVBAR unchanged", "unknown_vbar_el2", table, None),
               ("call 7: back in SVC mode", "unknown_cpsr", MODE_SVC, PSR_MODE),
               ("call 7: r1 untouched", "unknown_r1", OTHER_VECTORS, None)]
    same_registers("unknown", ["r0", "r1"])
    checks += [("call 1: goes on at r1", "restart_pc", stop, None),
               ("call 1: in HYP mode", "restart_cpsr", MODE_HYP, PSR_MODE),
               ("call 1: r0 = 1", "restart_r0", 1, None),
               ("call 1: r1 = the address", "restart_r1", stop, None),
               ("call 1: ELR_hyp = after the caller's HVC", "restart_elr_hyp",
                at + image["hyp_call_restart_at"] + 12, None),
               ("call 1: SPSR_hyp = the caller's SVC state", "restart_spsr_hyp", MODE_SVC,
                PSR_MODE),
               ("HVC in HYP mode stops at the stub's entry 0x08", "hvc_in_hyp_pc", table + 8,
                None),
               ("HVC in HYP mode: HVBAR unchanged", "hvc_in_hyp_vbar_el2", table, None)]
    if e.gic:
        if "id_pfr1" in values:
            values["gic_system_registers"] = int(values["id_pfr1"] & 0xF0000000 != 0)
        checks += [("ID_PFR1 offers the system-register interface", "gic_system_registers", 1,
                    None),
                   ("ICC_HSRE: SRE and Enable set", "icc_hsre", 0x9, 0x9),
                   ("ICH_HCR = 0 (the shim had set En)", "ich_hcr", 0, None)]
    return checks


def expectations(e, image, values):
    """(what, actual key, expected value, mask) for every check of the row."""
    at = e.image_at
    checks = [
        ("stopped at the stop label", "pc", at + image["startup_run_address_known"], None),
        ("r4 = memory base + 0x8000", "r4", e.r4, None),
        ("sp = the startup_stack top", "sp", at + image["startup_stack_top"], None),
        ("SVC mode", "cpsr", MODE_SVC, PSR_MODE),
        ("IRQ and FIQ masked", "cpsr", PSR_I | PSR_F, PSR_I | PSR_F),
        ("asynchronous-abort mask", "cpsr", PSR_A if e.a_mask else 0, PSR_A),
    ]
    if e.loader == SHIM:
        checks += [
            ("r7 = the loader's r1", "r7", SHIM_MACHINE_NUMBER, None),
            ("r8 = the loader's r2", "r8", VIRT_TREE, None),
            ("SPSR = the entry CPSR, every field", "spsr", values.get("shim_entry_cpsr"), None),
            ("debug-monitor requests", "shim_monitor_calls", e.monitor_calls, None),
        ]
        if e.monitor_calls:
            checks.append(("the request is 0x17", "shim_monitor_request", 0x17, None))
    else:
        checks += [
            ("r7 = the loader's r1", "r7", values.get("entry_r1"), None),
            ("r8 = the loader's r2", "r8", values.get("entry_r2"), None),
            ("SPSR = the entry CPSR, every field", "spsr", values.get("entry_cpsr"), None),
            ("entered in the mode the loader uses", "entry_cpsr",
             MODE_HYP if e.hyp else MODE_SVC, PSR_MODE),
        ]
        if e.machine_number is not None:
            checks.append(("the loader's machine number", "r7", e.machine_number, None))
    if e.tree:
        checks.append(("r8 points at a device tree", "boot_data_word0", oracle.FDT_MAGIC_LE, None))
    if e.tagged_boot_data:
        # Each tag starts with its size in words and its number; the list
        # always opens with the tag numbered 0x54410001.
        checks += [("r8 = the loader's tagged boot data", "r8", e.boot_data, None),
                   ("the first tag is numbered 0x54410001", "boot_data_word1", 0x54410001, None)]
    if e.hyp:
        real_midr = values.get("shim_real_midr", values.get("MIDR"))
        checks += [
            ("HVBAR = hyp_stub_vector_table", "VBAR_EL2", at + image["hyp_stub_vector_table"], None),
            ("HCR = 0", "HCR", 0, None),
            ("HSTR = 0", "HSTR_EL2", 0, None),
            ("HCPTR traps clear", "CPTR_EL2", 0, HCPTR_TRAPS),
            ("HSCTLR: HYP MMU, caches, WXN off", "SCTLR_EL2", 0, HSCTLR_ON_BITS),
            ("SCTLR.CP15BEN set", "SCTLR", SCTLR.CP15BEN, SCTLR.CP15BEN),
            ("SCTLR ITD, SED, WXN, UWXN clear", "SCTLR", 0, SCTLR_CLEARED),
            ("VPIDR = MIDR", "VPIDR", real_midr, None),
        ]
        if e.loader == SHIM:
            checks += [("HDCR keeps only HPMN (0xff3 -> 0x13)", "MDCR_EL2", 0x13, None),
                       ("VMPIDR = MPIDR", "VMPIDR", values.get("shim_real_mpidr"), None)]
    if e.stub_calls:
        checks += stub_call_expectations(e, image, values)
    return checks


def case_of(e, shim, image):
    """The QEMU run of a row: the shim and the image in RAM, or a real loader."""
    case = Case(e.name, e.machine, e.cpu, memory=str(e.memory), semihosting=False,
                gdb=tuple(gdb_commands(e, shim, image)), exit_code=None)
    if e.loader == SHIM:
        words = {"shim_action": shim["shim_action_" + e.action], "shim_image": e.image_at,
                 "shim_r1": SHIM_MACHINE_NUMBER, "shim_r2": VIRT_TREE}
        case.kernel = False
        case.prepare = qemu_run.shim_prepare(shim, words)
        case.loads = (Load("{image}", e.image_at), Load("{shim_run}", SHIM_AT))
        case.start = SHIM_AT
    elif e.loader == UBOOT:
        case.firmware = "uboot"
    if e.dtb:
        case.extra = ("-dtb", "{dtb}")
    return case


def run_row(e, files, tools):
    shim = qemu_run.symbols(tools.nm, files["shim_elf"]) if e.loader == SHIM else {}
    image = qemu_run.symbols(tools.nm, files["image_elf"])
    case = case_of(e, shim, image)
    case.timeout = 30
    result = qemu_run.run(case, files)
    if result.timed_out:
        result.gdb += "\n(timeout: the image never reached a breakpoint)"
    values = qemu_run.hex_values(qemu_run.parse_report(result.gdb, begin=None))
    checks = Checks()
    lines = []
    for what, key, want, mask in expectations(e, image, values):
        got = values.get(key)
        if want is None or got is None:
            ok, seen = False, f"{key} {'has no reference value' if want is None else 'was not read'}"
        else:
            ok = (got & mask) == want if mask is not None else got == want
            seen = f"{key}={got:#x}, want {want:#x}" + (f" under {mask:#x}" if mask is not None else "")
        checks.true(f"{what}: {seen}", ok)
        lines.append(f"{'ok  ' if ok else 'FAIL'} {what}: {seen}")
    checks.details = "\n".join(lines)
    return checks, result


if __name__ == "__main__":
    sys.exit(qemu_run.main(ROWS, run_row, description=__doc__.splitlines()[0]))
