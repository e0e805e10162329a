#!/usr/bin/env python3
"""Pack a kernel file into the boot image's payload.

Writes two files for boot/image/payload.S:
  PAYLOAD   one .xz stream (CRC-32 check, the ARM branch converter, LZMA2)
            followed by the payload size trailer: the kernel's size as a
            32-bit little-endian word;
  WORD3     the size table's build value: the CRC-32 of the kernel file, as a
            32-bit little-endian word, so that a loader or a test can check the
            kernel after unpacking without reading the .xz stream.

The LZMA2 settings were chosen by measurement on ARM code (tools/
measure_packing.py): lc=2, lp=2, pb=2 suit 4-byte instructions, and a
dictionary as large as the kernel lets matches reach back over all of it.  The
decoder unpacks in one call with the output as its window, so neither costs
memory at boot.

    pack_kernel.py --kernel FILE --payload OUT --word3 OUT [--xz PATH]
"""
import argparse
import os
import struct
import subprocess
import sys
import zlib

# The UEFI road keeps 32 MiB from the kernel window's base + 0x3000 and runs
# the kernel at base + 0x8000: the kernel must fit the 0x1ffb000 bytes between.
KERNEL_SIZE_LIMIT = 0x1FFB000
# The smallest dictionary the .xz format's LZMA2 encoder accepts.
DICTIONARY_MINIMUM = 4096


class PackError(Exception):
    pass


def check_kernel(path):
    """Return the kernel's size, or raise PackError saying what is wrong with it."""
    if not os.path.exists(path):
        raise PackError(f"kernel file '{path}' does not exist")
    if not os.path.isfile(path):
        raise PackError(f"kernel '{path}' is not a regular file")
    size = os.path.getsize(path)
    if size == 0:
        raise PackError(f"kernel file '{path}' is empty")
    if size > KERNEL_SIZE_LIMIT:
        raise PackError(
            f"kernel file '{path}' is {size} bytes ({size:#x}); the kernel window "
            f"holds at most {KERNEL_SIZE_LIMIT} bytes ({KERNEL_SIZE_LIMIT:#x})")
    return size


def xz_arguments(kernel_size):
    dictionary = max(kernel_size, DICTIONARY_MINIMUM)
    return ["--format=xz", "--check=crc32", "--threads=1", "--arm",
            f"--lzma2=preset=9,dict={dictionary},lc=2,lp=2,pb=2",
            "--stdout", "--compress"]


def pack(kernel, xz="xz"):
    """Return (payload with trailer, size-table word 3) for the kernel's bytes."""
    # Single-threaded xz writes one block without sizes in its header, and the
    # stream is a multiple of 4 bytes long by the format's padding rules.
    result = subprocess.run([xz] + xz_arguments(len(kernel)), input=kernel,
                            capture_output=True, check=False)
    if result.returncode != 0:
        raise PackError(f"xz failed: {result.stderr.decode(errors='replace').strip()}")
    trailer = struct.pack("<I", len(kernel))
    word3 = struct.pack("<I", zlib.crc32(kernel) & 0xFFFFFFFF)
    return result.stdout + trailer, word3


def write_if_changed(path, data):
    """Leave an unchanged file alone, so that the image is not relinked for nothing."""
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    with open(path, "wb") as f:
        f.write(data)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--payload", required=True)
    ap.add_argument("--word3", required=True)
    ap.add_argument("--xz", default="xz")
    args = ap.parse_args()
    try:
        check_kernel(args.kernel)
        with open(args.kernel, "rb") as f:
            kernel = f.read()
        # The file may have changed since the check; the limit holds for what is packed.
        if not 0 < len(kernel) <= KERNEL_SIZE_LIMIT:
            raise PackError(f"kernel file '{args.kernel}' changed while it was read")
        payload, word3 = pack(kernel, args.xz)
    except PackError as e:
        sys.exit(f"pack_kernel: error: {e}")
    write_if_changed(args.payload, payload)
    write_if_changed(args.word3, word3)


if __name__ == "__main__":
    main()
