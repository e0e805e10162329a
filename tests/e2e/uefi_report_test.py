#!/usr/bin/env python3
"""uefi_report: the virtual-address rule on four regions that take every
road of it and on its edges, and the reading of the kernel's lines."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_run  # noqa: E402
import uefi_report  # noqa: E402
from uefi_report import RuntimeRegion  # noqa: E402


def regions(*rows):
    return [RuntimeRegion(5, physical, pages, virtual) for physical, pages, virtual in rows]


class VirtualAddresses(unittest.TestCase):
    def test_four_regions(self):
        rows = [(0x8F000000, 0x300), (0x8FF01000, 2), (0x90000000, 0x10), (0x90200000, 0x200)]
        starts, end = uefi_report.runtime_virtual_addresses(
            [RuntimeRegion(6, p, n, 0) for p, n in rows])
        self.assertEqual(starts, [0x20000000, 0x20301000, 0x20310000, 0x20400000])
        self.assertEqual(end, 0x20600000)

    def test_alignment_cases(self):
        # (physical, pages) -> virtual start from a base of 0x20000000 + 0x1234
        cases = [
            ((0x90200000, 0x10), 0x20010000),    # on 2 MiB but smaller: 64 KiB only
            ((0x90200000, 0x200), 0x20200000),   # on 2 MiB and 2 MiB long
            ((0x901ff000, 0x201), 0x2001f000),   # 2 MiB long but off the boundary
            ((0x90000000, 0x1ff), 0x20010000),   # one page short of 2 MiB
            ((0x8ff01000, 1), 0x20011000),       # the offset in 64 KiB is kept
        ]
        for (physical, pages), want in cases:
            with self.subTest(physical=hex(physical), pages=pages):
                starts, _ = uefi_report.runtime_virtual_addresses(
                    [RuntimeRegion(5, physical, pages, 0)], base=0x20001234)
                self.assertEqual(starts, [want])

    def test_no_regions(self):
        self.assertEqual(uefi_report.runtime_virtual_addresses([]), ([], 0x20000000))

    def test_check_virtual_map(self):
        good = regions((0x8F000000, 0x300, 0x20000000), (0x8FF01000, 2, 0x20301000))
        self.assertEqual(uefi_report.check_virtual_map(good), [])
        wrong = regions((0x8F000000, 0x300, 0x20000000), (0x8FF01000, 2, 0x20300000))
        failures = uefi_report.check_virtual_map(wrong)
        self.assertEqual(len(failures), 1)
        self.assertIn("0x20301000", failures[0])
        one_to_one = regions((0x8F000000, 0x300, 0x8F000000), (0x8FF01000, 2, 0x8FF01000))
        self.assertEqual(uefi_report.check_virtual_map(one_to_one, novamap=True), [])
        self.assertEqual(uefi_report.check_virtual_map(one_to_one, flat=True), [])
        self.assertEqual(len(uefi_report.check_virtual_map(one_to_one)), 2)
        self.assertEqual(len(uefi_report.check_virtual_map(good, novamap=True)), 2)


REPORT = """kovra-test-kernel report begin
check=ok
dtb=0x48000000+0x00100000
dtb-reservations=0x00000000
chosen.bootargs=console=uart0 quiet
chosen.kovra,uefi-mmap-start=0x00000000 0x5e000000
chosen.kovra,uefi-mmap-size=0xffffffff
initrd=0x50000000 size=0x00012345 crc32=0x89abcdef
uefi.mmap=0x5e000000 size=0x00000180 desc-size=0x00000030 desc-ver=0x00000001 count=0x00000008 runtime=0x00000002
uefi.rt.00=type=0x00000005 phys=0x8f000000 pages=0x00000300 virt=0x20000000
uefi.rt.01=type=0x00000006 phys=0x8ff01000 pages=0x00000002 virt=0x20301000
uefi.systab=0x8ff01018 revision=0x00020046 tables=0x00000003 config=0x20301400->0x8ff01400 runtime=0x20301200->0x8ff01200 runtime-sig=ok
uefi.table.cpu-state=0x5f000100 entry-cpsr=0x600001d3 entry-sctlr=0x00c5187d exit-cpsr=0x600001d3 exit-sctlr=0x00c5187c
uefi.table.seed=0x5f000300 size=0x7fffffff error=size
uefi.table.other=8868e871-e4f1-11d3-bc22-0080c73c8881,ef79e4aa-3c3d-4989-b902-07a943e550d2
pci.ecam=0x3f000000 size=0x01000000 buses=00-0f
pci.00:01.0=1b36:000c class=0604 command=0007 bus-master=on buses=01-01
pci.01:00.0=1af4:1044 class=00ff command=0002 bus-master=off
kovra-test-kernel report end
"""


class Parse(unittest.TestCase):
    def setUp(self):
        self.r = uefi_report.parse(qemu_run.parse_report(REPORT))

    def test_memory_map_and_system_table(self):
        m = self.r.memory_map
        self.assertEqual((m.address, m.number("desc-size"), m.number("runtime")), (0x5E000000, 0x30, 2))
        self.assertEqual(m.regions[1], RuntimeRegion(6, 0x8FF01000, 2, 0x20301000))
        self.assertEqual(uefi_report.check_virtual_map(m), [])
        s = self.r.system_table
        self.assertEqual((s.address, s.table_count, s.runtime_signature), (0x8FF01018, 3, "ok"))
        self.assertEqual((s.config.raw, s.config.physical), (0x20301400, 0x8FF01400))

    def test_tables_errors_and_placeholders(self):
        self.assertEqual(self.r.tables["cpu-state"].number("exit-sctlr"), 0x00C5187C)
        self.assertEqual(self.r.other_tables[1], uefi_report.TABLE_GUIDS["cpu-state"])
        self.assertEqual(self.r.errors(), {"uefi.table.seed": "size"})
        self.assertEqual(self.r.placeholders_left(), ["kovra,uefi-mmap-size"])
        self.assertEqual(self.r.reservation_count, 0)
        self.assertEqual(self.r.bootargs, "console=uart0 quiet")
        self.assertEqual(self.r.initrd.number("crc32"), 0x89ABCDEF)

    def test_pci(self):
        bridge, device = self.r.pci["00:01.0"], self.r.pci["01:00.0"]
        self.assertEqual((bridge.class_code, bridge.bus_master, bridge.buses), (0x0604, True, (1, 1)))
        self.assertEqual((device.vendor, device.device, device.bus_master), (0x1AF4, 0x1044, False))


# A hand-off as a UEFI firmware leaves it: the kernel at 0x40208000 in the
# window from 0x40203000, the tree in its 2 MiB, two runtime regions mapped
# upwards and the system table's pointers virtual.
HANDOFF = """kovra-test-kernel report begin
addr=0x40208000
r0=0x00000000
r1=0xffffffff
r2=0x7c000000
mode=svc
size=0x00105430
check=ok
dtb=0x7c000000+0x00001000
dtb-reservations=0x00000000
chosen.bootargs=console=uart0
chosen.kovra,initrd-start=0x00000000 0x50000000
chosen.kovra,initrd-end=0x00000000 0x50000004
chosen.kovra,uefi-system-table=0x00000000 0x7ff01018
chosen.kovra,uefi-mmap-start=0x00000000 0x7d000000
chosen.kovra,uefi-mmap-size=0x00000300
chosen.kovra,uefi-mmap-desc-size=0x00000030
chosen.kovra,uefi-mmap-desc-ver=0x00000001
initrd=0x50000000 size=0x00000004 crc32=0x4986ed63
uefi.mmap=0x7d000000 size=0x00000300 desc-size=0x00000030 desc-ver=0x00000001 count=0x00000010 runtime=0x00000002
uefi.rt.00=type=0x00000005 phys=0x7f000000 pages=0x00000300 virt=0x20000000
uefi.rt.01=type=0x00000006 phys=0x7ff01000 pages=0x00000002 virt=0x20301000
uefi.mmap.kernel=type=0x00000002 phys=0x40203000 pages=0x00002000
uefi.mmap.dtb=type=0x00000002 phys=0x7c000000 pages=0x00000200
uefi.systab=0x7ff01018 revision=0x00020046 tables=0x00000003 config=0x20301400->0x7ff01400 runtime=0x20301200->0x7ff01200 runtime-sig=ok
uefi.table.reserved-ranges=0x7e000000 size=0x00000000 count=0x00000000 next=0x00000000
uefi.table.cpu-state=0x7e000100 entry-cpsr=0x600001d3 entry-sctlr=0x00c5187d exit-cpsr=0x600001d3 exit-sctlr=0x00c5187c
kovra-test-kernel report end
"""
INITRD = b"kovr"


class Handoff(unittest.TestCase):
    def report(self, **changes):
        report = qemu_run.parse_report(HANDOFF)
        for key, value in changes.items():
            key = key.replace("__", ".").replace("_", "-")
            if value is None:
                report.pop(key)
            else:
                report[key] = value
        return report

    def test_a_good_handoff(self):
        self.assertEqual(uefi_report.check_handoff(self.report(), "svc", "console=uart0", INITRD), [])

    def test_each_fault_is_named(self):
        systab = "uefi.systab"
        cases = [
            ({"r1": "0x00000000"}, {}, "r1"),
            ({"addr": "0x40209000"}, {}, "2 MiB-aligned"),
            ({"uefi__mmap__kernel": "type=0x00000007 phys=0x40203000 pages=0x00002000"}, {},
             "kernel window"),
            ({"uefi__mmap__kernel": "type=0x00000002 phys=0x40204000 pages=0x00002000"}, {},
             "kernel window"),
            ({"size": "0x01ffc000"}, {}, "window's end"),
            ({"uefi__mmap__dtb": None}, {}, "tree's 2 MiB"),
            ({"dtb_reservations": "0x00000001"}, {}, "memory reservations"),
            ({"chosen__bootargs": None}, {}, "bootargs"),
            ({}, {"command_line": ""}, "bootargs"),
            ({"initrd": "0x50000000 size=0x00000004 crc32=0x00000000"}, {}, "CRC-32"),
            ({}, {"initrd": None}, "initial RAM disk"),
            ({"initrd": "0x5ffffffe size=0x00000004 crc32=0x4986ed63"}, {}, "passes its limit"),
            ({"chosen__kovra,uefi_mmap_size": "0xffffffff"}, {}, "placeholders"),
            ({"uefi__rt__01": "type=0x00000006 phys=0x7ff01000 pages=0x00000002 virt=0x20300000"}, {},
             "runtime region 1"),
            ({systab: HANDOFF_SYSTAB.replace("config=0x20301400", "config=0x7ff01400")}, {},
             "ConfigurationTable as the firmware holds it"),
            ({systab: HANDOFF_SYSTAB.replace("runtime-sig=ok", "runtime-sig=bad")}, {}, "signature"),
            ({"chosen__kovra,uefi_system_table": "0x00000000 0x7ff01000"}, {}, "system table"),
            ({"uefi__table__cpu_state": "0x7e000100 entry-cpsr=0x600001da entry-sctlr=0x00c5187d "
              "exit-cpsr=0x600001d3 exit-sctlr=0x00c5187c"}, {}, "mode at entry"),
            ({"uefi__table__reserved_ranges": "0x7e000000 size=0x00000000 count=0x00000001 "
              "next=0x00000000"}, {}, "reserved-ranges record"),
            ({"uefi__table__reserved_ranges": None}, {}, "no reserved-ranges table"),
            ({}, {"novamap": True}, "runtime region 0"),
            ({"uefi__table__rt_properties": "0x7e000200 version=0x1 length=0x8 supported=0x7f"}, {},
             "(novamap)"),
            ({"uefi__mmap": "error=placeholder"}, {}, "gave up its account uefi.mmap"),
        ]
        arguments = {"mode": "svc", "command_line": "console=uart0", "initrd": INITRD}
        for changes, other, fragment in cases:
            with self.subTest(changes=changes, other=other):
                failures = uefi_report.check_handoff(self.report(**changes), **{**arguments, **other})
                self.assertTrue(any(fragment in f for f in failures), failures)

    def test_one_to_one_maps(self):
        flat = {"uefi__rt__00": "type=0x00000005 phys=0x7f000000 pages=0x00000300 virt=0x7f000000",
                "uefi__rt__01": "type=0x00000006 phys=0x7ff01000 pages=0x00000002 virt=0x7ff01000",
                "uefi__systab": HANDOFF_SYSTAB.replace("0x20301", "0x7ff01")}
        arguments = ("svc", "console=uart0", INITRD)
        self.assertEqual(uefi_report.check_handoff(self.report(**flat), *arguments, novamap=True), [])
        unsupported = {**flat, "uefi__table__rt_properties": "0x7e000200 version=0x1 length=0x8 "
                       "supported=0x7f"}
        self.assertEqual(uefi_report.check_handoff(self.report(**unsupported), *arguments), [])
        self.assertNotEqual(uefi_report.check_handoff(self.report(**flat), *arguments), [])


HANDOFF_SYSTAB = qemu_run.parse_report(HANDOFF)["uefi.systab"]


if __name__ == "__main__":
    unittest.main()
