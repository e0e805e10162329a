// The container decoder over the streams of make_fixtures.py: what must
// decode, what must fail and with which message, truncation, bit flips, and
// a heap too small for the decoder's records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "crc32.h"
#include "decoder_globals.h"
#include "fixtures.h"
#include "seams.h"
#include "xz_stream.h"

namespace {

void expect_heap_empty()
{
    EXPECT_EQ(heap_alloc_count, 0);
    EXPECT_EQ(heap_next, heap_start);
}

// Every stream of the manifest: the good ones decode to their original with
// the output bounded to exactly its size, and fail as corrupt with one byte
// less (the bound that the driver takes from the size trailer); the bad ones
// fail with their message.  The heap is empty again after each.
TEST(XzStream, ManifestCases)
{
    const auto cases = fixture_cases();
    ASSERT_GT(cases.size(), 50u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes stream = read_fixture(c.name + ".xz");
        if (c.expect == "ok") {
            const bytes original = read_fixture(c.original);
            const uint32_t size = static_cast<uint32_t>(original.size());
            decode_outcome o = decode(stream, size);
            EXPECT_EQ(o.status, 0) << o.message;
            EXPECT_EQ(o.message, "");
            EXPECT_TRUE(o.output == original);
            EXPECT_TRUE(o.guard_intact);
            expect_heap_empty();
            if (size > 0) {
                o = decode(stream, size - 1);
                EXPECT_EQ(o.status, -1);
                EXPECT_EQ(o.message, message_for(7)) << "one byte over the bound";
                EXPECT_TRUE(o.guard_intact) << "nothing written past the bound";
                expect_heap_empty();
            }
        } else {
            const decode_outcome o = decode(stream, 1 << 20);
            EXPECT_EQ(o.status, -1);
            EXPECT_EQ(o.message, message_for(std::stoi(c.expect)));
            expect_heap_empty();
        }
    }
}

// Input that ends anywhere before the footer is complete is corrupt, and the
// positions go back to where they were; the bytes after the footer are never
// needed.
TEST(XzStream, EveryTruncationIsCorruptAndRewinds)
{
    const bytes stream = read_fixture("sweep.xz");
    const bytes original = read_fixture("sweep.bin");
    bytes out(original.size() + 16);
    for (uint32_t length = 0; length <= stream.size(); ++length) {
        SCOPED_TRACE(length);
        reset_decoder_globals();
        crc32_build_table();
        xz_stream_state *s = xz_decoder_create(mode_single_call, 0);
        ASSERT_NE(s, nullptr);
        bytes input(stream.begin(), stream.begin() + length);
        xz_buffer_record b = {input.data(), 0, length, out.data(), 0, static_cast<uint32_t>(out.size())};
        const xz_result r = xz_decode_stream(s, &b);
        if (length == stream.size()) {
            EXPECT_EQ(r, xz_done);
            EXPECT_EQ(b.input_pos, length);
            EXPECT_EQ(b.output_pos, original.size());
        } else {
            EXPECT_EQ(r, xz_corrupt);
            EXPECT_EQ(b.input_pos, 0u);
            EXPECT_EQ(b.output_pos, 0u);
        }
    }
}

// Each single-bit flip gives one of the listed failures or exactly the
// original output: never other output.
TEST(XzStream, BitFlipsNeverGiveOtherOutput)
{
    const bytes stream = read_fixture("sweep.xz");
    const bytes original = read_fixture("sweep.bin");
    const std::string allowed[] = {message_for(5), message_for(6), message_for(7)};
    int failures = 0;
    for (size_t bit = 0; bit < stream.size() * 8; ++bit) {
        bytes damaged = stream;
        damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        const decode_outcome o = decode(damaged, static_cast<uint32_t>(original.size()));
        ASSERT_TRUE(o.guard_intact) << bit;
        if (o.status == 0) {
            ASSERT_TRUE(o.output == original) << "bit " << bit << " decoded to other output";
        } else {
            ++failures;
            ASSERT_TRUE(std::find(std::begin(allowed), std::end(allowed), o.message) != std::end(allowed))
                << "bit " << bit << ": " << o.message;
        }
        ASSERT_EQ(heap_alloc_count, 0) << bit;
    }
    EXPECT_GT(failures, static_cast<int>(stream.size() * 8 * 9 / 10)) << "nearly every flip must be caught";
}

// A heap that refuses the first, second or third record: the decoder reports
// running out of memory and every block taken so far is released.
TEST(XzStream, HeapTooSmallReleasesEverything)
{
    const bytes stream = read_fixture("crc32_text.xz");
    auto round4 = [](uint32_t n) { return (n + 3) & ~3u; };
    const uint32_t stream_end = sizeof(xz_stream_state);
    const uint32_t filter_end = round4(stream_end) + sizeof(xz_filter_state);
    const uint32_t lzma2_end = round4(filter_end) + sizeof(lzma2_decoder_state);
    ASSERT_LT(lzma2_end, 30u * 1024) << "the three records fit the 64 KiB heap with room";
    const uint32_t too_small[] = {0, 1, stream_end, filter_end, lzma2_end};
    for (uint32_t heap_size : too_small) {
        SCOPED_TRACE(heap_size);
        const decode_outcome o = decode(stream, 1 << 20, heap_size);
        EXPECT_EQ(o.status, -1);
        EXPECT_EQ(o.message, message_for(3));
        EXPECT_EQ(heap_alloc_count, 0);
    }
    const decode_outcome o = decode(stream, 1 << 20, lzma2_end + 1);
    EXPECT_EQ(o.status, 0) << "one byte more is enough";
    EXPECT_EQ(heap_alloc_count, 0);
}

// The multi-call modes are not built: asking for one gives no decoder and
// leaves nothing allocated.
TEST(XzStream, OnlyTheSingleCallModeIsCreated)
{
    for (uint32_t mode : {1u, 2u, 3u}) {
        reset_decoder_globals();
        EXPECT_EQ(xz_decoder_create(mode, 1 << 20), nullptr) << mode;
        EXPECT_EQ(heap_alloc_count, 0);
    }
    reset_decoder_globals();
    EXPECT_NE(xz_decoder_create(mode_single_call, 0), nullptr);
    EXPECT_EQ(heap_alloc_count, 3);
}

TEST(XzStream, Crc32KnownAnswers)
{
    crc32_build_table();
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc32_update(0, digits, 0), 0u);
    EXPECT_EQ(crc32_update(0, digits, 9), 0xcbf43926u);
    EXPECT_EQ(crc32_update(crc32_update(0, digits, 4), digits + 4, 5), 0xcbf43926u) << "an update continues";
}

// Runs are stepped a word at a time from the first word boundary on, and long
// ones in blocks of eight 1 KiB lanes that are joined; every length around
// those points, odd remainders and every alignment of the start must agree
// with the plain bit-at-a-time definition, from any starting value.
TEST(XzStream, Crc32LongRunsMatchTheDefinition)
{
    auto bitwise = [](uint32_t crc, const uint8_t *p, size_t n) {
        uint32_t r = ~crc;
        for (size_t i = 0; i < n; ++i) {
            r ^= p[i];
            for (int k = 0; k < 8; ++k)
                r = (r >> 1) ^ (0xedb88320u & (0u - (r & 1)));
        }
        return ~r;
    };
    crc32_build_table();
    bytes data(70000 + 3);
    uint32_t x = 7;
    for (auto &b : data)
        b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    const size_t lengths[] = {1, 3, 4, 5, 7, 8, 1023, 1028, 8191, 8192, 8193, 8195, 8199, 16387, 65536, 70000};
    for (size_t skew = 0; skew < 4; ++skew) {
        const uint8_t *p = data.data() + skew;
        for (size_t n : lengths) {
            for (uint32_t start : {0u, 0xffffffffu, 0x1234abcdu}) {
                EXPECT_EQ(crc32_update(start, p, static_cast<uint32_t>(n)), bitwise(start, p, n))
                    << n << " bytes at alignment " << skew << " from " << std::hex << start;
            }
        }
    }
}

TEST(XzStream, ReadVarint)
{
    struct varint_case {
        bytes in;
        xz_step result;
        uint64_t value;
        uint32_t consumed;
    };
    const varint_case cases[] = {
        {{0x00}, xz_step::done, 0, 1},
        {{0x7f}, xz_step::done, 0x7f, 1},
        {{0x80, 0x01}, xz_step::done, 0x80, 2},
        {{0x80, 0x00}, xz_step::corrupt, 0, 2}, // a second form of 0
        {{0xff, 0x80, 0x00}, xz_step::corrupt, 0, 3},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, xz_step::done, 0x7fffffffffffffffull, 9},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, xz_step::done, 1ull << 56, 9},
        // a ninth byte wanting more
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, xz_step::corrupt, 0, 9},
        {{0x80, 0x80}, xz_step::need_more, 0, 2},
        {{}, xz_step::need_more, 0, 0},
        {{0x05, 0x06}, xz_step::done, 5, 1}, // stops after the last byte
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        xz_stream_state s{};
        uint32_t pos = 0;
        EXPECT_EQ(xz_read_varint(&s, c.in.data(), &pos, static_cast<uint32_t>(c.in.size())), c.result);
        EXPECT_EQ(pos, c.consumed);
        if (c.result == xz_step::done) {
            EXPECT_EQ(s.varint, c.value);
            EXPECT_EQ(s.bit_pos, 0u);
        }
    }

    // A varint split across two calls continues where it stopped.
    xz_stream_state s{};
    const uint8_t first[] = {0x81, 0x82}, second[] = {0x03};
    uint32_t pos = 0;
    EXPECT_EQ(xz_read_varint(&s, first, &pos, 2), xz_step::need_more);
    pos = 0;
    EXPECT_EQ(xz_read_varint(&s, second, &pos, 1), xz_step::done);
    EXPECT_EQ(s.varint, 1u | 2u << 7 | 3u << 14);
}

} // namespace
