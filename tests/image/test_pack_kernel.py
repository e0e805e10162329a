#!/usr/bin/env python3
"""The payload packer: the kernels it refuses (with a message that says why),
the limit of the kernel window at its exact edge, and what it writes for a
kernel it accepts.  liblzma (through Python's lzma) is the oracle for the
stream."""
import lzma
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import pack_kernel  # noqa: E402

LIMIT = 0x1FFB000  # 32 MiB from the window's base + 0x3000, the kernel at base + 0x8000


class KernelChecks(unittest.TestCase):
    def test_sizes_and_paths(self):
        with tempfile.TemporaryDirectory() as tmp:
            def sparse(name, size):
                path = os.path.join(tmp, name)
                with open(path, "wb") as f:
                    f.truncate(size)
                return path
            cases = [
                # (path, accepted, phrase of the refusal)
                (os.path.join(tmp, "missing"), False, "does not exist"),
                (tmp, False, "is not a regular file"),
                (sparse("empty", 0), False, "is empty"),
                (sparse("one", 1), True, None),
                (sparse("limit", LIMIT), True, None),
                (sparse("over", LIMIT + 1), False, "holds at most 33533952 bytes (0x1ffb000)"),
            ]
            for path, accepted, phrase in cases:
                with self.subTest(path=os.path.basename(path)):
                    if accepted:
                        self.assertEqual(pack_kernel.check_kernel(path), os.path.getsize(path))
                    else:
                        with self.assertRaises(pack_kernel.PackError) as e:
                            pack_kernel.check_kernel(path)
                        self.assertIn(phrase, str(e.exception))

    def test_command_line_stops_with_message(self):
        with tempfile.TemporaryDirectory() as tmp:
            empty = os.path.join(tmp, "empty")
            open(empty, "wb").close()
            run = subprocess.run([sys.executable, os.path.join(TOOLS, "pack_kernel.py"),
                                  "--kernel", empty, "--payload", os.path.join(tmp, "p"),
                                  "--word3", os.path.join(tmp, "w")],
                                 capture_output=True, text=True)
            self.assertNotEqual(run.returncode, 0)
            self.assertIn("is empty", run.stderr)
            self.assertFalse(os.path.exists(os.path.join(tmp, "p")))


class Packing(unittest.TestCase):
    def test_payload_trailer_and_word3(self):
        # ARM-like words and text, 3 bytes past a multiple of 4.
        kernel = b"".join(struct.pack("<I", 0xEB000000 | (i * 7919 & 0xFFFFFF)) for i in range(3000))
        kernel += b"kovra" * 200 + b"end"
        payload, word3 = pack_kernel.pack(kernel)
        stream, trailer = payload[:-4], payload[-4:]
        self.assertEqual(struct.unpack("<I", trailer)[0], len(kernel))
        self.assertEqual(struct.unpack("<I", word3)[0], zlib.crc32(kernel))
        self.assertEqual(len(stream) % 4, 0)
        self.assertEqual(stream[6:8], b"\x00\x01", "check type CRC-32")
        block_flags = stream[13]
        self.assertEqual(block_flags & 3, 1, "two filters")
        self.assertEqual(stream[14:16], b"\x07\x00", "the ARM branch converter, no properties")
        self.assertEqual(stream[16:18], b"\x21\x01", "then LZMA2 with its dictionary byte")
        decoder = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
        self.assertEqual(decoder.decompress(stream), kernel)
        self.assertTrue(decoder.eof)
        self.assertEqual(decoder.unused_data, b"")

    def test_dictionary_covers_the_kernel(self):
        for size, dictionary in ((1, 4096), (4096, 4096), (5000, 5000), (LIMIT, LIMIT)):
            with self.subTest(size=size):
                self.assertIn(f"dict={dictionary},lc=2,lp=2,pb=2", " ".join(pack_kernel.xz_arguments(size)))


if __name__ == "__main__":
    unittest.main()
