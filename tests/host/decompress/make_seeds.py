#!/usr/bin/env python3
"""Write the fuzz target's seed corpus: small streams, each behind the 2-byte
output bound that the target reads first.  Run from anywhere:

    python3 tests/host/decompress/make_seeds.py tests/host/decompress/seeds
"""
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "unit", "decompress"))
import xzbuild as xb  # noqa: E402


def xz(data, *options):
    return subprocess.run(["xz", "-c", "-q", *options], input=data, check=True,
                          capture_output=True).stdout


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    text = b"the kernel image is decompressed in one pass into its run address. " * 6
    code = b"".join(struct.pack("<I", 0xEB000000 | (i * 37 % 4096)) + b"\x04\xe0\x2d\xe5" for i in range(48))
    raw = xz(text, "--format=raw", "--lzma2=preset=6,dict=4KiB")
    seeds = {
        "crc32": (len(text), xz(text, "--check=crc32", "-6")),
        "none": (len(text), xz(text, "--check=none", "-6")),
        "arm": (len(code), xz(code, "--check=crc32", "--arm", "-6")),
        "sized_blocks": (len(text), xz(text, "--check=crc32", "-T2", "--block-size=150")),
        "empty": (0, xz(b"", "--check=crc32")),
        "stored_and_built": (len(text) * 2, xb.stream([xb.Block(text), xb.Block(text, raw, property_byte=3,
                                                                               compressed=len(raw),
                                                                               uncompressed=len(text))])),
    }
    for name, (bound, stream) in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(struct.pack("<H", bound) + stream)


if __name__ == "__main__":
    main()
