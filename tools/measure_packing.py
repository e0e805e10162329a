#!/usr/bin/env python3
"""Measure xz settings for the payload on ARM code: the measurement behind the
packer's choice (tools/pack_kernel.py).  A command, not a test.

The corpus is ARM code and its constants as a kernel holds them, from what
this machine has: U-Boot for QEMU's virt board and the code and read-only
data of the armel C and C++ libraries.  Each row packs it as the packer would
(one block, CRC-32 check) and prints the size against xz's default -6.

    tools/measure_packing.py [--keep DIR]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

SOURCES = [
    ("/usr/lib/u-boot/qemu_arm/u-boot.bin", None),
    ("/usr/arm-linux-gnueabi/lib/libc.so.6", "arm-linux-gnueabi-objcopy"),
    ("/usr/arm-linux-gnueabi/lib/libstdc++.so.6", "arm-linux-gnueabi-objcopy"),
    ("/usr/arm-linux-gnueabi/lib/libm.so.6", "arm-linux-gnueabi-objcopy"),
]

ROWS = [
    "-6",
    "--lzma2=preset=9,dict={dict}",
    "--arm --lzma2=preset=6",
    "--arm --lzma2=preset=9,dict={dict}",
    "--arm --lzma2=preset=9e,dict={dict}",
    "--arm --lzma2=preset=9,dict=1MiB,lc=2,lp=2,pb=2",
    "--arm --lzma2=preset=9,dict={dict},lc=3,lp=0,pb=2",
    "--arm --lzma2=preset=9,dict={dict},lc=0,lp=2,pb=2",
    "--arm --lzma2=preset=9,dict={dict},lc=2,lp=2,pb=2",
    "--arm --lzma2=preset=9,dict={dict},lc=3,lp=1,pb=2",
    "--arm --lzma2=preset=9,dict={dict},lc=4,lp=0,pb=2",
    "--arm --lzma2=preset=9,dict={dict},lc=2,lp=2,pb=0",
    "--arm --lzma2=preset=9,dict={dict},lc=2,lp=2,pb=2,nice=273",
    "--arm --lzma2=preset=9,dict={dict},lc=2,lp=2,pb=2,mf=bt3",
]


def corpus(tmp):
    parts = []
    for path, objcopy in SOURCES:
        if not os.path.exists(path):
            print(f"(skipping {path}: not on this machine)")
            continue
        if objcopy is None:
            with open(path, "rb") as f:
                parts.append(f.read())
            continue
        out = os.path.join(tmp, os.path.basename(path) + ".bin")
        subprocess.run([objcopy, "-O", "binary", "-j", ".text", "-j", ".rodata", path, out],
                       check=True)
        with open(out, "rb") as f:
            parts.append(f.read())
    return b"".join(parts)


def pack(data, arguments):
    start = time.monotonic()
    out = subprocess.run(["xz", "--format=xz", "--check=crc32", "--threads=1", "--stdout"]
                         + arguments.split(), input=data, capture_output=True, check=True).stdout
    packed = time.monotonic() - start
    start = time.monotonic()
    subprocess.run(["xz", "--decompress", "--stdout"], input=out, capture_output=True, check=True)
    return len(out), packed, time.monotonic() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--keep", help="write the corpus here too")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        data = corpus(tmp)
    if not data:
        sys.exit("no ARM code found on this machine")
    if args.keep:
        with open(os.path.join(args.keep, "arm-corpus.bin"), "wb") as f:
            f.write(data)
    dictionary = max(len(data), 4096)
    print(f"corpus: {len(data)} bytes of ARM code and read-only data; dict = the corpus size")
    baseline = None
    for row in ROWS:
        arguments = row.format(dict=dictionary)
        size, packed, unpacked = pack(data, arguments)
        baseline = baseline or size
        print(f"{arguments:62} {size:9d}  {size / len(data):6.1%}  {size / baseline - 1:+6.1%} vs -6"
              f"  pack {packed:5.1f} s  unpack {unpacked:5.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
