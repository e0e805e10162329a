#!/usr/bin/env python3
"""Write the raw LZMA2 inputs of the LZMA2 layer's tests into a build folder.

usage: make_lzma2_fixtures.py OUT_DIR

Each plain input is compressed with `xz --format=raw --lzma2=OPTIONS` once per
row of the option matrix; fixtures.inc lists every pair for the test program,
with the LZMA2 property byte whose dictionary covers the encoder's.  The plain
inputs are made from a fixed seed, so every build writes the same bytes.
"""
import os
import random
import subprocess
import sys

# name, xz --lzma2 options, decoder property byte (window (2 | p & 1) << (p / 2 + 11))
OPTION_MATRIX = [
    ("preset6", "preset=6", 22),                                   # 8 MiB, lc3 lp0 pb2
    ("dict4k", "dict=4KiB", 0),
    ("dict6k_lc4", "dict=6KiB,lc=4,lp=0,pb=2", 1),
    ("lc0_lp4_pb4", "dict=1MiB,lc=0,lp=4,pb=4", 16),
    ("lc2_lp2_pb0_fast", "dict=64KiB,lc=2,lp=2,pb=0,mode=fast,mf=hc4", 8),
    ("nice273_bt4", "dict=3MiB,lc=1,lp=1,pb=1,nice=273,mf=bt4,depth=0", 19),
]

WORDS = ("the kernel boot image decompress window chunk range literal match "
         "distance length state reset stored dictionary probability board "
         "memory device tree processor cache vector table entry address").split()


def text(rng, size):
    out = bytearray()
    while len(out) < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 14)))
        out += (line.capitalize() + ".\n").encode()
    return bytes(out[:size])


def noise(rng, size):
    return bytes(rng.getrandbits(8) for _ in range(size))


def machine_words(rng, size):
    # Little-endian words with a few fixed fields, so the low position bits
    # (lp, pb) carry information as they do in code.
    out = bytearray()
    regs = [rng.getrandbits(32) for _ in range(16)]
    while len(out) < size:
        op = 0xe0000000 | (rng.randint(0, 15) << 21) | (rng.randint(0, 15) << 16) | rng.randint(0, 4095)
        out += (op if rng.random() < 0.8 else rng.choice(regs)).to_bytes(4, "little")
    return bytes(out[:size])


def runs(rng, size):
    # Runs of one byte (0xFF padding and the like) and of short patterns, so
    # that matches overlap their own output at every small distance.
    out = bytearray()
    while len(out) < size:
        period = rng.choice((1, 1, 2, 3, 4, 5, 8, 13))
        pattern = noise(rng, period)
        out += (pattern * (rng.randint(1, 700) // period + 1)) + noise(rng, rng.randint(0, 12))
    return bytes(out[:size])


def plain_inputs():
    rng = random.Random(0x4c5a4d41)
    return {
        "text": text(rng, 96 * 1024),
        # Incompressible stretches become stored chunks, the first of them
        # with the window reset, with LZMA chunks around them that reset
        # their state.
        "mixed": noise(rng, 70000) + text(rng, 8000) + noise(rng, 140000) + text(rng, 8000)
                 + bytes(3000) + text(rng, 4000),
        # Chunks of nearly 2 MiB each, made of 273-byte matches.
        "zeros": bytes(4 * 1024 * 1024 + 600 * 1024) + text(rng, 1000),
        "words": machine_words(rng, 64 * 1024),
        "runs": runs(rng, 256 * 1024),
    }


def special_inputs():
    rng = random.Random(0x57494e44)
    r70k = noise(rng, 70000)
    r4096 = noise(rng, 4096)
    r4097 = noise(rng, 4097)
    # name, plain, xz options: inputs for the tests of the match-distance limits
    return [
        # Its second half is one long match reaching back to the first byte.
        ("repeat70000", r70k + r70k, "dict=128KiB,lc=0,lp=0,pb=0"),
        ("distance4096", r4096 + r4096[:300], "dict=64KiB"),
        ("distance4097", r4097 + r4097[:300], "dict=64KiB"),
        # Context-free literals (lc 0, lp 0, pb 0) decode the same after any
        # earlier window contents.
        ("context_free", text(rng, 2000), "dict=4KiB,lc=0,lp=0,pb=0"),
    ]


def compress(options, plain):
    return subprocess.run(["xz", "--format=raw", "--lzma2=" + options, "-c"], input=plain,
                          check=True, capture_output=True).stdout


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rows, specials = [], []
    for plain_name, plain in plain_inputs().items():
        write(os.path.join(out, plain_name + ".bin"), plain)
        for opt_name, options, prop in OPTION_MATRIX:
            name = f"{plain_name}_{opt_name}"
            write(os.path.join(out, name + ".lzma2"), compress(options, plain))
            rows.append(f'{{"{name}", "{plain_name}.bin", "{name}.lzma2", {prop}}},')
    for name, plain, options in special_inputs():
        write(os.path.join(out, name + ".bin"), plain)
        write(os.path.join(out, name + ".lzma2"), compress(options, plain))
        specials.append(f'{{"{name}", "{name}.bin", "{name}.lzma2", 0}},')
    with open(os.path.join(out, "fixtures.inc.tmp"), "w") as f:
        f.write("// Written by make_lzma2_fixtures.py: name, plain file, raw LZMA2 file, property byte.\n")
        f.write("#define LZMA2_MATRIX_ROWS \\\n" + " \\\n".join(rows) + "\n")
        f.write("#define LZMA2_SPECIAL_ROWS \\\n" + " \\\n".join(specials) + "\n")
    os.replace(os.path.join(out, "fixtures.inc.tmp"), os.path.join(out, "fixtures.inc"))


if __name__ == "__main__":
    main()
