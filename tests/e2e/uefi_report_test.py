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
chosen.bootargs=console=ttyAMA0 quiet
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
        self.assertEqual(self.r.bootargs, "console=ttyAMA0 quiet")
        self.assertEqual(self.r.initrd.number("crc32"), 0x89ABCDEF)

    def test_pci(self):
        bridge, device = self.r.pci["00:01.0"], self.r.pci["01:00.0"]
        self.assertEqual((bridge.class_code, bridge.bus_master, bridge.buses), (0x0604, True, (1, 1)))
        self.assertEqual((device.vendor, device.device, device.bus_master), (0x1AF4, 0x1044, False))


if __name__ == "__main__":
    unittest.main()
