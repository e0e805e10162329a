#!/usr/bin/env python3
"""The image checker must notice a layout fault: each row spoils one thing in
a copy of a good image, and the checker has to name it.

    test_check_image.py --image IMG --elf ELF --kernel KERNEL
"""
import argparse
import os
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_image  # noqa: E402


def put_word(offset_of, value_of):
    def mutate(data, img):
        struct.pack_into("<I", data, offset_of(img), value_of(img))
    return mutate


def flip(offset_of):
    def mutate(data, img):
        data[offset_of(img)] ^= 0x01
    return mutate


def stack_top_extent(img):
    """SizeOfImage as it would be without the heap in .data's extent."""
    extent = check_image.align_up(img.stack_top, 0x200) - img.data_start
    return check_image.align_up(img.data_start + extent, 0x1000)


# (what is spoilt, mutation, a phrase the checker's report must contain)
MUTATIONS = [
    ("magic", put_word(lambda i: 0x24, lambda i: 0x016F2819), "header word 0x24"),
    ("end address", put_word(lambda i: 0x2C, lambda i: i.file_end - 4), "header word 0x2c"),
    ("entry branch", put_word(lambda i: 0x20, lambda i: 0xEA0003F5), "header word 0x20"),
    ("PE machine", put_word(lambda i: 0x44, lambda i: 0x0201C4), "PE Machine"),
    ("SizeOfImage without the heap", put_word(lambda i: 0x90, stack_top_extent), "PE SizeOfImage"),
    (".data VirtualSize", put_word(lambda i: 0x118, lambda i: 0x1800), "section .data VirtualSize"),
    ("padding", put_word(lambda i: 0x138, lambda i: 0), "padding words"),
    ("header area", flip(lambda i: 0x800), "header area"),
    ("size table word 3", flip(lambda i: i.size_table + 12), "size table"),
    ("trailer", flip(lambda i: i.trailer), "payload size trailer"),
    ("payload byte", flip(lambda i: i.trailer - 40), "payload"),
    ("address table word", put_word(lambda i: i.data_start + 8, lambda i: 0x1234), "address table"),
    ("byte after the address table", flip(lambda i: i.data_start + 0x100), ".data holds non-zero"),
    ("zero bytes before .data", flip(lambda i: i.data_start - 1), "zero bytes must follow the trailer"),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--kernel", required=True)
    args = ap.parse_args()
    with open(args.image, "rb") as f:
        good = f.read()
    c, img = check_image.check_image(args.image, args.elf, args.kernel)
    if c.failures:
        print("FAIL the unchanged image does not pass:", *c.failures, sep="\n  ")
        return 1
    missed = 0
    with tempfile.TemporaryDirectory() as tmp:
        for what, mutate, phrase in MUTATIONS:
            data = bytearray(good)
            mutate(data, img)
            path = os.path.join(tmp, "spoilt.img")
            with open(path, "wb") as f:
                f.write(data)
            c, _ = check_image.check_image(path, args.elf, args.kernel)
            if any(phrase in failure for failure in c.failures):
                print(f"ok: {what}: {next(f for f in c.failures if phrase in f)}")
            else:
                print(f"FAIL {what}: the checker did not report '{phrase}' ({c.failures})")
                missed += 1
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
