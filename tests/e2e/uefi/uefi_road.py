#!/usr/bin/env python3
"""The UEFI road end to end under real firmware: EDK2's 32-bit ARM build
starting the image through QEMU's -kernel, -initrd and -append and through its
shell from a FAT disk, and U-Boot's UEFI running it from an MBR disk in SVC
and in HYP mode.

Each row boots the image with the test kernel inside and holds the kernel's
report against the hand-off (uefi_report.check_handoff: registers, the run
address in the kernel window, /chosen, the initial RAM disk's bytes, the
system table, the final memory map and the runtime regions' virtual
addresses, the reserved-ranges and CPU state tables), then against what the
row adds: the configuration tables that devices bring (a seed from
virtio-rng that differs between two boots, a screen from ramfb, a TPM log
from swtpm), the console lines with their levels, a "dtb=" file from the
disk, the PCI bridge's bus mastering.  A row with a damaged payload must stop
in halt_with_message after the exit instead.

    uefi_road.py --list
    uefi_road.py --case NAME --file image=IMG --file image_elf=ELF
"""
import dataclasses
import os
import random
import re
import struct
import subprocess
import sys
from dataclasses import dataclass

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import qemu_run  # noqa: E402
import uefi_report  # noqa: E402
from oracle import HALT_CORRUPT  # noqa: E402
from qemu_run import Case, Checks  # noqa: E402

MACHINE, CPU, MEMORY = "virt", "cortex-a15", "1024"
# The shell's disk, or the device behind the bridge on the rows with PCI.
ROOT_PORT = "pcie-root-port,id=rp1,bus=pcie.0,chassis=1"
DISK_BEHIND_BRIDGE = "virtio-blk-pci,bus=rp1,romfile="
BRIDGE, BEHIND_BRIDGE = "00:01.0", "01:00.0"
DEVICES = {"rng": "virtio-rng-device", "ramfb": "ramfb"}

INITRD_SIZE = 0x123457                  # not a whole number of pages
TREE_FILE = "board.dtb"
TREE_MARK = "kovra,e2e-tree"            # a /chosen property only the file's tree has
TREE_BOOTARGS = "bootargs of the file's tree"
TREE_RESERVATIONS = ((0x7E000000, 0x1000), (0x7E100000, 0x2000), (0x7E200000, 0x10))

STUB = r"EFI stub: "
ENTERING = STUB + r"Entering in {mode} mode with MMU (en|dis)abled"
BOOTING = STUB + r"Booting Kovra Kernel\.\.\."
EXITING = STUB + r"Exiting boot services\.\.\."
DEBUG_LINE = STUB + r"DEBUG: image addr == 0x([0-9a-f]+), reserve_addr == 0x([0-9a-f]+)"
ERROR_LINE = STUB + r"ERROR: "
FROM_FILE = STUB + r"Using DTB from command line"
FROM_FIRMWARE = STUB + r"Using DTB from configuration table"
INITRD_LOADED = STUB + r"Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path"
# The mode list has no level and no prefix: its lines begin the console's.
MODE_LIST = re.compile(r"^Available graphics modes are 0-(\d+)$", re.M)
MODE_LINE = re.compile(r"^Mode +(\d+) ([* ])([- ]): Resolution (\d+)x(\d+)-(\w*)$", re.M)
KEY_WAIT = r"Press any key to continue \(or wait 10 seconds\)"
# What each road shows when the image returned to the firmware: the run ends
# there instead of at its timeout.
RETURNED = {"kernel": r"UEFI Interactive Shell", "shell": r"kovra\.efi returned",
            "bootefi": r"EFI LOAD FAILED"}


@dataclass
class Row:
    name: str
    firmware: str = "edk2"      # "edk2" or "uboot"
    road: str = "kernel"        # "kernel" (-kernel), "shell" (startup.nsh), "bootefi" (U-Boot)
    options: str = ""           # the command line: -append, or the shell's arguments
    initrd: bool = False
    devices: tuple = ()         # of "rng", "ramfb", "tpm", "pci"
    tree_file: bool = False     # the shell's disk holds TREE_FILE, named by "dtb="
    hyp: bool = False
    boots: int = 1
    halt: str | None = None     # a damaged payload must stop with this message
    checks: tuple = ()          # functions (row, runs) -> failures
    timeout: float = 90.0

    @property
    def mode(self):
        return "hyp" if self.hyp else "svc"

    @property
    def command_line(self):
        """What the kernel must find as "bootargs": the load options as the
        firmware gives them (EDK2's shell passes the whole line, the image's
        name first; its -kernel loader adds " initrd=initrd" for -initrd)."""
        if self.road == "shell":
            return " ".join(["kovra.efi", self.options]).rstrip()
        if self.road == "kernel" and self.initrd:
            return " ".join([self.options, "initrd=initrd"]).lstrip()
        return self.options

    @property
    def novamap(self):
        """Whether the options ask for no virtual map: every "efi" list
        rewrites the item, so the last one decides."""
        lists = [t[len("efi="):].split(",") for t in self.options.split() if t.startswith("efi=")]
        return bool(lists) and "novamap" in lists[-1]


@dataclass
class Run:
    result: qemu_run.Result
    report: dict
    uefi: uefi_report.UefiReport | None
    console: str = ""


# ---- what a row's files and command line are ---------------------------------------

def initrd_bytes():
    return random.Random(19).randbytes(INITRD_SIZE)


def tree_source(tmp):
    """The machine's own tree as QEMU gives it to the firmware (the flash
    drives make it the same tree), with reservations, its own "bootargs" and a
    mark, as dts."""
    dumped = os.path.join(tmp, "machine.dtb")
    subprocess.run([qemu_run.QEMU, "-M", f"{MACHINE},dumpdtb={dumped}", "-m", MEMORY, "-cpu", CPU,
                    "-nographic", "-monitor", "none", "-nic", "none", *qemu_run.edk2_flash(tmp)],
                   check=True, capture_output=True)
    source = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", dumped], check=True,
                            capture_output=True, text=True).stdout
    header, _, body = source.partition("/dts-v1/;\n")
    reserve = "".join(f"/memreserve/ {a:#x} {s:#x};\n" for a, s in TREE_RESERVATIONS)
    chosen = (f'&{{/chosen}} {{\n\tbootargs = "{TREE_BOOTARGS}";\n'
              f'\t{TREE_MARK} = "{TREE_FILE} from the FAT disk";\n}};\n')
    return header + "/dts-v1/;\n" + reserve + body + chosen


def prepare(row):
    def make(tmp, files):
        files = dict(files)
        if row.initrd:
            files["initrd"] = os.path.join(tmp, "initrd.img")
            with open(files["initrd"], "wb") as f:
                f.write(initrd_bytes())
        if row.tree_file:
            files["tree"] = os.path.join(tmp, TREE_FILE)
            subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", files["tree"], "-"],
                           check=True, input=tree_source(tmp), text=True)
        return files
    return make


def case_of(row):
    devices = tuple(DEVICES[d] for d in row.devices if d in DEVICES)
    pci = "pci" in row.devices
    if pci:
        devices = (ROOT_PORT,) + devices
    disks = ()
    if row.road == "shell":
        extra_files = {TREE_FILE: "{tree}"} if row.tree_file else None
        disks = (qemu_run.shell_disk(qemu_run.shell_script(row.options), extra_files,
                                     DISK_BEHIND_BRIDGE if pci else None),)
    elif row.road == "bootefi":
        disks = (qemu_run.efi_boot_disk(),)
    machine = MACHINE + (",virtualization=on" if row.hyp else "")
    kernel_road = row.road == "kernel"
    return Case(row.name, machine, CPU, memory=MEMORY, firmware=row.firmware,
                kernel=kernel_road, initrd="{initrd}" if row.initrd else None,
                append=row.options if kernel_road and row.options else None,
                disks=disks, devices=devices, tpm="tpm" in row.devices, prepare=prepare(row),
                stop_at=RETURNED[row.road], timeout=row.timeout)


# ---- the checks that rows add --------------------------------------------------------

def plain_console(result):
    """The console without the firmware's terminal escapes."""
    return re.sub(r"\x1b\[[0-9;=?]*[A-Za-z]", "", result.console).replace("\r", "")


def stub_lines(console):
    return [line[line.index(STUB):] for line in console.splitlines() if STUB in line]


def console_levels(row, runs):
    """The levelled lines: "Entering ..." comes before the options are read, so
    "quiet" never hides it; level 6 lines go with "quiet", level 7 lines
    appear only with "efi=debug"; nothing is an error."""
    failures = []
    quiet = "quiet" in row.options.split()
    debug = "efi=debug" in row.options
    for run in runs:
        c = run.console
        shown = {"the entry line": re.search(ENTERING.format(mode=row.mode.upper()), c),
                 "the boot line": re.search(BOOTING, c), "the exit line": re.search(EXITING, c),
                 "a DEBUG line": re.search(DEBUG_LINE, c), "an ERROR line": re.search(ERROR_LINE, c)}
        want = {"the entry line": True, "the boot line": not quiet, "the exit line": not quiet,
                "a DEBUG line": debug, "an ERROR line": False}
        failures += [f"the console {'lacks' if want[k] else 'shows'} {k}" for k in want
                     if bool(shown[k]) != want[k]]
    return failures


def entry_state(row, runs):
    """The CPU state table's entry record says what the entry line said: the
    mode, and the MMU by the M bit of SCTLR (HSCTLR in HYP mode)."""
    failures = []
    for run in runs:
        line = re.search(ENTERING.format(mode=row.mode.upper()), run.console)
        cpu = run.uefi.tables.get("cpu-state")
        if line is None or cpu is None:
            continue  # console_levels and check_handoff name these
        enabled = line.group(1) == "en"
        if bool((cpu.number("entry-sctlr") or 0) & 1) != enabled:
            failures.append(f"entry SCTLR {cpu.fields.get('entry-sctlr')} against "
                            f"\"MMU {line.group(1)}abled\"")
    return failures


def tree_source_used(row, runs):
    """A "dtb=" file from the disk (Secure Boot is off in a fresh variable
    store) is the tree the kernel gets, its reservations gone and its
    "bootargs" replaced; otherwise the firmware's own."""
    failures = []
    for run in runs:
        marked = TREE_MARK in run.uefi.chosen
        said = bool(re.search(FROM_FILE if row.tree_file else FROM_FIRMWARE, run.console))
        if marked != row.tree_file:
            failures.append(f"the kernel's tree {'lacks' if row.tree_file else 'has'} {TREE_MARK}")
        if not said and "quiet" not in row.options.split():
            failures.append("the console does not say which tree it used")
    return failures


def initrd_line(row, runs):
    return [f"the console {'lacks' if row.initrd else 'shows'} the initrd line"
            for run in runs if bool(re.search(INITRD_LOADED, run.console)) != row.initrd]


def device_tables(row, runs):
    """A seed with virtio-rng, a screen with ramfb, a TPM log with swtpm; and
    none of them without."""
    failures = []
    for run in runs:
        for name, device in (("seed", "rng"), ("screen", "ramfb"), ("tpm-log", "tpm")):
            present = name in run.uefi.tables
            if present != (device in row.devices):
                failures.append(f"table {name} {'present' if present else 'absent'} with devices "
                                f"{row.devices}")
    return failures


def seed_differs(row, runs):
    """32 bytes from the firmware's RNG, not the same on the next boot."""
    seeds = [run.uefi.tables.get("seed") for run in runs]
    if any(s is None for s in seeds):
        return ["no seed table"]
    failures = [f"seed of {s.number('size'):#x} bytes, expected 0x20" for s in seeds
                if s.number("size") != 0x20]
    heads = [(s.fields.get("head"), s.number("crc32")) for s in seeds]
    if len(set(heads)) != len(heads):
        failures.append(f"the seed is the same on every boot: {heads}")
    return failures


def tpm_log(row, runs):
    """The firmware's crypto-agile log, which begins with the TCG header event."""
    failures = []
    for run in runs:
        t = run.uefi.tables.get("tpm-log")
        if t is None:
            return ["no TPM log table"]
        if (t.number("format"), t.fields.get("spec-id")) != (2, "yes") or not t.number("size"):
            failures.append(f"TPM log: {t.fields}")
    return failures


# The modes EDK2 offers on ramfb: 640x480, 800x600 (current) and 1024x768.
RAMFB_LARGEST = (1024, 768)
# ramfb's pixels are x8r8g8b8: the firmware reports blue-green-red-reserved,
# so red 8 bits at 16, green at 8, blue at 0, reserved at 24.
BGR_LAYOUT = "0810080808000818"


def screen_table(run):
    """The screen record as the firmware's current mode makes it."""
    s = run.uefi.tables.get("screen")
    if s is None:
        return ["no screen table"], None
    width, height, line = s.number("width"), s.number("height"), s.number("line")
    want = {"type": 0x70, "depth": 32, "line": width * 4, "size": line * height, "pages": 1,
            "caps": 1}
    failures = [f"screen {k}: {s.number(k)!r}, expected {v!r}" for k, v in want.items()
                if s.number(k) != v]
    if s.fields.get("layout") != BGR_LAYOUT or not s.number("base"):
        failures.append(f"screen layout or base: {s.fields}")
    return failures, (width, height)


def largest_mode(row, runs):
    """video=efifb:auto switches ramfb to its largest mode, which the screen
    table then describes."""
    failures = []
    for run in runs:
        problems, described = screen_table(run)
        failures += problems
        if described is not None and described != RAMFB_LARGEST:
            failures.append(f"screen {described}, expected the largest mode {RAMFB_LARGEST}")
    return failures


def mode_list(row, runs):
    """video=efifb:list prints the modes with the current one starred, then
    waits for a key (none comes: 10 seconds); the screen table then describes
    that current mode."""
    failures = []
    for run in runs:
        header = MODE_LIST.search(run.console)
        modes = MODE_LINE.findall(run.console)
        if header is None or not modes or not re.search(KEY_WAIT, run.console):
            failures.append("no mode list with its key prompt")
            continue
        if [int(m[0]) for m in modes] != list(range(int(header.group(1)) + 1)):
            failures.append(f"mode lines {[m[0] for m in modes]} for modes 0-{header.group(1)}")
        current = [(int(m[3]), int(m[4])) for m in modes if m[1] == "*"]
        problems, described = screen_table(run)
        failures += problems
        if current != [described]:
            failures.append(f"current mode {current}, the screen table describes {described}")
    return failures


def bus_master(on):
    def check(row, runs):
        """The bridge's bus mastering at the kernel (the firmware turned it
        on to read the disk behind it; "efi=disable_early_pci_dma" turns it
        off before the exit), with the device behind the bridge still there."""
        failures = []
        for run in runs:
            bridge, device = run.uefi.pci.get(BRIDGE), run.uefi.pci.get(BEHIND_BRIDGE)
            if bridge is None or bridge.class_code != 0x0604 or device is None:
                failures.append(f"no bridge at {BRIDGE} with a device behind it: {run.uefi.pci}")
            elif bridge.bus_master != on:
                failures.append(f"bridge bus mastering {'off' if on else 'on'}: "
                                f"command {bridge.command:#06x}")
        return failures
    check.__name__ = f"bus_master_{'on' if on else 'off'}"
    return check


def debug_window(row, runs):
    """The DEBUG line names the run address the kernel reports and the start
    of the window, 0x5000 below it."""
    failures = []
    for run in runs:
        m = re.search(DEBUG_LINE, run.console)
        if m is None:
            return ["no DEBUG line"]
        run_address, reserve = int(m.group(1), 16), int(m.group(2), 16)
        if run_address != int(run.report.get("addr", "0"), 16) or \
                reserve != run_address - uefi_report.WINDOW_BELOW_RUN:
            failures.append(f"DEBUG line {m.group(0)!r} against addr={run.report.get('addr')}")
    return failures


def hyp_state(row, runs):
    """In HYP mode the kernel keeps HYP with its MMU and data cache off."""
    failures = []
    for run in runs:
        hsctlr = int(run.report.get("hsctlr", "0xffffffff"), 16)
        if hsctlr & 0x5:
            failures.append(f"HSCTLR {hsctlr:#x} with the MMU or the data cache on")
    return failures


COMMON = (console_levels, entry_state, tree_source_used, initrd_line, device_tables)

ROWS = [
    # QEMU's -kernel: the firmware starts the image itself, its -append as the
    # load options and its -initrd through LoadFile2.
    Row("edk2-kernel"),
    Row("edk2-kernel-initrd-append", options='console=uart0 kovra.root=ramdisk "kovra e2e"',
        initrd=True),
    Row("edk2-kernel-rng-ramfb-tpm-twice", options="video=efifb:auto",
        devices=("rng", "ramfb", "tpm"), boots=2, checks=(seed_differs, largest_mode, tpm_log)),
    Row("edk2-kernel-damaged-payload", halt=HALT_CORRUPT),
    # The shell from a FAT disk, which startup.nsh finds among the volumes.
    Row("edk2-shell-dtb-file", road="shell", options=f"dtb={TREE_FILE} console=uart0",
        tree_file=True),
    Row("edk2-shell-quiet-pci", road="shell", options="quiet", devices=("pci",),
        checks=(bus_master(True),)),
    Row("edk2-shell-efi-debug", road="shell", options="efi=debug", checks=(debug_window,)),
    Row("edk2-shell-efi-novamap", road="shell", options="efi=novamap"),
    Row("edk2-shell-video-list-ramfb", road="shell", options="video=efifb:list",
        devices=("ramfb",), checks=(mode_list,)),
    Row("edk2-shell-disable-early-pci-dma", road="shell", options="efi=disable_early_pci_dma",
        devices=("pci",), checks=(bus_master(False),)),
    # U-Boot's UEFI: bootefi of /EFI/BOOT/BOOTARM.EFI from the MBR disk.
    Row("uboot-bootefi-svc", firmware="uboot", road="bootefi"),
    Row("uboot-bootefi-hyp", firmware="uboot", road="bootefi", hyp=True, checks=(hyp_state,)),
]


# ---- running a row ---------------------------------------------------------------------

def boot(row, files):
    result = qemu_run.run(case_of(row), files)
    report = result.report or {}
    return Run(result, report, uefi_report.parse(report) if result.report else None,
               plain_console(result))


def count(c, failures, prefix=""):
    """A group of checks counts once when it found nothing, else once per failure."""
    if not failures:
        c.true("", True)
    for failure in failures:
        c.true(prefix + failure, False)


def run_good_row(row, files):
    c = Checks()
    runs = [boot(row, files) for _ in range(row.boots)]
    initrd = initrd_bytes() if row.initrd else None
    for i, run in enumerate(runs):
        what = f"boot {i + 1}: " if row.boots > 1 else ""
        c.true(f"{what}no end within {row.timeout} s", not run.result.timed_out)
        c.true(f"{what}the image returned to the firmware", not run.result.stopped)
        c.true(f"{what}QEMU exit status {run.result.exit_code}, expected 0", run.result.exit_code == 0)
        if not c.true(f"{what}no report from the test kernel", run.uefi is not None):
            return c, run.result
        count(c, qemu_run.report_faults(run.report), what)
        count(c, uefi_report.check_handoff(run.report, row.mode, row.command_line, initrd,
                                           row.novamap), what)
    for check in COMMON + row.checks:
        count(c, check(row, runs))
    c.details = "stub lines:\n  " + "\n  ".join(stub_lines(runs[-1].console))
    return c, runs[-1].result


# ---- a damaged payload ------------------------------------------------------------------

SPIN = 0xEAFFFFFE            # "b ." : halt_with_message's last instruction
BOOT_MAGIC = 0x016F2818      # the boot image header's magic, at 0x24
ATTEMPTS = 60


def flip_payload_byte(image_elf, nm):
    symbols = qemu_run.symbols(nm, image_elf)
    start, trailer = symbols["payload_start"], symbols["payload_size_trailer"]

    def mutate(data):
        changed = bytearray(data)
        changed[start + (trailer - start) // 2] ^= 0x01
        return bytes(changed)
    return mutate, symbols


def halt_script(spin_offset):
    """gdb looks in every half second until the processor spins at the end of
    halt_with_message in an image whose header lies where the spin's offset
    says; then the message, which the routine keeps in r4."""
    found = (f"*(unsigned int *)$pc == {SPIN:#x} && "
             f"*(unsigned int *)($pc - {spin_offset:#x} + 0x24) == {BOOT_MAGIC:#x}")
    return ("set $n = 0",
            f"while !({found}) && $n < {ATTEMPTS}",
            "  detach", "  shell sleep 0.5", "  reattach", "  set $n = $n + 1", "end",
            f"if {found}",
            f'  printf "halt-at=%#x\\n", $pc - {spin_offset:#x}',
            '  printf "halt=%s\\n", (char *)$r4',
            "end",
            "kill")


def spin_offset_of(data, symbols):
    """Where halt_with_message spins, from the image's bytes."""
    at = symbols["halt_with_message"]
    while struct.unpack_from("<I", data, at)[0] != SPIN:
        at += 4
    return at


def run_halt_row(row, files, tools):
    mutate, symbols = flip_payload_byte(files["image_elf"], tools.nm)
    with open(files["image"], "rb") as f:
        offset = spin_offset_of(f.read(), symbols)
    case = dataclasses.replace(case_of(row), mutate=mutate, gdb=halt_script(offset),
                               gdb_waits=False, exit_code=None, stop_at=None)
    result = qemu_run.run(case, files)
    c = Checks()
    console = plain_console(result)
    c.true("the console lacks the exit line", re.search(EXITING, console))
    gdb = qemu_run.parse_report(result.gdb, begin=None)
    c.true(f"never spun in halt_with_message of an image (gdb: {gdb})", "halt-at" in gdb)
    c.equal("halt_with_message's message", gdb.get("halt"), row.halt)
    c.true("the kernel ran although its payload is damaged", result.report is None)
    return c, result


def run_row(row, files, tools):
    if row.halt:
        return run_halt_row(row, files, tools)
    return run_good_row(row, files)


if __name__ == "__main__":
    sys.exit(qemu_run.main(ROWS, run_row, description=__doc__.splitlines()[0]))
