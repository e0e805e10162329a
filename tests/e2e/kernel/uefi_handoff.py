#!/usr/bin/env python3
"""The test kernel's account of a UEFI hand-off, shown on synthetic inputs:
what an EFI stub leaves behind (a device tree whose /chosen names an initial
RAM disk, a system table and the final memory map; the configuration tables;
runtime regions whose virtual addresses differ from their physical ones) is
written here as bytes and placed beside the kernel with QEMU's generic
loader, and the kernel's report is compared with what was written.  Broken
inputs must end each account with an error and still let the kernel finish.
One row also reads PCI bus-master bits as a boot loader that enumerates
PCI left them.

    uefi_handoff.py --list
    uefi_handoff.py --case NAME --file kernel=K --file image=IMG
"""
import dataclasses
import os
import random
import re
import struct
import subprocess
import sys
import uuid
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import qemu_run  # noqa: E402
import uefi_report  # noqa: E402
from qemu_run import ABSENT, PRESENT, Case, hex_word  # noqa: E402
from uefi_report import TABLE_GUIDS, RuntimeRegion  # noqa: E402

MIB = 1 << 20
MEMORY_MIB = 2048             # RAM 0x40000000-0xc0000000: room for the runtime regions below
RAM_END = 0x40000000 + MEMORY_MIB * MIB
MACHINE = "virt,highmem=off"  # the PCIe ECAM window then lies below 4 GiB
PCI_DEVICES = ("-device", "pcie-root-port,id=rp1,bus=pcie.0,chassis=1",
               "-device", "virtio-rng-pci,bus=rp1")
OUTSIDE_RAM = 0xDEAD0000

# Where the pieces lie.  The runtime regions, in map order: on 2 MiB and
# 2 MiB long; two pages 4 KiB into a 64 KiB block (the system table lives
# there); on 2 MiB but short; on 2 MiB and long again (virtual 0x20000000,
# 0x20301000, 0x20310000, 0x20400000, as uefi_report_test.py has them); then
# the RTC as runtime MMIO.
RUNTIME_REGIONS = [  # (type, physical, pages)
    (5, 0x8F000000, 0x300), (6, 0x8FF01000, 2), (6, 0x90000000, 0x10), (5, 0x90200000, 0x200),
    (11, 0x09010000, 1),
]
RUNTIME_DATA = 0x8FF01000
SYSTEM_TABLE = RUNTIME_DATA + 0x18
VENDOR_STRING = RUNTIME_DATA + 0x100
RUNTIME_SERVICES = RUNTIME_DATA + 0x200
CONFIG_TABLE = RUNTIME_DATA + 0x400
TABLES = 0x5F000000
MEMORY_MAP = 0x5E000000
INITRD = 0x50000000
INITRD_SIZE = 0x12345
DESC_SIZE = 48                # above the 40 bytes of the record: the stride must be used
EFI_MEMORY_RUNTIME = 1 << 63
ACPI_20_GUID = "8868e871-e4f1-11d3-bc22-0080c73c8881"


def u32(*values):
    return struct.pack(f"<{len(values)}I", *values)


def guid_bytes(text):
    return uuid.UUID(text).bytes_le


@dataclasses.dataclass
class Table:
    name: str          # a key of TABLE_GUIDS, or a GUID
    offset: int        # from TABLES
    data: bytes
    expect: dict       # field -> value (int or str) of the kernel's line
    pointer: int | None = None  # a VendorTable other than TABLES + offset

    @property
    def guid(self):
        return TABLE_GUIDS.get(self.name, self.name)

    @property
    def address(self):
        return TABLES + self.offset if self.pointer is None else self.pointer


def screen_record():
    r = bytearray(64)
    r[0x0F] = 0x70
    struct.pack_into("<HHH", r, 0x12, 1024, 768, 32)
    struct.pack_into("<II", r, 0x18, 0x78000000, 4096 * 768)
    struct.pack_into("<H", r, 0x24, 4096)
    r[0x26:0x2E] = bytes([8, 16, 8, 8, 8, 0, 8, 24])  # blue-green-red-reserved
    struct.pack_into("<H", r, 0x32, 1)
    struct.pack_into("<II", r, 0x36, 3, 1)  # unaligned: capabilities, base_high
    return bytes(r)


def spec_id_log():
    """A format-2 event log: the TCG header event (SHA-256 only) and one event."""
    data = (b"Spec ID Event03\0" + u32(0) + bytes([0, 2, 0, 2]) + u32(1)
            + struct.pack("<HH", 0x000B, 32) + b"\0")
    spec_id = u32(0, 3) + bytes(20) + u32(len(data)) + data
    event = u32(0, 0x80000008, 1) + struct.pack("<H", 0x000B) + bytes(range(32)) + u32(4) + b"kovr"
    return spec_id + event


def sha1_log():
    """A format-1 event log: one event in the SHA-1 form, no Spec ID event."""
    return u32(0, 8) + bytes(range(1, 21)) + u32(4) + b"kovr"


def seed_bytes():
    return random.Random(7).randbytes(48)


def firmware_fdt():
    """A small tree of the firmware's own: a root node with a "model"."""
    model = b"the firmware's tree\0"
    strings = b"model\0"
    structure = (struct.pack(">II", 1, 0) + struct.pack(">III", 3, len(model), 0)
                 + model + bytes(-len(model) % 4) + struct.pack(">II", 2, 9))
    reservations = bytes(16)
    header_size = 40
    total = header_size + len(reservations) + len(structure) + len(strings)
    header = struct.pack(">10I", 0xD00DFEED, total, header_size + len(reservations),
                         header_size + len(reservations) + len(structure), header_size, 17, 16, 0,
                         len(strings), len(structure))
    return header + reservations + structure + strings


def good_tables(tpm_format=2):
    seed, fdt = seed_bytes(), firmware_fdt()
    log, final_events = (spec_id_log(), 0x36) if tpm_format == 2 else (sha1_log(), 0)
    tpm = u32(len(log), final_events) + bytes([tpm_format]) + log + bytes(3)
    return [
        Table("reserved-ranges", 0x000, u32(0, 0) + bytes(8), {"size": 0, "count": 0, "next": 0}),
        Table("cpu-state", 0x100, u32(0x600001D3, 0x00C5187D, 0x600001D3, 0x00C5187C),
              {"entry-cpsr": 0x600001D3, "entry-sctlr": 0x00C5187D, "exit-cpsr": 0x600001D3,
               "exit-sctlr": 0x00C5187C}),
        Table("screen", 0x200, screen_record(),
              {"type": 0x70, "width": 1024, "height": 768, "depth": 32, "base": 0x178000000,
               "size": 4096 * 768, "line": 4096, "layout": "0810080808000818", "pages": 1,
               "caps": 3}),
        Table("seed", 0x300, u32(len(seed)) + seed,
              {"size": len(seed), "crc32": zlib.crc32(seed), "head": seed[:8].hex()}),
        Table("tpm-log", 0x400, tpm,
              {"size": len(log), "final-events": final_events, "format": tpm_format,
               "spec-id": "yes" if tpm_format == 2 else "no"}),
        Table("properties", 0x800, u32(0x00010000, 16) + struct.pack("<Q", 1),
              {"version": 0x00010000, "length": 16, "attributes": 1}),
        Table("rt-properties", 0x900, struct.pack("<HHI", 1, 8, 0x3FFF),
              {"version": 1, "length": 8, "supported": 0x3FFF}),
        Table(ACPI_20_GUID, 0xA00, b"RSD PTR ", {}),
        Table("cpu-state", 0xB00, bytes(16), {}),  # a repeat: listed, not read
        Table("fdt", 0x10000, fdt, {"size": len(fdt)}),
    ]


def broken_tables():
    """Tables whose sizes or places must stop the kernel before it reads on."""
    return [
        Table("reserved-ranges", 0x000, u32(0, 0) + bytes(8), {"size": 0, "count": 0, "next": 0}),
        Table("cpu-state", 0, b"", {"error": "range"}, pointer=OUTSIDE_RAM),
        Table("screen", 0, b"", {"error": "range"}, pointer=RAM_END - 32),  # 64 bytes would cross
        Table("seed", 0x300, u32(0x7FFFFFFF), {"size": 0x7FFFFFFF, "error": "size"}),
        Table("tpm-log", 0x400, u32(0x01000001, 0) + bytes([2]),
              {"size": 0x01000001, "format": 2, "error": "size"}),
        Table("fdt", 0x500, b"\xd0\x0d\xfe\xee" + bytes(36), {"error": "magic"}),
    ]


@dataclasses.dataclass
class Scenario:
    """What one row writes; every field a fault can change is here."""
    name: str
    tables: list = dataclasses.field(default_factory=good_tables)
    mapped: str = "upwards"        # "upwards", "novamap" or "failed" (virtual starts 0)
    bootargs: str = "console=uart0 kovra synthetic hand-off"
    cells64: bool = True           # the initrd and map properties as 64-bit values
    initrd_end: int | None = None  # default: the end of the RAM disk
    placeholders: bool = False     # the map properties still all ones
    desc_size: int = DESC_SIZE
    table_count: int | None = None  # default: len(tables)
    signature: bytes = b"IBI SYST"
    runtime_layout: tuple = tuple(RUNTIME_REGIONS)  # (type, physical, pages) in map order
    reservations: tuple = ()       # (address, size) entries of the tree's reservation block
    expect: dict = dataclasses.field(default_factory=dict)  # raw report lines besides

    def runtime_regions(self):
        regions = [RuntimeRegion(t, p, n, 0) for t, p, n in self.runtime_layout]
        if self.mapped == "upwards":
            starts, _ = uefi_report.runtime_virtual_addresses(regions)
        elif self.mapped == "novamap":
            starts = [r.physical for r in regions]
        else:
            starts = [0] * len(regions)
        return [dataclasses.replace(r, virtual=v) for r, v in zip(regions, starts)]

    def virtual(self, physical):
        """A runtime-data address as the firmware's converted pointers hold it."""
        for r in self.runtime_regions():
            if r.virtual and r.physical <= physical < r.physical + r.pages * 0x1000:
                return physical - r.physical + r.virtual
        return physical

    def initrd(self):
        return random.Random(11).randbytes(INITRD_SIZE)

    def descriptors(self):
        """(type, physical, virtual, pages, attribute) of the final map, in map order."""
        runtime = [(r.type, r.physical, r.virtual, r.pages, EFI_MEMORY_RUNTIME | 0xF)
                   for r in self.runtime_regions()]
        # A boot-services region whose virtual range covers the converted
        # pointers: only runtime regions may translate them.
        decoy = (4, 0x41000000, 0x20300000, 0x10, 0xF)
        plain = [(7, 0x40000000, 0, 0x10, 0xF), decoy, (1, 0x40010000, 0, 0x200, 0xF),
                 (2, INITRD, 0, (INITRD_SIZE + 0xFFF) >> 12, 0xF), (2, MEMORY_MAP, 0, 1, 0xF),
                 (2, TABLES, 0, 0x20, 0xF)]
        return plain[:2] + runtime[:2] + plain[2:] + runtime[2:]

    def memory_map(self):
        tail = bytes([0xA5]) * (self.desc_size - 40) if self.desc_size > 40 else b""
        out = b""
        for kind, physical, virtual, pages, attribute in self.descriptors():
            out += struct.pack("<IIQQQQ", kind, 0, physical, virtual, pages, attribute)[:self.desc_size]
            out += tail
        return out

    def runtime_data(self):
        """The second runtime region's pages: system table, runtime services, entries."""
        page = bytearray(0x2000)
        count = len(self.tables) if self.table_count is None else self.table_count
        header = self.signature + u32(0x00020046, 72, 0, 0)
        fields = u32(self.virtual(VENDOR_STRING), 0x00010000, 0, 0, 0, 0, 0, 0,
                     self.virtual(RUNTIME_SERVICES), 0, count, self.virtual(CONFIG_TABLE))
        table = bytearray(header + fields)
        struct.pack_into("<I", table, 16, zlib.crc32(table))
        at = SYSTEM_TABLE - RUNTIME_DATA
        page[at:at + 72] = table
        vendor = "Kovra synthetic firmware\0".encode("utf-16-le")
        page[0x100:0x100 + len(vendor)] = vendor
        page[0x200:0x218] = b"RUNTSERV" + u32(0x00020046, 80, 0, 0)
        entries = b"".join(guid_bytes(t.guid) + u32(t.address) for t in self.tables)
        page[0x400:0x400 + len(entries)] = entries
        return bytes(page)

    def table_block(self):
        size = max((t.offset + len(t.data) for t in self.tables if t.pointer is None), default=0)
        block = bytearray(size)
        for t in self.tables:
            if t.pointer is None:
                block[t.offset:t.offset + len(t.data)] = t.data
        return bytes(block)

    def blobs(self):
        return {"runtime_data": (RUNTIME_DATA, self.runtime_data()),
                "tables": (TABLES, self.table_block()),
                "memory_map": (MEMORY_MAP, self.memory_map()),
                "initrd": (INITRD, self.initrd())}

    def chosen_source(self):
        def value(number, wide):
            return f"/bits/ 64 <{number:#x}>" if wide else f"<{number:#x}>"
        initrd_end = INITRD + INITRD_SIZE if self.initrd_end is None else self.initrd_end
        map_size = len(self.memory_map())
        props = []
        if self.bootargs:
            props.append(f'bootargs = "{self.bootargs}";')
        props += [f"kovra,initrd-start = {value(INITRD, self.cells64)};",
                  f"kovra,initrd-end = {value(initrd_end, self.cells64)};",
                  f"kovra,uefi-system-table = {value(SYSTEM_TABLE, True)};"]
        if self.placeholders:
            props += ["kovra,uefi-mmap-start = /bits/ 64 <0xffffffffffffffff>;",
                      "kovra,uefi-mmap-size = <0xffffffff>;",
                      "kovra,uefi-mmap-desc-size = <0xffffffff>;",
                      "kovra,uefi-mmap-desc-ver = <0xffffffff>;"]
        else:
            props += [f"kovra,uefi-mmap-start = {value(MEMORY_MAP, self.cells64)};",
                      f"kovra,uefi-mmap-size = <{map_size:#x}>;",
                      f"kovra,uefi-mmap-desc-size = <{self.desc_size:#x}>;",
                      "kovra,uefi-mmap-desc-ver = <0x1>;"]
        return "&{/chosen} {\n" + "".join(f"\t{p}\n" for p in props) + "};\n"

    def device_tree(self, tmp):
        """QEMU's own tree for the machine, with this row's /chosen and reservations."""
        dumped = os.path.join(tmp, "machine.dtb")
        subprocess.run([qemu_run.QEMU, "-M", f"{MACHINE},dumpdtb={dumped}", "-m", str(MEMORY_MIB),
                        "-cpu", "cortex-a15", "-nographic", "-monitor", "none", "-nic", "none",
                        *PCI_DEVICES], check=True, capture_output=True)
        source = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", dumped], check=True,
                                capture_output=True, text=True).stdout
        header, _, body = source.partition("/dts-v1/;\n")
        reserve = "".join(f"/memreserve/ {a:#x} {s:#x};\n" for a, s in self.reservations)
        source = header + "/dts-v1/;\n" + reserve + body + self.chosen_source()
        tree = os.path.join(tmp, "handoff.dtb")
        subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", tree, "-"], check=True,
                       input=source, text=True)
        return tree

    def prepare(self, tmp, files):
        files = dict(files, tree=self.device_tree(tmp))
        for name, (_, data) in self.blobs().items():
            files[name] = os.path.join(tmp, name + ".bin")
            with open(files[name], "wb") as f:
                f.write(data)
        return files

    def case(self):
        loaders = []
        for name, (address, _) in self.blobs().items():
            loaders += ["-device", f"loader,file={{{name}}},addr={address:#x},force-raw=on"]
        return Case(self.name, MACHINE, "cortex-a15", memory=str(MEMORY_MIB), image="kernel",
                    prepare=self.prepare,
                    extra=("-dtb", "{tree}", *PCI_DEVICES, *loaders),
                    expect={"check": "ok", "r0": hex_word(0), "dtb": PRESENT,
                            "dtb-reservations": hex_word(len(self.reservations)),
                            "chosen.bootargs": self.bootargs or ABSENT,
                            **self.expect})


def number_matches(line, name, want):
    have = line.fields.get(name)
    if isinstance(want, str):
        return have == want
    return have is not None and int(have, 16) == want


def compare_line(what, line, want):
    if line is None:
        return [f"no {what} line"]
    return [f"{what}: {name}={line.fields.get(name)!r}, expected {value!r}"
            for name, value in want.items() if not number_matches(line, name, value)]


def expected_tables(s):
    seen, lines, others = set(), {}, []
    for t in s.tables:
        if t.name in TABLE_GUIDS and t.name not in seen:
            seen.add(t.name)
            lines[t.name] = t
        else:
            others.append(t.guid)
    return lines, others


def check_good_handoff(s, u):
    """The accounts of a sound hand-off against what the row wrote."""
    failures = []
    if u.errors():
        failures.append(f"accounts given up: {u.errors()}")
    initrd = s.initrd()
    failures += compare_line("initrd", u.initrd, {"size": len(initrd), "crc32": zlib.crc32(initrd)})
    if u.initrd is not None and u.initrd.address != INITRD:
        failures.append(f"initrd at {u.initrd.address:#x}, expected {INITRD:#x}")
    descriptors = s.descriptors()
    runtime = s.runtime_regions()
    failures += compare_line("memory map", u.memory_map and u.memory_map.line,
                             {"size": len(s.memory_map()), "desc-size": s.desc_size, "desc-ver": 1,
                              "count": len(descriptors), "runtime": len(runtime)})
    if u.memory_map is not None and u.memory_map.regions != runtime:
        failures.append(f"runtime regions {u.memory_map.regions}, expected {runtime}")
    if u.memory_map is not None:
        failures += uefi_report.check_virtual_map(u.memory_map, novamap=s.mapped == "novamap")
    st = u.system_table
    if st is None or st.config is None or st.runtime is None:
        return failures + ["no full system table line"]
    want = [(SYSTEM_TABLE, st.address, "system table"),
            (len(s.tables), st.table_count, "table count"),
            (s.virtual(CONFIG_TABLE), st.config.raw, "ConfigurationTable"),
            (CONFIG_TABLE, st.config.physical, "ConfigurationTable translated"),
            (s.virtual(RUNTIME_SERVICES), st.runtime.raw, "RuntimeServices"),
            (RUNTIME_SERVICES, st.runtime.physical, "RuntimeServices translated"),
            ("ok", st.runtime_signature, "runtime services signature")]
    failures += [f"{what}: {have!r}, expected {expected!r}"
                 for expected, have, what in want if have != expected]
    lines, others = expected_tables(s)
    for name, t in lines.items():
        failures += compare_line(f"table {name}", u.tables.get(name), t.expect)
        if name in u.tables and u.tables[name].address != t.address:
            failures.append(f"table {name} at {u.tables[name].address:#x}, expected {t.address:#x}")
    if set(u.tables) != set(lines):
        failures.append(f"tables {sorted(u.tables)}, expected {sorted(lines)}")
    if u.other_tables != others:
        failures.append(f"other tables {u.other_tables}, expected {others}")
    return failures


def check_broken_tables(s, u):
    lines, _ = expected_tables(s)
    failures = []
    for name, t in lines.items():
        failures += compare_line(f"table {name}", u.tables.get(name), t.expect)
    return failures


def check_placeholders(s, u):
    left = u.placeholders_left()
    return [] if left == list(uefi_report.MAP_PROPERTIES) else [f"placeholders seen: {left}"]


def bus_master_at(location, on, class_code=None):
    def check(s, u):
        f = u.pci.get(location)
        if f is None or (class_code is not None and f.class_code != class_code):
            return [f"no PCI function {location} of class {class_code:#06x}: {u.pci}"]
        if f.bus_master != on:
            return [f"{location} bus mastering {'off' if on else 'on'}, expected {'on' if on else 'off'}"]
        return []
    return check


@dataclasses.dataclass
class Row:
    case: Case
    scenario: Scenario | None = None
    checks: tuple = ()  # functions (scenario, UefiReport) -> failures

    @property
    def name(self):
        return self.case.name


def synthetic(scenario, *checks, **expect):
    scenario.expect.update(expect)
    return Row(scenario.case(), scenario, checks)


def stale_placeholders():
    s = Scenario("stale-placeholders", placeholders=True, signature=b"IBI SYSX",
                 initrd_end=INITRD - 1,
                 reservations=((0x41000000, 0x1000), (0x42000000, 0x2000), (0x43000000, 0x10)))
    return synthetic(s, check_placeholders, **{
        "uefi.mmap": "error=placeholder", "uefi.rt.00": ABSENT,
        "initrd": f"{INITRD:#010x} end={INITRD - 1:#010x} error=order",
        "uefi.systab": f"{SYSTEM_TABLE:#010x} error=signature",
        "uefi.table.reserved-ranges": ABSENT})


def systab_line(s, count, translated, runtime_state, error):
    config = CONFIG_TABLE if translated else s.virtual(CONFIG_TABLE)
    runtime = RUNTIME_SERVICES if translated else s.virtual(RUNTIME_SERVICES)
    return (f"{SYSTEM_TABLE:#010x} revision=0x00020046 tables={count:#010x} "
            f"config={s.virtual(CONFIG_TABLE):#010x}->{config:#010x} "
            f"runtime={s.virtual(RUNTIME_SERVICES):#010x}->{runtime:#010x} "
            f"runtime-sig={runtime_state} error={error}")


def unmapped_pointers():
    """A map the kernel cannot walk: the converted pointers stay virtual, and
    nothing lies there."""
    s = Scenario("unmapped-pointers", desc_size=0x20, bootargs="")
    return synthetic(s, **{
        "uefi.mmap": f"{MEMORY_MAP:#010x} size={len(s.memory_map()):#010x} desc-size=0x00000020 "
                     "desc-ver=0x00000001 error=desc-size",
        "uefi.systab": systab_line(s, len(s.tables), False, "unreadable", "config-range"),
        "uefi.table.cpu-state": ABSENT})


def table_count_and_high_initrd():
    s = Scenario("table-count-and-high-initrd", table_count=0x101, initrd_end=0x100001000)
    return synthetic(s, **{
        "uefi.systab": systab_line(s, 0x101, True, "ok", "count"),
        "initrd": f"{INITRD:#010x} size={0x100001000 - INITRD:#010x} error=above-4g"})


def long_report():
    """A report several times the kernel's 4 KiB buffer: many runtime MMIO
    regions and unknown tables, every line intact across the flushes."""
    unknown = [Table(f"4b4f5652-0000-4000-8000-{i:012x}", 0xA00, b"", {}) for i in range(100)]
    mmio = tuple((11, 0x0A000000 + i * 0x10000, 1) for i in range(40))
    s = Scenario("long-report", tables=good_tables() + unknown,
                 runtime_layout=tuple(RUNTIME_REGIONS) + mmio)
    return synthetic(s, check_good_handoff)


def broken_tables_row():
    """Tables with impossible sizes or places, after a failed virtual map."""
    s = Scenario("broken-tables", tables=broken_tables(), mapped="failed")
    return synthetic(s, check_broken_tables, **{
        "uefi.rt.01": f"type=0x00000006 phys={RUNTIME_DATA:#010x} pages=0x00000002 virt=0x00000000"})


ROWS = [
    # QEMU's loader put the kernel at 0x40010000, inside the third plain
    # descriptor; nothing in the map holds the tree.
    synthetic(Scenario("mapped-upwards"), check_good_handoff,
              bus_master_at("00:01.0", False, 0x0604),
              **{"uefi.mmap.kernel": "type=0x00000001 phys=0x40010000 pages=0x00000200",
                 "uefi.mmap.dtb": "none"}),
    synthetic(Scenario("novamap", mapped="novamap", cells64=False, tables=good_tables(tpm_format=1)),
              check_good_handoff),
    stale_placeholders(),
    unmapped_pointers(),
    table_count_and_high_initrd(),
    broken_tables_row(),
    long_report(),
    # U-Boot enumerates PCI before it starts the boot image, and sets bus
    # mastering on the bridge and the device behind it.
    Row(Case("uboot-pci-bus-master", "virt", "cortex-a15", firmware="uboot", image="image",
             extra=PCI_DEVICES,
             expect={"check": "ok", "uefi.systab": ABSENT, "initrd": ABSENT,
                     "pci.01:00.0": re.compile(r"1af4:1044 class=00ff command=[0-9a-f]{4} bus-master=on"),
                     "pci.00:01.0": "1b36:000c class=0604 command=0007 bus-master=on buses=01-01",
                     # memory and I/O decoding off, bus mastering on
                     "pci.00:00.0": "1b36:0008 class=0600 command=0004 bus-master=on"},
             timeout=60.0),
        checks=(bus_master_at("00:01.0", True, 0x0604),)),
]


def run_row(row, files, tools):
    result = qemu_run.run(row.case, files)
    checks = qemu_run.check(row.case, result, {})
    if result.report is not None:
        report = uefi_report.parse(result.report)
        for check in row.checks:
            for failure in check(row.scenario, report):
                checks.true(failure, False)
    return checks, result


if __name__ == "__main__":
    sys.exit(qemu_run.main(ROWS, run_row, description=__doc__.splitlines()[0]))
