#include <gtest/gtest.h>

#include <algorithm>

#include "bcj_arm.h"
#include "fixtures.h"

namespace {

TEST(BcjArm, ConvertsBranchWordsAtTheirBlockOffsets)
{
    struct convert_case {
        uint32_t block_offset;
        bytes in, want;
    };
    const convert_case cases[] = {
        {0, {0x00, 0x00, 0x00, 0xeb}, {0xfe, 0xff, 0xff, 0xeb}},
        {0x20, {0x10, 0x00, 0x00, 0xeb}, {0x06, 0x00, 0x00, 0xeb}},
        {0x1000, {0x56, 0x34, 0x12, 0xeb}, {0x54, 0x30, 0x12, 0xeb}},
        // Other top bytes (B, BL with another condition) stay as they are.
        {0, {0x56, 0x34, 0x12, 0xea}, {0x56, 0x34, 0x12, 0xea}},
        {0, {0x56, 0x34, 0x12, 0xfb}, {0x56, 0x34, 0x12, 0xfb}},
        // Only words at multiples of 4 are looked at: the 0xEB at byte 1 is not a BL.
        {0, {0x00, 0xeb, 0x00, 0x00, 0x00, 0x00, 0x00, 0xeb}, {0x00, 0xeb, 0x00, 0x00, 0xfd, 0xff, 0xff, 0xeb}},
        // The offset wraps in 24 bits.
        {0xfffffff8, {0x00, 0x00, 0x00, 0xeb}, {0x00, 0x00, 0x00, 0xeb}},
    };
    // Word-aligned output is converted a word at a time, any other a byte at
    // a time: every case at every alignment in memory.
    for (size_t skew = 0; skew < 4; ++skew) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "offset " << c.block_offset << ", alignment " << skew);
            xz_filter_state f{};
            bcj_filter_reset(&f);
            f.converted_total = c.block_offset;
            alignas(4) uint8_t buffer[16] = {};
            uint8_t *b = buffer + skew;
            std::copy(c.in.begin(), c.in.end(), b);
            EXPECT_EQ(bcj_arm_convert(&f, b, static_cast<uint32_t>(c.in.size())), c.in.size());
            EXPECT_EQ(bytes(b, b + c.in.size()), c.want);
            EXPECT_EQ(f.converted_total, c.block_offset) << "the caller adds the count";
        }
    }
}

TEST(BcjArm, CountsOnlyWholeGroups)
{
    struct count_case {
        uint32_t count, converted;
    };
    const count_case cases[] = {{0, 0}, {3, 0}, {4, 4}, {7, 4}, {8, 8}, {11, 8}};
    for (size_t skew : {0, 1}) {
        for (const auto &c : cases) {
            xz_filter_state f{};
            bcj_filter_reset(&f);
            alignas(4) uint8_t buffer[16];
            std::fill(std::begin(buffer), std::end(buffer), 0xeb);
            uint8_t *b = buffer + skew;
            EXPECT_EQ(bcj_arm_convert(&f, b, c.count), c.converted) << c.count;
            EXPECT_TRUE(std::all_of(b + c.converted, b + 12, [](uint8_t v) { return v == 0xeb; }))
                << "bytes past the whole groups are untouched, count " << c.count << ", alignment " << skew;
        }
    }
}

} // namespace
