#!/usr/bin/env python3
"""boot.py: the console as make boot prints it, plain text from where each
road hands over to the kernel."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot  # noqa: E402
from qemu_run import Case  # noqa: E402


class CleanConsole(unittest.TestCase):
    def test_controls(self):
        cases = [
            # The firmware clears the screen and sets a mode before the stub's first line.
            ("UEFI firmware\r\n\x1b[2J\x1b[01;01H\x1b[=3h\x1b[2J\x1b[01;01HEFI stub: Entering\r\n",
             "UEFI firmware\nEFI stub: Entering\n"),
            ("\x1b[1;31mred\x1b[0m plain", "red plain"),
            ("\x1b]0;title\x07text \x1b]2;other\x1b\\more", "text more"),
            ("\x1bcreset \x1b(Bcharset \x1b7saved", "reset charset saved"),
            ("\x9b2Ja\x85b\x9d0;t\x9cc", "abc"),
            ("bell\x07 back\x08\x08 nul\x00 del\x7f tab\tkept", "bell back nul del tab\tkept"),
            ("cut short\x1b", "cut short"),
            ("cr lf\r\nlone cr\rlf cr\n\rtwo cr\r\r\nend", "cr lf\nlone cr\nlf cr\ntwo cr\nend"),
            ("\u00e9t\u00e9 \ufffd", "\u00e9t\u00e9 \ufffd"),
            # QEMU's own note on the stop at the end of the time, after a line not ended.
            ("Hit any key:  1 qemu-system-arm: terminating on signal 15 from pid 4513 "
             "(/usr/bin/python3)\n", "Hit any key:  1 "),
            ("qemu-system-arm: warning: kept\n", "qemu-system-arm: warning: kept\n"),
        ]
        for raw, want in cases:
            with self.subTest(raw=raw):
                self.assertEqual(boot.clean_console(raw), want)


class Roads(unittest.TestCase):
    UBOOT = "U-Boot 2023.01\nKernel image @ 0x40400000\n\nStarting kernel ...\n\nhello\n"
    EDK2 = ("UEFI firmware (version 1)\nEFI stub: Booting Kovra Kernel...\n"
            "EFI stub: Exiting boot services...\nhello\n")

    def test_kernel_console(self):
        cases = [
            (None, "hello\n", "hello\n"),
            ("uboot", self.UBOOT, "\nhello\n"),
            ("uboot", "U-Boot 2023.01\nKernel image @ 0x40400000\nbad\n", None),
            ("edk2", self.EDK2, "hello\n"),
            ("edk2", "UEFI firmware (version 1)\n", None),
        ]
        for firmware, console, want in cases:
            with self.subTest(firmware=firmware, console=console):
                case = Case("road", "virt", firmware=firmware)
                self.assertEqual(boot.kernel_console(case, console), want)

    def test_first_boot(self):
        cases = [
            (None, "hello\nhello\n", ("hello\nhello\n", None)),
            ("uboot", self.UBOOT, (self.UBOOT, None)),
            ("uboot", self.UBOOT + "abort\n" + self.UBOOT, (self.UBOOT + "abort\n", "U-Boot")),
            ("edk2", self.EDK2, (self.EDK2, None)),
            ("edk2", self.EDK2 + self.EDK2, (self.EDK2, "the UEFI firmware")),
        ]
        for firmware, console, want in cases:
            with self.subTest(firmware=firmware, console=console):
                case = Case("road", "virt", firmware=firmware)
                self.assertEqual(boot.first_boot(case, console), want)

if __name__ == "__main__":
    unittest.main()
