#!/usr/bin/env python3
"""Write the decoder's test streams into a folder, with a manifest.

usage: make_fixtures.py OUT_DIR SOURCE_ROOT

Streams come from the xz tool where it writes them, and from xzbuild.py for
what it will not.  The manifest `cases.txt` has one line per stream:
    NAME EXPECT [ORIGINAL]
EXPECT is `ok` (the stream must decode to the file ORIGINAL) or the result
code the decoder must give (5 wrong magic, 6 unsupported, 7 corrupt).
`payload.bin` is a stream followed by its 4-byte size trailer, for the driver.
"""
import gzip
import os
import random
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xzbuild as xb  # noqa: E402

NOT_XZ, UNSUPPORTED, CORRUPT = 5, 6, 7


def xz(data, *options):
    return subprocess.run(["xz", "-c", "-q", *options], input=data, check=True,
                          capture_output=True).stdout


def text_data(size, seed):
    words = ("boot kernel image memory page table cache branch decoder stream block index "
             "footer window chunk literal match distance length state probability range").split()
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words).encode() + (b"\n" if rng.random() < 0.1 else b" ")
    return bytes(out[:size])


def branch_words(count, seed):
    """Words of which many are BL instructions, the rest noise (some with 0xEB
    in other byte positions, which must stay as they are)."""
    rng = random.Random(seed)
    out = bytearray()
    for i in range(count):
        kind = rng.random()
        if kind < 0.5:
            out += struct.pack("<I", 0xEB000000 | rng.randrange(1 << 24))
        elif kind < 0.6:
            out += bytes([0xEB, rng.randrange(256), 0xEB, 0xEA])
        else:
            out += struct.pack("<I", rng.randrange(1 << 32))
    return bytes(out)


def arm_code(source_root, work):
    """Real A32 code with resolved BL offsets: some of this project's sources and
    libgcc, compiled and linked with arm-none-eabi-gcc -marm."""
    sources = [os.path.join(source_root, p) for p in
               ("lib/memory.cpp", "lib/string.cpp",
                "decompress/heap.cpp", "decompress/crc32.cpp", "decompress/bcj_arm.cpp",
                "decompress/xz_stream.cpp")]
    objects = []
    for i, src in enumerate(sources):
        obj = os.path.join(work, f"code{i}.o")
        subprocess.run(["arm-none-eabi-g++", "-marm", "-march=armv5te", "-O2", "-ffreestanding",
                        "-fno-exceptions", "-fno-rtti", "-std=c++20",
                        "-I", os.path.join(source_root, "include"),
                        "-I", os.path.join(source_root, "decompress"), "-c", src, "-o", obj],
                       check=True)
        objects.append(obj)
    elf = os.path.join(work, "code.elf")
    subprocess.run(["arm-none-eabi-gcc", "-marm", "-nostdlib", "-Wl,-e,0",
                    "-Wl,--unresolved-symbols=ignore-all", *objects,
                    "-Wl,--whole-archive", "-lgcc", "-Wl,--no-whole-archive", "-o", elf], check=True)
    binary = os.path.join(work, "code.bin")
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", "-j", ".text", elf, binary], check=True)
    with open(binary, "rb") as f:
        return f.read()


class Fixtures:
    def __init__(self, out):
        self.out = out
        self.lines = []

    def original(self, name, data):
        with open(os.path.join(self.out, name), "wb") as f:
            f.write(data)
        return name

    def case(self, name, stream, expect, original=None):
        with open(os.path.join(self.out, name + ".xz"), "wb") as f:
            f.write(stream)
        self.lines.append(f"{name} {expect}" + (f" {original}" if original else ""))

    def good(self, name, stream, original):
        self.case(name, stream, "ok", original)

    def bad(self, name, stream, code):
        self.case(name, stream, code)

    def finish(self):
        with open(os.path.join(self.out, "cases.txt"), "w") as f:
            f.write("\n".join(self.lines) + "\n")


def header_flags(stream):
    return stream[13]


def good_xz_streams(fx, text, code, branches, rnd):
    fx.good("crc32_text", xz(text, "--check=crc32", "-6"), "text.bin")
    fx.good("none_text", xz(text, "--check=none", "-6"), "text.bin")
    fx.good("arm_code", xz(code, "--check=crc32", "--arm", "--lzma2=preset=9"), "code.bin")
    fx.good("arm_branches", xz(branches, "--check=crc32", "--arm", "--lzma2=preset=6"), "branches.bin")
    fx.good("arm_branches_tail3", xz(branches[:4003], "--check=none", "--arm", "--lzma2=preset=6"),
            fx.original("branches_tail3.bin", branches[:4003]))
    t1 = xz(text, "--check=crc32", "-T1", "--block-size=5000")
    t2 = xz(text, "--check=crc32", "-T2", "--block-size=5000")
    assert header_flags(t1) & 0xC0 == 0 and header_flags(t2) & 0xC0 == 0xC0
    fx.good("blocks_without_sizes", t1, "text.bin")
    fx.good("blocks_with_sizes", t2, "text.bin")
    fx.good("arm_blocks_with_sizes", xz(code, "--check=crc32", "--arm", "--lzma2=preset=6", "-T2",
                                        "--block-size=9998"), "code.bin")
    fx.good("empty", xz(b"", "--check=crc32"), fx.original("empty.bin", b""))
    fx.good("empty_none", xz(b"", "--check=none"), "empty.bin")
    fx.good("random_stored", xz(rnd, "--check=crc32", "-6"), "random.bin")
    fx.good("trailing_bytes", xz(text, "--check=crc32") + b"\x78\x56\x34\x12garbage", "text.bin")


def good_built_streams(fx, text, rnd):
    small = text[:3000]
    raw4k = xz(small, "--format=raw", "--lzma2=preset=6,dict=4KiB")
    fx.good("dict_all_properties",
            xb.stream([xb.Block(small, raw4k, property_byte=p) for p in range(40)]),
            fx.original("text_x40.bin", small * 40))
    fx.good("stored_chunks_max", xb.stream([xb.Block(rnd[:0x10000] + rnd[:0x10000] + b"z")]),
            fx.original("stored.bin", rnd[:0x10000] + rnd[:0x10000] + b"z"))
    fx.good("header_1024", xb.stream([xb.Block(small, raw4k, size=1024, compressed=len(raw4k),
                                               uncompressed=len(small))]), fx.original("small.bin", small))
    fx.good("declared_sizes_exact", xb.stream([xb.Block(small, raw4k, compressed=len(raw4k),
                                                        uncompressed=len(small))]), "small.bin")
    fx.good("check_none_built", xb.stream([xb.Block(small, raw4k, check=xb.CHECK_NONE)],
                                          check=xb.CHECK_NONE), "small.bin")


def bad_format_and_options(fx, text):
    fx.bad("format_lzma", xz(text, "--format=lzma"), NOT_XZ)
    fx.bad("format_raw", xz(text, "--format=raw"), NOT_XZ)
    fx.bad("format_gzip", gzip.compress(text, mtime=0), NOT_XZ)
    fx.bad("check_crc64", xz(text, "--check=crc64"), UNSUPPORTED)
    fx.bad("check_sha256", xz(text, "--check=sha256"), UNSUPPORTED)
    fx.bad("filter_x86", xz(text, "--x86", "--lzma2=preset=6"), UNSUPPORTED)
    fx.bad("filter_armthumb", xz(text, "--armthumb", "--lzma2=preset=6"), UNSUPPORTED)
    fx.bad("filter_delta", xz(text, "--delta", "--lzma2=preset=6"), UNSUPPORTED)
    fx.bad("filter_arm_start16", xz(text, "--arm=start=16", "--lzma2=preset=6"), UNSUPPORTED)


def bad_built_streams(fx, text):
    small = text[:2997]  # its LZMA2 data needs block padding
    raw = xz(small, "--format=raw", "--lzma2=preset=6,dict=4KiB")
    blk = lambda **kw: xb.Block(small, raw, **kw)  # noqa: E731
    good = blk()
    rec = [good.record()]
    # Both paddings must exist for their damage to mean anything.
    assert len(raw) % 4 and (1 + 1 + len(xb.varint(rec[0][0])) + len(xb.varint(rec[0][1]))) % 4
    bad_varint_index = b"\x00\x80\x00\x00" + xb.le32(xb.crc32(b"\x00\x80\x00\x00"))
    cases = {
        # Stream header.
        "header_crc": (xb.stream([good], header=xb.stream_header(bad_crc=True)), CORRUPT),
        "header_check_2": (xb.stream([good], header=xb.stream_header(flags=b"\x00\x02")), UNSUPPORTED),
        "header_flags_01_00": (xb.stream([good], header=xb.stream_header(flags=b"\x01\x00")), UNSUPPORTED),
        "header_bad_flags_and_crc": (xb.stream([good], header=xb.stream_header(flags=b"\x01\x00", bad_crc=True)),
                                     CORRUPT),
        # Block header.
        "block_header_crc": (xb.stream([blk(bad_crc=True)]), CORRUPT),
        "block_flags_bit1": (xb.stream([blk(flags_extra=0x02)]), UNSUPPORTED),
        "block_flags_bit5": (xb.stream([blk(flags_extra=0x20)]), UNSUPPORTED),
        "block_first_filter_not_arm": (xb.stream([blk(flags_extra=0x01, filters=b"\x03\x00\x21\x01\x00")]),
                                       UNSUPPORTED),
        "block_arm_properties": (xb.stream([blk(arm=True, filters=b"\x07\x04\x10\x00\x00\x00\x21\x01\x00")]),
                                 UNSUPPORTED),
        "block_filter_not_lzma2": (xb.stream([blk(filters=b"\x03\x01\x00")]), UNSUPPORTED),
        "block_filter_id_varint": (xb.stream([blk(filters=b"\xa1\x00\x01\x00")]), UNSUPPORTED),
        "block_lzma2_props_size": (xb.stream([blk(filters=b"\x21\x02\x00\x00")]), UNSUPPORTED),
        "block_property_40": (xb.stream([blk(property_byte=40)]), UNSUPPORTED),
        "block_header_padding": (xb.stream([blk(size=16, padding_byte=1)]), UNSUPPORTED),
        "block_no_room_for_property": (xb.stream([blk(filters=b"\x21\x01", size=8, raw_sizes=b"")]), CORRUPT),
        "block_varint_80_00": (xb.stream([blk(flags_extra=0x40, raw_sizes=b"\x80\x00")]), CORRUPT),
        "block_varint_into_crc": (xb.stream([blk(flags_extra=0x40, raw_sizes=b"", filters=b"\x80\x80\x80")]),
                                  CORRUPT),
        "block_compressed_one_less": (xb.stream([blk(compressed=len(raw) - 1)]), CORRUPT),
        "block_compressed_one_more": (xb.stream([blk(compressed=len(raw) + 1)]), CORRUPT),
        "block_uncompressed_one_less": (xb.stream([blk(uncompressed=len(small) - 1)]), CORRUPT),
        "block_uncompressed_one_more": (xb.stream([blk(uncompressed=len(small) + 1)]), CORRUPT),
        "block_padding_nonzero": (xb.stream([blk(block_padding_byte=1)]), CORRUPT),
        "block_check": (xb.stream([blk(bad_check=True)]), CORRUPT),
        "first_chunk_keeps_window": (xb.stream([xb.Block(b"abc", b"\x02\x00\x02abc\x00")]), CORRUPT),
        # Index.
        "index_crc": (xb.stream([good], index_bytes=xb.index(rec, bad_crc=True)), CORRUPT),
        "index_count_more": (xb.stream([good], index_bytes=xb.index(rec, count=2)), CORRUPT),
        "index_count_zero": (xb.stream([good], index_bytes=xb.index([], count=0)), CORRUPT),
        "index_unpadded": (xb.stream([good], records=[(rec[0][0] + 4, rec[0][1])]), CORRUPT),
        "index_uncompressed": (xb.stream([good], records=[(rec[0][0], rec[0][1] - 1)]), CORRUPT),
        "index_padding_nonzero": (xb.stream([good], index_bytes=xb.index(rec, padding_byte=1)), CORRUPT),
        "index_varint_80_00": (xb.stream([], index_bytes=bad_varint_index), CORRUPT),
        # Footer.
        "footer_crc": (xb.stream([good], footer=xb.stream_footer(xb.index(rec), bad_crc=True)), CORRUPT),
        "footer_magic": (xb.stream([good], footer=xb.stream_footer(xb.index(rec), magic=b"YY")), CORRUPT),
        "footer_backward_size": (xb.stream([good], footer=xb.stream_footer(xb.index(rec), backward=3)), CORRUPT),
        "footer_byte8": (xb.stream([good], footer=xb.stream_footer(xb.index(rec), flags=b"\x01\x01")), CORRUPT),
        "footer_check_differs": (xb.stream([good], footer=xb.stream_footer(xb.index(rec), check=0)), CORRUPT),
    }
    # Two blocks of different sizes listed in the other order.
    first, second = blk(), xb.Block(small[:1000])
    cases["index_records_swapped"] = (xb.stream([first, second], records=[second.record(), first.record()]),
                                      CORRUPT)
    for name, (stream, code) in cases.items():
        fx.bad(name, stream, code)


def main():
    out, source_root = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    fx = Fixtures(out)
    text = text_data(40000, 1)
    branches = branch_words(6000, 2)
    rnd = random.Random(3).randbytes(20000)
    with tempfile.TemporaryDirectory() as work:
        code = arm_code(source_root, work)
    fx.original("text.bin", text)
    fx.original("code.bin", code)
    fx.original("branches.bin", branches)
    fx.original("random.bin", rnd)
    good_xz_streams(fx, text, code, branches, rnd)
    good_built_streams(fx, text, rnd)
    bad_format_and_options(fx, text)
    bad_built_streams(fx, text)
    # A small two-block stream for the truncation and bit-flip sweeps.
    sweep = xb.stream([xb.Block(text[:200], xz(text[:200], "--format=raw", "--lzma2=preset=6,dict=4KiB")),
                       xb.Block(text[:40])])
    fx.original("sweep.bin", text[:200] + text[:40])
    with open(os.path.join(out, "sweep.xz"), "wb") as f:
        f.write(sweep)
    # The driver's payload: the stream, then the decompressed size.
    with open(os.path.join(out, "payload.bin"), "wb") as f:
        f.write(xz(text, "--check=crc32", "--arm", "-6") + struct.pack("<I", len(text)))
    fx.finish()


if __name__ == "__main__":
    main()
