#!/usr/bin/env python3
"""qemu_run.check on reports that hold every expected key: a whole one
passes; one cut short before its end line, or one from a kernel that started
again, fails and says why."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_run  # noqa: E402

BEGIN, END = qemu_run.REPORT_BEGIN, qemu_run.REPORT_END
LINES = ["check=ok", "r0=0x00000000", "mode=svc", "r1=0xffffffff"]
CASE = qemu_run.Case("report", "virt",
                     expect={"check": "ok", "r0": "0x00000000", "mode": "svc"})


def result_of(*lines):
    semihosting = "\n".join(lines) + "\n"
    return qemu_run.Result([], 0, False, False, "", semihosting, qemu_run.parse_report(semihosting))


class WholeReport(unittest.TestCase):
    def test_faults(self):
        cases = [
            ("whole", (BEGIN, *LINES, END), None),
            ("no end line", (BEGIN, *LINES), "cut short"),
            ("cut after its expected keys", (BEGIN, *LINES[:3]), "cut short"),
            ("begun twice", (BEGIN, *LINES, BEGIN, *LINES, END), "check r0 mode r1 more than once"),
            ("one key twice", (BEGIN, *LINES, "mode=svc", END), "mode more than once"),
        ]
        for name, lines, fault in cases:
            with self.subTest(name):
                failures = qemu_run.check(CASE, result_of(*lines), {}).failures
                if fault is None:
                    self.assertEqual(failures, [])
                else:
                    self.assertEqual(len(failures), 1, failures)
                    self.assertIn(fault, failures[0])

    def test_no_report_where_none_is_expected(self):
        case = qemu_run.Case("no report", "virt")
        self.assertEqual(qemu_run.check(case, result_of("halted"), {}).failures, [])


if __name__ == "__main__":
    unittest.main()
