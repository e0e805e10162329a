#!/usr/bin/env python3
"""The boot image booted end to end: loaders, boards and processors, load
places that force each branch of the start-up path, the entry from the EFI
stub in each firmware state, and damaged payloads.

Every row is one QEMU run watched by gdb-multiarch.  Break points on the
start-up path's steps (in the image where it was loaded and where a move puts
it) record where the image ran, whether it moved and when the caches went on;
others, on its CP15 operations, show that none ran where the processor refuses
it (cp15_watch.py); the test kernel's report gives the state it was entered in and whether every
one of its bytes arrived.  What a row must show is computed here from the
start-up path's rules (the memory base, the run address, the early cache
decision, the overlap test and the move's destination) and the image's
symbols; each row also states the branch it is meant to force, so that a row
that no longer forces it fails instead of passing on another path.

    boot_road.py --list
    boot_road.py --case NAME --file NAME=PATH ... [--nm NM]
      files: IMAGE, IMAGE_elf and IMAGE_kernel for each of default, small, big,
      truncated and pad0-pad3; shim and shim_elf (the tests' shim, shim/shim.S);
      two_memory_nodes (a .dtb)
"""
import dataclasses
import os
import struct
import subprocess
import sys
from dataclasses import dataclass, field

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import cp15_watch  # noqa: E402
import qemu_run  # noqa: E402
from oracle import (EARLY_CACHE_MARGIN, FIRST_GUESS_MASK, HALT_CORRUPT, HALT_NOT_XZ,  # noqa: E402
                    KERNEL_RUN_OFFSET, MIB, MOVE_GAP, OVERLAP_RESERVE, PSR_F, PSR_I, SCTLR,
                    UEFI_MACHINE_NUMBER, memory_base)
from qemu_run import PRESENT, UBOOT_LOAD, Case, Checks, Load, hex_word, tagged_lines  # noqa: E402

# The shim's actions (shim_action_<name> in its ELF file): the boot loader,
# and the EFI stub's hand-off in each state with the mode the kernel must
# start in and whether the caches are still to be turned on.
BOOT_LOADER = "boot_loader"
SVC_MMU_OFF, SVC_MMU_ON = "efi_svc_mmu_off", "efi_svc_mmu_on"
HYP_MMU_OFF, HYP_MMU_ON = "efi_hyp_mmu_off", "efi_hyp_mmu_on"
SYSTEM_MMU_OFF = "efi_system_mmu_off"
EFI_STATES = {SVC_MMU_OFF: ("svc", True), SVC_MMU_ON: ("svc", False),
              HYP_MMU_OFF: ("hyp", True), HYP_MMU_ON: ("hyp", False),
              SYSTEM_MMU_OFF: ("svc", True)}     # (kernel mode, caches pending)

GUARD_BYTES = 0x800

# Free RAM for the shim, its tables and its tree on each board: (shim, tree).
SHIM_PLACES = {
    "virt": (0x5F000000, 0x5E000000),
    "vexpress-a9": (0x6F000000, 0x6E000000),
    "vexpress-a15": (0x8F000000, 0x8E000000),
    "versatilepb": (0x0F000000, 0x0E000000),
    "realview-eb-mpcore": (0x0F000000, 0x0E000000),
    "integratorcp": (0x07000000, 0x06000000),
}


# Device trees for the shim's rows, as (address cells, size cells, nodes);
# QEMU's virt keeps its own tree in the first MiB of RAM, so the images and
# trees of these rows lie above it;
# a node is (name, device_type, reg, kovra,usable-memory or None), each a list
# of (start, size).  The rows name them; the model reads the same data.
TREES = {
    # Two memory nodes in two cells each; the second's usable memory wins over
    # its reg, and lies lowest of all.
    "usable_two_nodes": (2, 2, [
        ("memory@48000000", "memory", [(0x48000000, 0x8000000)], None),
        ("memory@40800000", "memory", [(0x40800000, 0x3000000)], [(0x41000000, 0x2800000)]),
        ("sram@40000000", "memoryx", [(0x40000000, 0x800000)], None),
    ]),
    # Memory from 2 MiB above the RAM's start: the base moves up to it.
    "ram_from_2mib": (1, 1, [("memory@40200000", "memory", [(0x40200000, 0x1FE00000)], None)]),
    # And from 4 MiB: room below the run address for an image that lies more
    # than the early-cache margin below it.
    "ram_from_4mib": (1, 1, [("memory@40400000", "memory", [(0x40400000, 0x1FC00000)], None)]),
    # The same on a board whose RAM starts at 0.
    "low_ram_from_2mib": (1, 1, [("memory@200000", "memory", [(0x200000, 0x7E00000)], None)]),
    # And from 16 MiB: an image in the low MiBs lies far below the run address.
    "low_ram_from_16mib": (1, 1, [("memory@1000000", "memory", [(0x1000000, 0x7000000)], None)]),
}


def tree_source(name):
    acells, scells, nodes = TREES[name]

    def cells(ranges):
        out = []
        for start, size in ranges:
            out += [0] * (acells - 1) + [start] + ([size >> 32] if scells == 2 else []) + [size & 0xFFFFFFFF]
        return "<" + " ".join(f"{c:#x}" for c in out) + ">"

    text = f"/dts-v1/;\n/ {{\n\t#address-cells = <{acells}>;\n\t#size-cells = <{scells}>;\n"
    for node, device_type, reg, usable in nodes:
        text += f"\t{node} {{\n\t\tdevice_type = \"{device_type}\";\n\t\treg = {cells(reg)};\n"
        if usable:
            text += f"\t\tkovra,usable-memory = {cells(usable)};\n"
        text += "\t};\n"
    return text + "\tchosen { };\n};\n"


def tree_ranges(name):
    return [r for _, device_type, reg, usable in TREES[name][2] if device_type == "memory"
            for r in (usable or reg)]


@dataclass
class Row:
    name: str
    machine: str
    cpu: str
    loader: str = "kernel"        # kernel (QEMU's -kernel), uboot, shim
    image: str = "default"
    place: object = None          # shim: where the image is loaded, or a rule
                                  # (image, kernel size, run address) -> place
    action: str = BOOT_LOADER     # shim: what it does (shim/shim.S)
    tree: str | None = None       # shim: one of TREES, passed in r2 (else r2 = 0)
    tree_offset: int = 0          # shim: the tree lies this far past the board's place
    run_address: int | None = None  # EFI states: the stub's kernel_run_address
    extra: tuple = ()
    moves: bool | None = None     # the branch the row must force
    caches: str | None = None     # "early" or "late" on the boot-loader road
    halt: str | None = None       # the message a damaged payload must stop with
    mutate: object = None
    map_check: bool = False       # read the section map: every MiB of code cached
    expect: dict = field(default_factory=dict)   # further report expectations
    timeout: float = 60.0

    @property
    def board(self):
        return qemu_run.board(self.machine)

    @property
    def shim_at(self):
        return SHIM_PLACES[self.machine.split(",")[0]][0]

    @property
    def tree_at(self):
        return SHIM_PLACES[self.machine.split(",")[0]][1] + self.tree_offset

    @property
    def hyp(self):
        return "virtualization=on" in self.machine


def flip_at(symbol, where=0.0):
    """Flip one bit of the payload: at its first byte, or a fraction into it."""
    def mutate(data, image):
        start, trailer = image.symbol("payload_start"), image.symbol("payload_size_trailer")
        at = start + int((trailer - start) * where)
        changed = bytearray(data)
        changed[at] ^= 0x01
        return bytes(changed)
    mutate.symbol = symbol
    return mutate


def shrink_trailer(by):
    """A size trailer that names `by` bytes fewer than the stream holds."""
    def mutate(data, image):
        at = image.symbol("payload_size_trailer")
        (size,) = struct.unpack_from("<I", data, at)
        changed = bytearray(data)
        struct.pack_into("<I", changed, at, size - by)
        return bytes(changed)
    return mutate


# Load places at the bounds of the start-up path's tests, one 32-byte step (a
# loader's granule) to either side, from the image's symbols, its kernel's size
# and the run address that the row's tree gives.
def align_down(value, granule=32):
    return value & ~(granule - 1)


def kernel_end_at_fixup(reaches):
    """The lowest place whose fixup_and_decompress lies at or above the
    kernel's end; a step lower the kernel reaches it."""
    def place(image, size, run):
        lowest = align_down(run + size - image.symbol("fixup_and_decompress") + 31)
        return lowest - 32 if reaches else lowest
    return place


def stack_reserve(reached):
    """The highest place whose stack top + 0x14000 stays at or below the run
    address; a step higher the kernel can reach the stack or the heap."""
    def place(image, size, run):
        highest = align_down(run - OVERLAP_RESERVE - image.symbol("startup_stack_top"))
        return highest + 32 if reached else highest
    return place


def early_threshold(missed):
    """The highest place whose early-cache threshold stays at or below the run
    address; a step higher the caches wait for the fix-up."""
    def place(image, size, run):
        highest = align_down(run - EARLY_CACHE_MARGIN - image.symbol("zero_initialised_data_end"))
        return highest + 32 if missed else highest
    return place


def mib_boundary_in_startup(boundary):
    """The place that puts a MiB boundary between the start-up code that calls
    caches_enable (the early decision, the fix-up) and the section-map
    builder, so that code runs on both sides of it once the MMU is on."""
    def place(image, size, run):
        middle = (image.symbol("fixup_and_decompress")
                  + image.symbol("build_identity_section_map")) // 2
        return align_down(boundary - middle)
    return place


def efi_row(name, action, place=0x40100000, run=0x42008000, **kw):
    machine = "virt,virtualization=on" if EFI_STATES[action][0] == "hyp" else "virt"
    return Row(name, machine, "cortex-a15", loader="shim", action=action, place=place,
               tree="usable_two_nodes", run_address=run, moves=False, **kw)


I_F_MASKED = {"cpsr": lambda v, f: int(v, 16) & (PSR_I | PSR_F) == PSR_I | PSR_F}
I_F_AS_LEFT = {"cpsr": lambda v, f: int(v, 16) & (PSR_I | PSR_F) == 0}
I_F_MASKED["cpsr"].__doc__ = "a CPSR with IRQ and FIQ masked"
I_F_AS_LEFT["cpsr"].__doc__ = "a CPSR with IRQ and FIQ as the firmware left them (clear)"

ROWS = [
    # Boards and processors under QEMU's own loader: the image lies at RAM +
    # 0x10000, above the run address, and a 1 MiB kernel reaches past it.
    Row("virt-a15", "virt", "cortex-a15", moves=True, caches="early"),
    Row("virt-a15-hyp", "virt,virtualization=on", "cortex-a15", moves=True, caches="early"),
    Row("virt-a7", "virt", "cortex-a7", moves=True, caches="early"),
    Row("virt-a7-hyp", "virt,virtualization=on", "cortex-a7", moves=True, caches="early"),
    Row("vexpress-a9", "vexpress-a9", "cortex-a9", moves=True, caches="early"),
    Row("vexpress-a15", "vexpress-a15", "cortex-a15", moves=True, caches="early"),
    Row("versatilepb-arm926", "versatilepb", "arm926", moves=True, caches="early"),
    Row("realview-eb-mpcore-arm11mpcore", "realview-eb-mpcore", "arm11mpcore", moves=True,
        caches="early"),
    Row("integratorcp-arm1136", "integratorcp", "arm1136", moves=True, caches="early"),
    Row("integratorcp-arm1176", "integratorcp", "arm1176", moves=True, caches="early"),
    Row("integratorcp-arm1026", "integratorcp", "arm1026", moves=True, caches="early"),
    # The other rows of the processor table that QEMU has a processor for,
    # with a small kernel: it ends below the start-up code, nothing moves.
    *[Row(f"integratorcp-{cpu}{what}", "integratorcp", cpu, image="small", moves=False,
          caches="early")
      for cpu, what in (("arm946", "-protection-unit"), ("ti925t", "-armv4t"),
                        ("sa1110", "-armv4"), ("pxa270", "-armv5te"), ("arm1136-r2", ""),
                        ("cortex-r5", "-pmsa"), ("cortex-a8", ""))],
    # A tree given with -dtb on an ARMv5 board: libfdt reads it, and its RAM
    # node holds the guess, so the base stays at 0.
    Row("versatilepb-dtb-two-memory-nodes", "versatilepb", "arm926", image="small",
        extra=("-dtb", "{two_memory_nodes}"), moves=False, caches="early",
        expect={"usable-memory": "0x20100000+0x00f00000"}),
    # U-Boot's bootz runs the image where it loaded it, far above the kernel.
    Row("uboot-virt", "virt", "cortex-a15", loader="uboot", moves=False, caches="early"),
    Row("uboot-virt-hyp", "virt,virtualization=on", "cortex-a15", loader="uboot", moves=False,
        caches="early"),
    # Kernel sizes: a few KiB and 16 MiB.
    Row("virt-small-kernel", "virt", "cortex-a15", image="small", moves=False, caches="early"),
    Row("virt-16mib-kernel", "virt", "cortex-a15", image="big", moves=True, caches="early",
        timeout=120),
    # Load places that force each branch (the shim plays the boot loader).
    Row("above-run-address-no-move", "virt", "cortex-a15", loader="shim", place=0x41000000,
        moves=False, caches="early"),
    Row("just-below-late-caches-move", "virt", "cortex-a15", loader="shim", place=0x40200000,
        tree="ram_from_2mib", moves=True, caches="late"),
    Row("just-below-late-caches-move-hyp", "virt,virtualization=on", "cortex-a15", loader="shim",
        place=0x40200000, tree="ram_from_2mib", moves=True, caches="late"),
    Row("below-late-caches-no-move", "virt", "cortex-a15", loader="shim", place=0x40180000,
        image="small", tree="ram_from_2mib", moves=False, caches="late"),
    Row("far-below-usable-memory-no-move", "virt", "cortex-a15", loader="shim", place=0x40100000,
        tree="usable_two_nodes", moves=False, caches="early"),
    Row("far-below-16mib-kernel-no-move", "virt", "cortex-a15", loader="shim", place=0x40100000,
        image="big", tree="usable_two_nodes", moves=False, caches="early", timeout=120),
    # Each test at its bound.  The kernel's end against fixup_and_decompress
    # with the size trailer at each address modulo 4: a misread trailer moves
    # the image where it must stay.
    *[Row(f"kernel-end-at-fixup-trailer-residue-{pad}", "virt", "cortex-a15", loader="shim",
          place=kernel_end_at_fixup(False), image=f"pad{pad}", tree="ram_from_2mib",
          moves=False, caches="early") for pad in range(4)],
    Row("kernel-end-past-fixup", "virt", "cortex-a15", loader="shim",
        place=kernel_end_at_fixup(True), image="pad2", tree="ram_from_2mib", moves=True,
        caches="early"),
    Row("stack-reserve-clear", "virt", "cortex-a15", loader="shim", place=stack_reserve(False),
        image="small", tree="ram_from_2mib", moves=False, caches="late"),
    Row("stack-reserve-reached", "virt", "cortex-a15", loader="shim", place=stack_reserve(True),
        image="small", tree="ram_from_2mib", moves=True, caches="late"),
    Row("early-threshold-met", "virt", "cortex-a15", loader="shim", place=early_threshold(False),
        image="small", tree="ram_from_4mib", moves=False, caches="early"),
    Row("early-threshold-missed", "virt", "cortex-a15", loader="shim", place=early_threshold(True),
        image="small", tree="ram_from_4mib", moves=False, caches="late"),
    # A MiB boundary inside the start-up code: the section map must keep
    # every MiB of the code executable once the MMU is on, on both cache
    # paths, on ARMv7 (whose uncached sections are execute-never) and on
    # ARMv6 (read back from the map).
    Row("mib-boundary-in-startup-early", "virt", "cortex-a15", loader="shim",
        place=mib_boundary_in_startup(0x40200000), tree="usable_two_nodes", moves=False,
        caches="early", map_check=True),
    Row("mib-boundary-in-startup-late", "virt", "cortex-a15", loader="shim",
        place=mib_boundary_in_startup(0x40300000), image="small", tree="ram_from_4mib",
        moves=False, caches="late", map_check=True),
    Row("mib-boundary-in-startup-early-armv6", "integratorcp", "arm1136", loader="shim",
        place=mib_boundary_in_startup(0x300000), image="small", tree="low_ram_from_16mib",
        moves=False, caches="early", map_check=True),
    Row("mib-boundary-in-startup-late-armv6", "integratorcp", "arm1136", loader="shim",
        place=mib_boundary_in_startup(0x100000), image="small", tree="low_ram_from_2mib",
        moves=False, caches="late", map_check=True),
    # ARMv4 has no bx, which libfdt's refusal of a tree that is not 8-byte
    # aligned returns with: the lookup refuses such a tree itself and keeps
    # the guess, as libfdt's refusal does on later processors.  An aligned
    # tree is read.
    Row("armv4-aligned-tree", "integratorcp", "sa1110", loader="shim", place=0x400000,
        image="small", tree="low_ram_from_2mib", moves=False, caches="early"),
    Row("armv4-misaligned-tree", "integratorcp", "sa1110", loader="shim", place=0x400000,
        image="small", tree="low_ram_from_2mib", tree_offset=4, moves=False, caches="early"),
    # At its link address 0: no load offset, the table is left alone.
    Row("link-address-zero", "versatilepb", "arm926", loader="shim", place=0, image="small",
        tree="low_ram_from_2mib", moves=False, caches="early"),
    # The entry from the EFI stub, in each state that the firmware may leave.
    efi_row("efi-svc-mmu-off", SVC_MMU_OFF),
    efi_row("efi-svc-mmu-on", SVC_MMU_ON),
    efi_row("efi-hyp-mmu-off", HYP_MMU_OFF),
    efi_row("efi-hyp-mmu-on", HYP_MMU_ON),
    efi_row("efi-system-mode", SYSTEM_MMU_OFF),
    # Damaged payloads stop in halt_with_message with the decoder's message,
    # and nothing above the kernel's area is written.
    Row("payload-flipped-magic", "virt", "cortex-a15", moves=True, caches="early",
        mutate=flip_at("magic"), halt=HALT_NOT_XZ),
    Row("payload-flipped-byte", "virt", "cortex-a15", moves=True, caches="early",
        mutate=flip_at("middle", 0.5), halt=HALT_CORRUPT),
    Row("payload-truncated", "virt", "cortex-a15", image="truncated", moves=False,
        caches="early", halt=HALT_CORRUPT),
    Row("payload-longer-than-its-trailer", "virt", "cortex-a15", moves=True, caches="early",
        mutate=shrink_trailer(0x1000), halt=HALT_CORRUPT),
]


class Image:
    """An image file with its symbols and the size in its trailer."""

    def __init__(self, path, elf, nm):
        self.path = path
        self.symbols = qemu_run.symbols(nm, elf)
        with open(path, "rb") as f:
            self.data = f.read()

    def symbol(self, name):
        return self.symbols[name]

    def kernel_size(self, data=None):
        return struct.unpack_from("<I", data or self.data, self.symbol("payload_size_trailer"))[0]


@dataclass
class Model:
    load: int
    run: int
    early: bool
    moves: bool
    running: int      # where the image runs from fixup_and_decompress on
    size: int         # the kernel size the image's trailer names

    def at(self, image, name, copy=True):
        return (self.running if copy else self.load) + image.symbol(name)


def loader_view(row):
    """(load place, machine number, boot data, memory ranges the lookup sees)."""
    b = row.board
    ram = [(b.ram, b.ram_size)]
    if row.loader == "kernel":
        if "-dtb" in row.extra:
            return b.kernel_load, b.machine_number, PRESENT, ram
        return b.kernel_load, b.machine_number, b.boot_data, ram if b.tree else []
    if row.loader == "uboot":
        return UBOOT_LOAD, 0, PRESENT, ram
    # libfdt refuses a tree that is not 8-byte aligned, and on an ARMv4
    # processor the lookup refuses it before libfdt can: the guess stays.
    ranges = tree_ranges(row.tree) if row.tree and row.tree_at % 8 == 0 else []
    return row.place, b.machine_number, row.tree_at if row.tree else 0, ranges


def model(row, image, data):
    s = image.symbol
    size = image.kernel_size(data)
    load, _, _, ranges = loader_view(row)
    if row.action != BOOT_LOADER:
        return Model(load, row.run_address, False, False, load, size)
    guess = (load + s("startup_run_address_known")) & FIRST_GUESS_MASK
    run = memory_base(guess, ranges) + KERNEL_RUN_OFFSET
    early = (load + s("early_cache_decision") >= run
             or run >= load + s("zero_initialised_data_end") + EARLY_CACHE_MARGIN)
    stack_top = load + s("startup_stack_top")
    moves = not (run >= stack_top + OVERLAP_RESERVE or run + size <= load + s("fixup_and_decompress"))
    running = load
    if moves:
        destination = (run + size + MOVE_GAP) & ~0xFF
        running = load + destination - ((load + s("startup_resume_point")) & ~31)
    return Model(load, run, early, moves, running, size)


def shim_words(row, image, shim, m):
    b = row.board
    words = {"shim_action": shim["shim_action_" + row.action], "shim_image": m.load,
             "shim_r1": b.machine_number, "shim_r2": row.tree_at if row.tree else 0,
             "shim_table": row.shim_at + 0x10000,
             "shim_ram_start": b.ram, "shim_ram_end": b.ram + b.ram_size}
    if row.action != BOOT_LOADER:
        words.update(shim_r1=row.tree_at, shim_run_address=row.run_address,
                     shim_entry_offset=image.symbol("efi_handoff_entry"))
    return words


def shim_loading(row, image, shim, m):
    """(prepare, loads) of a shim row: the shim with its words, the row's tree
    made in the run's folder, and where QEMU's loader device puts them."""
    def make_tree(tmp, files):
        source = os.path.join(tmp, "tree.dts")
        with open(source, "w") as f:
            f.write(tree_source(row.tree))
        files = dict(files, tree=os.path.join(tmp, "tree.dtb"))
        subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", files["tree"], source],
                       check=True)
        return files

    prepare = qemu_run.shim_prepare(shim, shim_words(row, image, shim, m),
                                    then=make_tree if row.tree else None)
    loads = (Load("{image}", m.load), Load("{shim_run}", row.shim_at))
    if row.tree:
        loads += (Load("{tree}", row.tree_at),)
    return prepare, loads


# The steps that the probe breaks on, in the order the boot-loader road runs
# them; each hit prints where it was and the registers that tell the branch.
PROBED = ("caches_enable", "startup_resume_point", "fixup_and_decompress")
HIT_FORMAT = 'printf "hit pc=%#x lr=%#x r4=%#x sp=%#x cpsr=%#x\\n", $pc, $lr, $r4, $sp, $cpsr'


def guard_range(row, image, m):
    """The bytes just above the kernel's area, which the decoder must not write."""
    start = m.run + m.size
    limit = m.at(image, "startup_resume_point") & ~31 if m.moves else start + GUARD_BYTES
    return start, min(start + GUARD_BYTES, limit)


def lookup_reads_tree(row):
    """Whether the memory-base lookup hands the boot data to libfdt."""
    if row.action != BOOT_LOADER:
        return False
    if row.loader == "kernel":
        return row.board.tree or "-dtb" in row.extra
    if row.loader == "uboot":
        return True
    return row.tree is not None and row.tree_at % 8 == 0


def guard_watch_script(row, image, m):
    """Read watchpoints, first in the script so that their numbers are known:
    libfdt runs before the fix-up, and its stack-guard reads must land on the
    guard in the loaded image (watchpoint 1, when the lookup reads a tree),
    never at the guard's link address, where a GOT word that still holds its
    link address would send them."""
    guard = image.symbol("__stack_chk_guard")
    watches = []
    if lookup_reads_tree(row):
        watches.append(("guard-read", m.load + guard))
    if m.load != 0:
        watches.append(("guard-read-at-link-address", guard))
    script = []
    for tag, address in watches:
        script += [f"rwatch *(unsigned int *){address:#x}", "commands", "silent",
                   f'printf "{tag} pc=%#x\\n", $pc', "continue", "end"]
    if not watches:
        return script, 0
    # Armed when the image starts: a boot loader runs before it, with its own
    # use of the same memory.
    numbers = " ".join(str(n) for n in range(1, len(watches) + 1))
    entry = "boot_entry" if row.action == BOOT_LOADER else "efi_handoff_entry"
    script += [f"disable {numbers}", f"break *{m.load + image.symbol(entry):#x}", "commands",
               "silent", f"enable {numbers}", "continue", "end"]
    return script, len(watches)


def cp15_words(image, m):
    """The CP15 operations that gdb watches, in the image's code, where it was
    loaded and in the copy."""
    found = cp15_watch.operations(image.data, 0, image.symbol("boot_entry"),
                                  image.symbol("size_table"))
    return cp15_watch.placed(found, (m.load, m.running))


def code_mibs(image, m):
    """The MiBs of the code that may run with the MMU on (from the early
    cache decision to the end of the code, which the size table follows):
    in the copy that runs, and where the image was loaded when the caches
    went on before a move could take it away."""
    start, end = image.symbol("early_cache_decision"), image.symbol("size_table")
    places = {m.running} | ({m.load} if m.early else set())
    return sorted({i for p in places for i in range((p + start) >> 20, ((p + end - 1) >> 20) + 1)})


def guard_got_word(image):
    """The link address of the GOT word that holds the stack guard's address."""
    start, end = image.symbol("global_address_table"), image.symbol("global_address_table_end")
    guard = image.symbol("__stack_chk_guard")
    return next(at for at in range(start, end, 4)
                if struct.unpack_from("<I", image.data, at)[0] == guard)


def kernel_entry_script(row, image, m):
    """At the jump into the kernel: read the stack guard's GOT word and the
    section map's entries for the code's MiBs (the table stays below the
    kernel), then take every break and watch point away, so that nothing the
    kernel runs or reads is counted."""
    script = [f"break *{m.at(image, 'jump_to_kernel'):#x}", "commands", "silent",
              f'printf "guard-word value=%#x\\n", *(unsigned int *){m.running + guard_got_word(image):#x}']
    if row.map_check:
        table = (m.run - 0x4000) & ~0x3FFF
        script += [f'printf "map %#x %#x\\n", {i:#x}, *(unsigned int *){table + 4 * i:#x}'
                   for i in code_mibs(image, m)]
    return script + ["delete", "continue", "end"]


def probe_script(row, image, m):
    addresses = sorted({m.at(image, n, copy) for n in PROBED for copy in (False, True)})
    script, watches = guard_watch_script(row, image, m)
    script += cp15_watch.script(cp15_words(image, m)) + kernel_entry_script(row, image, m)
    for address in addresses:
        script += [f"break *{address:#x}", "commands", "silent", HIT_FORMAT]
        if watches and address == m.at(image, "fixup_and_decompress"):
            # libfdt is done: from here on the decoder reads its output,
            # which may cover the places watched.
            script.append("disable " + " ".join(str(n) for n in range(1, watches + 1)))
        if row.halt and address == m.at(image, "fixup_and_decompress"):
            # Before decoding starts: mark the bytes that must stay as they are.
            script.append(f"restore {{tmp}}/guard_pattern.bin binary {guard_range(row, image, m)[0]:#x}")
        script += ["continue", "end"]
    if row.halt:
        start, end = guard_range(row, image, m)
        for address in sorted({m.at(image, "halt_with_message", c) for c in (False, True)}):
            script += [f"break *{address:#x}", "commands", "silent",
                       'printf "halt=%s\\n", (char *)$r0',
                       f"dump binary memory {{tmp}}/guard_after.bin {start:#x} {end:#x}", "kill", "end"]
    return script + ["continue"]


def parse_hits(gdb_output):
    hits = []
    for line in gdb_output.splitlines():
        if line.startswith("hit "):
            hits.append({k: int(v, 16) for k, v in (kv.split("=") for kv in line.split()[1:])})
    return hits


def expected_hits(row, image, m):
    """(what, pc, check) for each break point hit, in order."""
    pending = int(not m.early) if row.action == BOOT_LOADER else int(EFI_STATES[row.action][1])
    fixup = m.at(image, "fixup_and_decompress")
    table = m.at(image, "startup_link_table")
    after_fixup = (lambda h: fixup < h["lr"] <= table, "called from fixup_and_decompress")
    hits = []
    if row.action == BOOT_LOADER:
        if m.early:
            early = (m.load + image.symbol("early_cache_decision"),
                     m.load + image.symbol("startup_resume_point"))
            hits.append(("caches on before the move", m.at(image, "caches_enable", False),
                         (lambda h: early[0] < h["lr"] <= early[1], "called from the early decision")))
        hits.append(("the overlap test where the image was loaded",
                     m.at(image, "startup_resume_point", False), None))
        if m.moves:
            hits.append(("the overlap test once more in the copy",
                         m.at(image, "startup_resume_point"), None))
    stack_top = m.at(image, "startup_stack_top")
    hits.append(("the fix-up in the copy that runs", fixup,
                 (lambda h: h["r4"] == m.run | pending and h["sp"] == stack_top,
                  f"r4 = {m.run | pending:#x}, sp = {stack_top:#x}")))
    if pending:
        hits.append(("caches on after the fix-up", m.at(image, "caches_enable"), after_fixup))
    return hits


def check_probes(c, row, image, m, gdb_output):
    """The stack-guard reads, the CP15 operations and the section map."""
    if lookup_reads_tree(row):
        c.true("libfdt read the stack guard in the loaded image",
               tagged_lines(gdb_output, "guard-read"))
    for hit in tagged_lines(gdb_output, "guard-read-at-link-address"):
        c.true(f"libfdt read its stack guard at its link address, from {hit['pc']:#x}", False)
    guard = m.at(image, "__stack_chk_guard")
    for word in tagged_lines(gdb_output, "guard-word"):
        c.true(f"after the fix-up the stack guard's GOT word names {word['value']:#x}, "
               f"not the running guard at {guard:#x}", word["value"] == guard)
    if not row.halt:
        c.true("the stack guard's GOT word was read at the jump into the kernel",
               tagged_lines(gdb_output, "guard-word"))
    cp15_watch.check(c, gdb_output, cp15_words(image, m))
    if row.map_check and not row.halt:
        entries = {f[0]: f[1] for f in (tuple(int(v, 16) for v in line.split()[1:])
                                        for line in gdb_output.splitlines()
                                        if line.startswith("map "))}
        for mib in code_mibs(image, m):
            entry = entries.get(mib)
            if c.true(f"the section map's entry for MiB {mib:#x} was read", entry is not None):
                c.true(f"MiB {mib:#x} of the code is mapped cached and executable: {entry:#010x}",
                       entry >> 20 == mib and entry & 0xFFF in (0xC0E, 0xC1E))


def check_hits(c, row, image, m, gdb_output):
    hits = parse_hits(gdb_output)
    wanted = expected_hits(row, image, m)
    if row.halt:
        wanted = wanted[:len(hits)]   # the halt ends the run after the fix-up's steps
    for i, (what, pc, rule) in enumerate(wanted):
        if i >= len(hits):
            c.true(f"no hit for {what} at {pc:#x}", False)
            break
        h = hits[i]
        if h["pc"] != pc:
            c.true(f"{what}: expected at {pc:#x}, got {h['pc']:#x}", False)
        else:
            c.true(f"{what}: expected {rule[1] if rule else ''}, got " +
                   " ".join(f"{k}={v:#x}" for k, v in h.items()), not rule or rule[0](h))
    if not row.halt:
        c.true("more steps than expected: " +
               ", ".join(f"{h['pc']:#x}" for h in hits[len(wanted):]), len(hits) <= len(wanted))


def report_expectations(row, image, m):
    """What the test kernel must report."""
    _, machine_number, boot_data, _ = loader_view(row)
    efi = row.action != BOOT_LOADER
    if efi:
        machine_number, boot_data = UEFI_MACHINE_NUMBER, row.tree_at
    mode = EFI_STATES[row.action][0] if efi else ("hyp" if row.hyp else "svc")
    expect = {"r0": hex_word(0), "r1": hex_word(machine_number),
              "r2": boot_data if boot_data is PRESENT else hex_word(boot_data),
              "addr": hex_word(m.run), "check": "ok", "mode": mode,
              "sctlr": lambda v, f: int(v, 16) & (SCTLR.M | SCTLR.C) == 0}
    expect["sctlr"].__doc__ = "SCTLR with the MMU and the data cache off"
    if mode == "svc":
        expect["sp"] = hex_word(m.at(image, "startup_stack_top"))
        expect.update(I_F_AS_LEFT if efi else I_F_MASKED)
    else:
        hsctlr = lambda v, f: int(v, 16) & (SCTLR.M | SCTLR.C) == 0  # noqa: E731
        hsctlr.__doc__ = "HSCTLR with HYP's MMU and data cache off"
        expect.update(hsctlr=hsctlr, hvbar=hex_word(m.at(image, "hyp_handoff_vectors")),
                      hcr=hex_word(0), hstr=hex_word(0))
    if boot_data is PRESENT:
        expect["dtb"] = lambda v, f: v.startswith(f["r2"] + "+")
        expect["dtb"].__doc__ = "the tree at r2"
    return {**expect, **row.expect}


def kernel_size_matches(c, row, files, m):
    """The trailer must name the kernel file's size, unless the row damages it."""
    if row.mutate is None:
        size = os.path.getsize(files[row.image + "_kernel"])
        c.true(f"the image's trailer names {m.size:#x} bytes, the kernel has {size:#x}", size == m.size)


def resolve_place(row, image, data):
    """A row whose place is a rule, with the place that the rule gives for
    the run address that the row's tree (and the RAM's 128 MiB) give."""
    if not callable(row.place):
        return row
    run = memory_base(row.board.ram & FIRST_GUESS_MASK, tree_ranges(row.tree)) + KERNEL_RUN_OFFSET
    return dataclasses.replace(row, place=row.place(image, image.kernel_size(data), run))


def run_row(row, files, tools):
    image = Image(files[row.image], files[row.image + "_elf"], tools.nm)
    data = row.mutate(image.data, image) if row.mutate else image.data
    row = resolve_place(row, image, data)
    m = model(row, image, data)
    c = Checks()
    c.details = f"model: {m}"
    kernel_size_matches(c, row, files, m)
    if row.moves is not None:
        c.true(f"the row no longer forces {'a' if row.moves else 'no'} move", m.moves == row.moves)
    if row.caches:
        c.true(f"the row no longer forces {row.caches} caches", m.early == (row.caches == "early"))
    pattern = bytes((0xA5 ^ i) & 0xFF for i in range(GUARD_BYTES))

    def guard_pattern(tmp, run_files):
        with open(os.path.join(tmp, "guard_pattern.bin"), "wb") as f:
            f.write(pattern)
        return run_files

    case = Case(row.name, row.machine, row.cpu, memory=str(row.board.ram_size // MIB),
                firmware="uboot" if row.loader == "uboot" else None, image=row.image,
                extra=row.extra, mutate=(lambda _: data) if row.mutate else None,
                gdb=tuple(probe_script(row, image, m)), prepare=guard_pattern,
                read_back=("guard_after.bin",), exit_code=None if row.halt else 0,
                timeout=row.timeout)
    if row.loader == "shim":
        shim = qemu_run.symbols(tools.nm, files["shim_elf"])
        prepare, case.loads = shim_loading(row, image, shim, m)
        case.prepare = lambda tmp, run_files: prepare(tmp, guard_pattern(tmp, run_files))
        case.kernel, case.start = False, row.shim_at
    if not row.halt:
        case.expect = report_expectations(row, image, m)
    result = qemu_run.run(case, files)
    check_hits(c, row, image, m, result.gdb)
    check_probes(c, row, image, m, result.gdb)
    if row.halt:
        check_halt(c, row, image, m, result, pattern)
    else:
        qemu_run.check(case, result, {"r2": (result.report or {}).get("r2", "")}, c)
    return c, result


def check_halt(c, row, image, m, result, pattern):
    gdb = qemu_run.parse_report(result.gdb, begin=None)
    halts = gdb.get("halt"), "halt" in gdb.get("<repeated>", "").split()
    c.true(f"halt_with_message given {halts[0]!r}{' more than once' if halts[1] else ''}, "
           f"expected {row.halt!r}", halts == (row.halt, False))
    start, end = guard_range(row, image, m)
    after = result.read_back.get("guard_after.bin")
    if after is None:
        c.true("the bytes above the kernel's area were not read back", False)
    else:
        first = next((i for i in range(len(after)) if after[i] != pattern[i]), 0)
        c.true(f"the decoder wrote above the kernel's area, first at {start + first:#x}",
               after == pattern[:end - start])
    c.true("the kernel ran although its payload is damaged", result.report is None)


if __name__ == "__main__":
    sys.exit(qemu_run.main(ROWS, run_row, description=__doc__.splitlines()[0]))
