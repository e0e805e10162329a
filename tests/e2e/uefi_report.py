"""The test kernel's account of a UEFI hand-off, read into records, and the
rule by which the EFI stub gives the firmware's runtime regions their virtual
addresses.

parse(report) takes a report as qemu_run.parse_report returns it ({key: value})
and gives a UefiReport.  Every account line of the kernel is "key=WORDS
FIELDS": positional words first (an address, or vendor:device for PCI), then
name=value fields; numbers are hexadecimal with 0x (a 64-bit value shows its
high word only when that is not 0).  A line whose field "error" is set is an
account the kernel gave up, after which it read nothing more through that
pointer; UefiReport.errors() collects them.

check_virtual_map(memory_map, novamap=..., flat=...) compares the runtime
regions of the final memory map with runtime_virtual_addresses();
check_handoff(report, ...) holds everything a kernel must have received on
the UEFI road from real firmware, for the road's table and for `make boot`.

Standard library only.
"""
import re
import zlib
from dataclasses import dataclass, field

RUNTIME_VA_BASE = 0x20000000
PAGE_SIZE = 0x1000
SMALL_ALIGNMENT = 0x10000   # 64 KiB
LARGE_ALIGNMENT = 0x200000  # 2 MiB
MASK64 = (1 << 64) - 1

# Configuration tables by the name the kernel's lines use ("uefi.table.NAME").
TABLE_GUIDS = {
    "reserved-ranges": "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2",
    "cpu-state": "ef79e4aa-3c3d-4989-b902-07a943e550d2",
    "screen": "e03fc20a-85dc-406e-b90e-4ab502371d95",
    "seed": "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b",
    "tpm-log": "b7799cb0-eca2-4943-9667-1fae07b747fa",
    "fdt": "b1b621d5-f19c-41a5-830b-d9152c69aae0",
    "properties": "880aaca3-4adc-4a04-9079-b747340825e5",
    "rt-properties": "eb66918a-7eef-402a-842e-931d21c38ae9",
}

# The /chosen properties of the UEFI road that must not keep the placeholder
# of all ones that the stub writes before the exit.
MAP_PROPERTIES = ("kovra,uefi-mmap-start", "kovra,uefi-mmap-size",
                  "kovra,uefi-mmap-desc-size", "kovra,uefi-mmap-desc-ver")


@dataclass
class Line:
    """One account line: its positional words and its fields."""
    words: list
    fields: dict

    @property
    def error(self):
        return self.fields.get("error")

    @property
    def address(self):
        return int(self.words[0], 16) if self.words else None

    def number(self, name):
        """A hexadecimal field as an int; None when the line lacks it."""
        value = self.fields.get(name)
        return None if value is None else int(value, 16)


def parse_line(value):
    words, fields = [], {}
    for token in value.split():
        name, sep, rest = token.partition("=")
        if sep:
            fields[name] = rest
        else:
            words.append(token)
    return Line(words, fields)


@dataclass
class RuntimeRegion:
    type: int
    physical: int
    pages: int
    virtual: int


@dataclass
class Account:
    """An account line with what the kernel found through it."""
    line: Line

    @property
    def address(self):
        return self.line.address

    @property
    def error(self):
        return self.line.error

    def number(self, name):
        return self.line.number(name)


@dataclass
class MemoryMap(Account):
    regions: list = field(default_factory=list)  # runtime descriptors in map order
    holders: dict = field(default_factory=dict)  # "kernel", "dtb": the descriptor Line holding it

    def region_holding(self, address):
        """The runtime region whose physical pages hold the address, or None."""
        return next((r for r in self.regions
                     if r.physical <= address < r.physical + r.pages * PAGE_SIZE), None)


@dataclass
class Pointer:
    raw: int        # as the system table holds it
    physical: int   # as the kernel read through it (translated by the runtime regions)


@dataclass
class SystemTable(Account):
    config: Pointer | None = None
    runtime: Pointer | None = None

    @property
    def table_count(self):
        return self.line.number("tables")

    @property
    def runtime_signature(self):
        return self.line.fields.get("runtime-sig")


@dataclass
class PciFunction:
    location: str      # "BB:DD.F"
    vendor: int
    device: int
    class_code: int    # base class and sub-class, e.g. 0x0604 for a PCI-to-PCI bridge
    command: int
    buses: tuple | None  # (secondary, subordinate) of a bridge

    @property
    def bus_master(self):
        return bool(self.command & 0x4)


@dataclass
class UefiReport:
    chosen: dict               # the chosen.* lines, by property name
    reservations: Line | None  # dtb-reservations
    initrd: Line | None
    memory_map: MemoryMap | None
    system_table: SystemTable | None
    tables: dict               # uefi.table.NAME lines, by NAME
    other_tables: list         # GUIDs of unknown and repeated tables, in table order
    pci_ecam: Line | None
    pci: dict                  # PciFunction by "BB:DD.F"
    lines: dict                # every account line of the kernel's new keys, by key

    @property
    def bootargs(self):
        return self.chosen.get("bootargs")

    @property
    def reservation_count(self):
        if self.reservations is None or not self.reservations.words:
            return None
        return int(self.reservations.words[0], 16)

    def errors(self):
        """{key: reason} of every account that the kernel gave up."""
        return {key: line.error for key, line in self.lines.items() if line.error is not None}

    def placeholders_left(self):
        """The memory-map properties of /chosen that still hold all ones."""
        return [name for name in MAP_PROPERTIES
                if name in self.chosen and _all_ones(self.chosen[name])]


def _all_ones(value):
    words = value.split()
    return bool(words) and all(re.fullmatch(r"0xf{8}", w) for w in words)


def _pointer(text):
    if text is None:
        return None
    raw, _, physical = text.partition("->")
    return Pointer(int(raw, 16), int(physical, 16))


def _pci_function(location, line):
    vendor, _, device = line.words[0].partition(":")
    buses = None
    if "buses" in line.fields:
        secondary, _, subordinate = line.fields["buses"].partition("-")
        buses = (int(secondary, 16), int(subordinate, 16))
    return PciFunction(location, int(vendor, 16), int(device, 16), int(line.fields["class"], 16),
                       int(line.fields["command"], 16), buses)


NEW_KEY = re.compile(r"(dtb-reservations|initrd|uefi\..*|pci\..*)")
RUNTIME_KEY = re.compile(r"uefi\.rt\.([0-9a-f]{2})")
PCI_KEY = re.compile(r"pci\.([0-9a-f]{2}:[0-9a-f]{2}\.[0-7])")


def parse(report):
    """The UEFI hand-off account of a report ({key: value}, see qemu_run.parse_report)."""
    lines = {k: parse_line(v) for k, v in report.items() if NEW_KEY.fullmatch(k)}
    chosen = {k[len("chosen."):]: v for k, v in report.items() if k.startswith("chosen.")}
    memory_map = None
    if "uefi.mmap" in lines:
        regions = []
        for key in sorted(k for k in lines if RUNTIME_KEY.fullmatch(k)):
            f = lines[key]
            regions.append(RuntimeRegion(f.number("type"), f.number("phys"), f.number("pages"),
                                         f.number("virt")))
        holders = {name: lines[f"uefi.mmap.{name}"] for name in ("kernel", "dtb")
                   if f"uefi.mmap.{name}" in lines}
        memory_map = MemoryMap(lines["uefi.mmap"], regions, holders)
    system_table = None
    if "uefi.systab" in lines:
        line = lines["uefi.systab"]
        system_table = SystemTable(line, _pointer(line.fields.get("config")),
                                   _pointer(line.fields.get("runtime")))
    tables = {k[len("uefi.table."):]: v for k, v in lines.items()
              if k.startswith("uefi.table.") and k != "uefi.table.other"}
    other = report.get("uefi.table.other")
    pci = {}
    for key, line in lines.items():
        m = PCI_KEY.fullmatch(key)
        if m:
            pci[m.group(1)] = _pci_function(m.group(1), line)
    return UefiReport(chosen, lines.get("dtb-reservations"), lines.get("initrd"), memory_map,
                      system_table, tables, other.split(",") if other else [],
                      lines.get("pci.ecam"), pci, lines)


def runtime_virtual_addresses(regions, base=RUNTIME_VA_BASE):
    """The virtual starts that the EFI stub gives the runtime regions (in map
    order) when it maps them upwards from base, and the base it ends at.

    Each region keeps its offset within 64 KiB; it is placed on 2 MiB when it
    starts on a 2 MiB boundary and spans at least 2 MiB with that offset,
    else on 64 KiB; the next region starts where this one ends (then rounds
    again).  Sums are taken in 64 bits."""
    starts = []
    for r in regions:
        offset = r.physical % SMALL_ALIGNMENT
        size = (r.pages * PAGE_SIZE + offset) & MASK64
        large = r.physical % LARGE_ALIGNMENT == 0 and size >= LARGE_ALIGNMENT
        alignment = LARGE_ALIGNMENT if large else SMALL_ALIGNMENT
        base = ((base + alignment - 1) & ~(alignment - 1)) & MASK64
        starts.append((base + offset) & MASK64)
        base = (base + size) & MASK64
    return starts, base


def check_virtual_map(memory_map, novamap=False, flat=False, base=RUNTIME_VA_BASE):
    """What differs between the final memory map's runtime regions and the
    virtual addresses the EFI stub must have given them, as sentences.

    memory_map: a MemoryMap (or a list of RuntimeRegion).  With novamap
    (the option "efi=novamap", or a firmware that cannot set a virtual map) or
    flat (the firmware's properties table asks for it) every region is mapped
    one to one; otherwise as runtime_virtual_addresses() computes."""
    regions = memory_map.regions if isinstance(memory_map, MemoryMap) else memory_map
    if novamap or flat:
        expected = [r.physical for r in regions]
    else:
        expected, _ = runtime_virtual_addresses(regions, base)
    rule = "novamap" if novamap else "flat" if flat else f"upwards from {base:#x}"
    return [f"runtime region {i} at {r.physical:#x} ({r.pages:#x} pages) has virtual start "
            f"{r.virtual:#x}, expected {want:#x} ({rule})"
            for i, (r, want) in enumerate(zip(regions, expected)) if r.virtual != want]


# What the EFI stub hands over, by the sizes its memory steps use.
EFI_LOADER_DATA = 2
KERNEL_RUN_OFFSET = 0x8000
KERNEL_WINDOW = 0x2000000       # kept from the kernel base + 0x3000
WINDOW_BELOW_RUN = 0x5000       # from the window's start to the run address
TREE_BUFFER = 0x200000
MODE_BITS = {"svc": 0x13, "hyp": 0x1A}
RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80
PROPERTIES_NON_EXECUTABLE_PE_DATA = 0x1


def initrd_limit(run_address):
    """The highest end the stub allows an initial RAM disk: 512 MiB above the
    run address's 4 MiB block, at most 4 GiB."""
    return min((run_address & ~0x3FFFFF) + 0x20000000, 1 << 32)


def _number(report, key):
    value = report.get(key)
    try:
        return int(value, 16)
    except (TypeError, ValueError):
        return None


def _cells(text):
    """A /chosen value of one or two cells as the kernel prints it, as a number."""
    try:
        value = 0
        for word in (text or "").split():
            value = value << 32 | int(word, 16)
        return value if text else None
    except ValueError:
        return None


def _holds(line, start, size):
    """Whether a descriptor line (type phys pages) is loader data over [start, start + size)."""
    if line is None or line.error is not None:
        return False
    phys, pages = line.number("phys"), line.number("pages")
    return (line.number("type") == EFI_LOADER_DATA and phys is not None and pages is not None
            and phys <= start and start + size <= phys + pages * PAGE_SIZE)


def vamap_rules(u, novamap=False):
    """(no virtual map, flat) as the stub must have decided them: the option,
    or a runtime properties table without SetVirtualAddressMap; a properties
    table asking for non-executable PE data gives the flat mapping."""
    rt, props = u.tables.get("rt-properties"), u.tables.get("properties")
    unsupported = rt is not None and not (rt.number("supported") or 0) & RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP
    flat = props is not None and bool((props.number("attributes") or 0) & PROPERTIES_NON_EXECUTABLE_PE_DATA)
    return novamap or unsupported, flat


def check_handoff(report, mode="svc", command_line="", initrd=None, novamap=False):
    """What differs between a test kernel's report ({key: value}) and the
    UEFI road's hand-off, as sentences: the registers and the mode, the run
    address in the kernel window, the tree with its /chosen and no
    reservations, the initial RAM disk's bytes (initrd: the file, or None), the
    system table, the final memory map with the runtime regions' virtual
    addresses and the firmware's pointers translated through them, and the
    reserved-ranges and CPU state tables."""
    failures = []

    def want(what, got, expected):
        if got != expected:
            failures.append(f"{what}: {got!r}, expected {expected!r}")

    for key, expected in (("check", "ok"), ("r0", "0x00000000"), ("r1", "0xffffffff"), ("mode", mode)):
        want(key, report.get(key), expected)
    r2 = _number(report, "r2")
    if r2 is None or not report.get("dtb", "").startswith(report["r2"] + "+"):
        failures.append(f"no tree at r2: dtb={report.get('dtb')!r}")
    u = parse(report)
    failures += [f"the kernel gave up its account {key}: {why}" for key, why in u.errors().items()]
    want("memory reservations", u.reservation_count, 0)
    want("bootargs", u.bootargs, command_line or None)

    run, size = _number(report, "addr"), _number(report, "size")
    holders = u.memory_map.holders if u.memory_map else {}
    if run is None or run % LARGE_ALIGNMENT != KERNEL_RUN_OFFSET:
        failures.append(f"run address {report.get('addr')} is not 2 MiB-aligned + 0x8000")
    else:
        window = run - WINDOW_BELOW_RUN
        if not _holds(holders.get("kernel"), window, KERNEL_WINDOW):
            failures.append(f"the final map holds no loader data over the kernel window "
                            f"{window:#x}+{KERNEL_WINDOW:#x}: {holders.get('kernel')}")
        if size is None or run + size > window + KERNEL_WINDOW:
            failures.append(f"the kernel ({report.get('size')} bytes) passes the window's end")
    if r2 is not None and not _holds(holders.get("dtb"), r2, TREE_BUFFER):
        failures.append(f"the final map holds no loader data over the tree's 2 MiB at {r2:#x}: "
                        f"{holders.get('dtb')}")

    if initrd is None:
        want("initial RAM disk", u.initrd, None)
    elif u.initrd is None:
        failures.append("no initial RAM disk in /chosen")
    else:
        want("initial RAM disk size", u.initrd.number("size"), len(initrd))
        want("initial RAM disk CRC-32", u.initrd.number("crc32"), zlib.crc32(initrd))
        if run is not None and u.initrd.address + len(initrd) > initrd_limit(run):
            failures.append(f"the initial RAM disk at {u.initrd.address:#x} passes its limit "
                            f"{initrd_limit(run):#x}")

    st = u.system_table
    if st is None or st.config is None or st.runtime is None:
        failures.append("no system table account")
    else:
        want("system table", st.address, _cells(u.chosen.get("kovra,uefi-system-table")))
        want("runtime services signature", st.runtime_signature, "ok")
    mm = u.memory_map
    if mm is None:
        failures.append("no final memory map")
    else:
        want("memory-map placeholders left", u.placeholders_left(), [])
        if not mm.regions:
            failures.append("the final map has no runtime region")
        no_vamap, flat = vamap_rules(u, novamap)
        failures += check_virtual_map(mm, novamap=no_vamap, flat=flat)
        for name, pointer in (("ConfigurationTable", st and st.config), ("RuntimeServices", st and st.runtime)):
            if not pointer:
                continue
            region = mm.region_holding(pointer.physical)
            if region is None:
                failures.append(f"{name} {pointer.physical:#x} lies in no runtime region")
                continue
            want(f"{name} as the firmware holds it", pointer.raw,
                 pointer.physical - region.physical + region.virtual)

    ranges, cpu = u.tables.get("reserved-ranges"), u.tables.get("cpu-state")
    if ranges is None:
        failures.append("no reserved-ranges table")
    else:
        want("reserved-ranges record", [ranges.number(f) for f in ("size", "count", "next")], [0, 0, 0])
    if cpu is None:
        failures.append("no CPU state table")
    else:
        for when in ("entry", "exit"):
            want(f"CPU state: mode at {when}", (cpu.number(f"{when}-cpsr") or 0) & 0x1F, MODE_BITS.get(mode))
    return failures
