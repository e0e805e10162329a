// The memory routines against plain byte-by-byte expectations, over every
// alignment of both pointers and every short length, inside guard bytes that
// must stay untouched.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "lib_names.h"

namespace {

constexpr size_t max_length = 64;
// Data starts at byte 8 plus an alignment of at most 3, so of the 80 bytes at least 8 in front and
// 5 behind remain guard bytes.
constexpr size_t area = max_length + 16;
constexpr unsigned char guard = 0xa5;

struct arena {
    // The base is aligned to 8, so the offset added by a test is the real alignment of the pointer
    // within a word.
    alignas(8) std::array<unsigned char, area> bytes;
    arena() { bytes.fill(guard); }
};

// Neighbouring bytes differ by 7, and since 7 is odd no value repeats within 256 bytes. A copy
// shifted by even one byte therefore shows.
void fill_pattern(unsigned char *p, size_t n, unsigned seed)
{
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(seed * 31 + i * 7 + 1);
}

// memcmp promises only the sign of its result, so tests reduce it to -1, 0 or 1.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(Memory, CopyAndSetEveryAlignmentAndLength)
{
    for (size_t dst_align = 0; dst_align < 4; ++dst_align) {
        for (size_t src_align = 0; src_align < 4; ++src_align) {
            for (size_t n = 0; n <= max_length; ++n) {
                SCOPED_TRACE(testing::Message() << "dst+" << dst_align << " src+" << src_align << " n=" << n);
                arena src, dst;
                fill_pattern(src.bytes.data() + 8 + src_align, n, static_cast<unsigned>(n));
                void *r = lib_memcpy(dst.bytes.data() + 8 + dst_align, src.bytes.data() + 8 + src_align, n);
                EXPECT_EQ(r, dst.bytes.data() + 8 + dst_align);
                for (size_t i = 0; i < area; ++i) {
                    const bool inside = i >= 8 + dst_align && i < 8 + dst_align + n;
                    // Maps a destination index back to its source: with dst_align 3 and src_align
                    // 1, byte 11 must equal source byte 9. Everything outside the copied range
                    // must still be guard.
                    const unsigned char want = inside ? src.bytes[i - dst_align + src_align] : guard;
                    ASSERT_EQ(dst.bytes[i], want) << "byte " << i;
                }
            }
        }
        // Filling has no source, so it runs once per destination alignment.
        for (size_t n = 0; n <= max_length; ++n) {
            arena dst;
            // Only the low byte of the value counts: 0x1c3 fills with 0xc3.
            EXPECT_EQ(lib_memset(dst.bytes.data() + 8 + dst_align, 0x1c3, n), dst.bytes.data() + 8 + dst_align);
            for (size_t i = 0; i < area; ++i) {
                const bool inside = i >= 8 + dst_align && i < 8 + dst_align + n;
                ASSERT_EQ(dst.bytes[i], inside ? 0xc3 : guard) << "memset n=" << n << " byte " << i;
            }
        }
    }
}

TEST(Memory, MoveOverlappingInBothDirections)
{
    struct move_case {
        size_t dst, src, n;
    };
    // Offsets into a 96-byte buffer; forward and backward overlaps at word and
    // odd distances, plus the degenerate same-place and empty moves.
    const move_case cases[] = {
        {0, 1, 40}, {0, 4, 60}, {3, 5, 50}, {1, 0, 40}, {4, 0, 60}, {5, 3, 50},
        {10, 10, 20}, {0, 50, 40}, {50, 0, 40}, {7, 8, 0}, {2, 33, 63}, {33, 2, 63},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "dst " << c.dst << " src " << c.src << " n " << c.n);
        alignas(8) unsigned char buffer[96], want[96];
        fill_pattern(buffer, sizeof buffer, 3);
        std::memcpy(want, buffer, sizeof want);
        unsigned char original[96];
        std::memcpy(original, buffer, sizeof original);
        // The expected bytes are read from an untouched copy, so an overlap cannot affect them.
        // Comparing all 96 bytes afterwards also catches writes outside the target range.
        for (size_t i = 0; i < c.n; ++i)
            want[c.dst + i] = original[c.src + i];
        EXPECT_EQ(lib_memmove(buffer + c.dst, buffer + c.src, c.n), buffer + c.dst);
        EXPECT_EQ(0, std::memcmp(buffer, want, sizeof want));
    }
}

// One side stays at offset 1 while the other goes through 0 to 3, so both equal and differing
// alignments are covered.
TEST(Memory, CompareSignsAndLengths)
{
    for (size_t a_align = 0; a_align < 4; ++a_align) {
        for (size_t n = 0; n <= max_length; ++n) {
            arena a, b;
            fill_pattern(a.bytes.data() + a_align, n, 9);
            fill_pattern(b.bytes.data() + 1, n, 9);
            EXPECT_EQ(lib_memcmp(a.bytes.data() + a_align, b.bytes.data() + 1, n), 0) << n;
            // With no bytes there is no last byte to change, and n - 1 below would wrap.
            if (n == 0)
                continue;
            // A difference in the last byte decides; bytes at or above 0x80
            // compare as unsigned, so 0x80 is greater than 0x7f.
            a.bytes[a_align + n - 1] = 0x80;
            b.bytes[1 + n - 1] = 0x7f;
            EXPECT_EQ(sign(lib_memcmp(a.bytes.data() + a_align, b.bytes.data() + 1, n)), 1) << n;
            EXPECT_EQ(sign(lib_memcmp(b.bytes.data() + 1, a.bytes.data() + a_align, n)), -1) << n;
            // The bytes past the length do not count.
            EXPECT_EQ(lib_memcmp(a.bytes.data() + a_align, b.bytes.data() + 1, n - 1), 0) << n;
        }
    }
    // Read as little-endian words these would order the other way, 0xff00 against 0x0001, so a
    // routine that compares whole words must still decide by the lowest differing address.
    const unsigned char hi[] = {0x00, 0xff}, lo[] = {0x01, 0x00};
    EXPECT_EQ(sign(lib_memcmp(hi, lo, 2)), -1) << "the first difference decides";
}

TEST(Memory, FindByte)
{
    const unsigned char bytes[] = {1, 2, 0x80, 0, 0xff, 2};
    struct find_case {
        int c;
        size_t n;
        ptrdiff_t want; // -1: not found
    };
    // The byte 2 occurs at 1 and 5, and the first one counts. With n = 1 it lies just past the
    // range and must not be found, and a length of 0 finds nothing. The value is cut to a byte
    // before the search, so 0x180 finds 0x80.
    const find_case cases[] = {
        {2, 6, 1},    {0x80, 6, 2}, {0, 6, 3},   {0xff, 6, 4},   {-1, 6, 4}, // -1 converts to 0xff
        {0x180, 6, 2}, {2, 1, -1},  {1, 0, -1},  {7, 6, -1},
    };
    for (const auto &c : cases) {
        const void *r = lib_memchr(bytes, c.c, c.n);
        if (c.want < 0)
            EXPECT_EQ(r, nullptr) << c.c << " in " << c.n;
        else
            EXPECT_EQ(r, bytes + c.want) << c.c << " in " << c.n;
    }
}

} // namespace
