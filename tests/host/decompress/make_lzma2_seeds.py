#!/usr/bin/env python3
"""Write the seed corpus of lzma2_fuzz into lzma2_seeds/ (committed).

usage: python3 make_lzma2_seeds.py

Each seed is the fuzz input format: the window's property byte, the output
capacity / 4 (little-endian u16), then raw LZMA2 from
`xz --format=raw --lzma2=OPTIONS` or hand-made chunks.
"""
import os
import random
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def xz_raw(options, plain):
    return subprocess.run(["xz", "--format=raw", "--lzma2=" + options, "-c"], input=plain,
                          check=True, capture_output=True).stdout


def seed(property_byte, capacity, raw):
    units = (capacity + 3) // 4
    return bytes([property_byte, units & 0xFF, units >> 8]) + raw


def main():
    rng = random.Random(7)
    words = b"boot kernel chunk window match literal range state ".split()
    text = b" ".join(rng.choice(words) for _ in range(400))[:2500]
    noise = bytes(rng.getrandbits(8) for _ in range(1500))
    runs = b"".join(bytes([rng.getrandbits(8)]) * rng.randint(1, 300) for _ in range(40))
    mixed = text[:800] + noise + bytes(3000) + text[800:1600]
    seeds = {
        "text_preset": seed(0, len(text), xz_raw("dict=4KiB", text)),
        "mixed_lc0_lp4_pb4": seed(2, len(mixed), xz_raw("dict=8KiB,lc=0,lp=4,pb=4", mixed)),
        "runs_lc4": seed(1, len(runs), xz_raw("dict=6KiB,lc=4,lp=0,pb=0", runs)),
        "zeros": seed(0, 70000, xz_raw("dict=4KiB", bytes(70000))),
        "stored_chunks": seed(0, 16, bytes([0x01, 0x00, 0x02]) + b"abc" + bytes([0x02, 0x00, 0x00]) + b"d"
                              + b"\x00"),
        "truncated": seed(0, len(text), xz_raw("dict=4KiB", text)[:-40]),
        "small_output": seed(0, 100, xz_raw("dict=4KiB", text)),
    }
    out = os.path.join(HERE, "lzma2_seeds")
    os.makedirs(out, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
