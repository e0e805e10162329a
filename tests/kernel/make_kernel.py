#!/usr/bin/env python3
"""Make a test kernel of a chosen size from the linked test-kernel program.

The program's binary (code, constants and its zero-filled stack area) is
followed by a pseudo-random filler of the requested size; the header words
behind the first branch get the filler size, its seed and a CRC-32 of
everything from the end of the header to the end of the stack area.  The
kernel regenerates the filler at run time and compares, so a wrong byte
anywhere is found.

    make_kernel.py --program kernel.bin --filler-size N [--seed S] --output out.bin
"""
import argparse
import array
import struct
import sys
import zlib

HEADER_END = 0x18
MAGIC = b"KTK1"
DEFAULT_SEED = 0x2545F491
MASK32 = 0xFFFFFFFF


def filler_words(count, seed):
    """The filler as 32-bit words, by the rule of the kernel's self check."""
    words = array.array("I", bytes(4 * count))
    x = seed
    run_left = run_distance = 0

    def next_random():
        nonlocal x
        x ^= (x << 13) & MASK32
        x ^= x >> 17
        x ^= (x << 5) & MASK32
        return x

    for i in range(count):
        if run_left:
            run_left -= 1
            words[i] = words[i - run_distance]
            continue
        r = next_random()
        kind = r >> 29
        if kind <= 3:
            distance = 1 + ((r >> 8) & 0x3FF)
            if distance > i:
                words[i] = r
            else:
                run_distance, run_left = distance, (r >> 18) & 7
                words[i] = words[i - distance]
        elif kind == 4:
            words[i] = 0xEB000000 | (r & 0x00FFFFFF)
        elif kind == 5:
            words[i] = r & 0xFF
        elif kind == 6:
            words[i] = 0xE5900000 | (r & 0x000FF0FF)
        else:
            words[i] = next_random()
    return words


def filler_bytes(size, seed):
    words = filler_words((size + 3) // 4, seed)
    if sys.byteorder != "little":
        words.byteswap()
    return words.tobytes()[:size]


def make_kernel(program, filler_size, seed):
    if program[4:8] != MAGIC:
        raise ValueError("the program does not start with the test kernel's header")
    if len(program) % 8 != 0:
        raise ValueError("the program's end (the stack top) must be 8-byte aligned")
    if seed == 0:
        raise ValueError("the seed must not be 0 (the generator would stay at 0)")
    crc = zlib.crc32(program[HEADER_END:]) & MASK32
    header = struct.pack("<III", crc, filler_size, seed)
    return program[:8] + header + program[20:] + filler_bytes(filler_size, seed)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--program", required=True, help="objcopy -O binary output of the program")
    ap.add_argument("--filler-size", required=True, type=lambda s: int(s, 0))
    ap.add_argument("--seed", type=lambda s: int(s, 0), default=DEFAULT_SEED)
    ap.add_argument("--output", required=True)
    args = ap.parse_args()
    with open(args.program, "rb") as f:
        program = f.read()
    try:
        kernel = make_kernel(program, args.filler_size, args.seed)
    except ValueError as e:
        sys.exit(f"make_kernel: {e}")
    with open(args.output, "wb") as f:
        f.write(kernel)


if __name__ == "__main__":
    main()
