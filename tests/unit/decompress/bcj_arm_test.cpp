#include <gtest/gtest.h>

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
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.block_offset);
        xz_filter_state f{};
        bcj_filter_reset(&f);
        f.converted_total = c.block_offset;
        bytes b = c.in;
        EXPECT_EQ(bcj_arm_convert(&f, b.data(), static_cast<uint32_t>(b.size())), b.size());
        EXPECT_EQ(b, c.want);
        EXPECT_EQ(f.converted_total, c.block_offset) << "the caller adds the count";
    }
}

TEST(BcjArm, CountsOnlyWholeGroups)
{
    struct count_case {
        uint32_t count, converted;
    };
    const count_case cases[] = {{0, 0}, {3, 0}, {4, 4}, {7, 4}, {8, 8}, {11, 8}};
    for (const auto &c : cases) {
        xz_filter_state f{};
        bcj_filter_reset(&f);
        bytes b(12, 0xeb);
        const bytes before = b;
        EXPECT_EQ(bcj_arm_convert(&f, b.data(), c.count), c.converted) << c.count;
        EXPECT_TRUE(std::equal(b.begin() + c.converted, b.end(), before.begin() + c.converted))
            << "bytes past the whole groups are untouched, count " << c.count;
    }
}

} // namespace
