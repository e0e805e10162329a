// The driver through its real entry, with the payload symbols of payload.S:
// the texts it emits on success and on failure, what it records, and the
// output bound it takes from the size trailer.
#include <gtest/gtest.h>

#include "decoder_globals.h"
#include "fixtures.h"
#include "seams.h"
#include "unpack.h"

extern "C" uint8_t payload_start[];
extern "C" uint8_t payload_end[];

namespace {

constexpr uint32_t machine = 0x0000183b;

struct driver_run {
    bytes output;
    uint32_t bound = 0;
};

// Has the plain function signature that runs_into_halt takes, so the run comes in through context.
// The heap end matches the full 0x10000 bytes of the test region.
void call_unpack_kernel(void *context)
{
    auto *run = static_cast<driver_run *>(context);
    const uintptr_t heap = test_heap_base();
    unpack_kernel(reinterpret_cast<uintptr_t>(run->output.data()), heap, heap + 0x10000, machine);
}

// The tests damage the payload in place. saved is copied when the fixture is constructed, before a
// test body runs, and TearDown writes it back so that later tests see the intact bytes.
struct UnpackTest : testing::Test {
    bytes original = read_fixture("text.bin");
    driver_run run;
    bytes saved{payload_start, payload_end};

    void SetUp() override
    {
        reset_decoder_globals();
        heap_start = heap_end = 0; // the driver sets them
        clear_captured();
        // The 64 extra bytes and the 0xc5 fill make a write past the decompressed size visible.
        run.output.assign(original.size() + 64, 0xc5);
    }
    void TearDown() override { std::copy(saved.begin(), saved.end(), payload_start); }

    uint8_t *trailer() { return payload_end - 4; }
};

TEST_F(UnpackTest, SuccessDecodesAndEmitsBothTexts)
{
    // The trailer holds the size with the lowest byte first: 0x1234 would be stored as 34 12 00
    // 00.
    ASSERT_EQ(trailer()[0] | trailer()[1] << 8 | trailer()[2] << 16 | trailer()[3] << 24,
              static_cast<int>(original.size()));
    ASSERT_NE(reinterpret_cast<uintptr_t>(trailer()) % 4, 0u) << "the fixture keeps the trailer unaligned";
    EXPECT_FALSE(runs_into_halt(call_unpack_kernel, &run));
    EXPECT_EQ(captured().output, (std::vector<std::string>{"Uncompressing Kovra...", " done, booting the kernel.\n"}));
    EXPECT_TRUE(captured().halts.empty());
    EXPECT_TRUE(std::equal(original.begin(), original.end(), run.output.begin()));
    EXPECT_EQ(run.output[original.size()], 0xc5) << "nothing past the decompressed size";
    EXPECT_EQ(output_base, reinterpret_cast<uintptr_t>(run.output.data()));
    EXPECT_EQ(machine_number, machine);
    EXPECT_EQ(heap_start, test_heap_base());
    EXPECT_EQ(heap_end, test_heap_base() + 0x10000);
    EXPECT_EQ(heap_alloc_count, 0);
    EXPECT_EQ(heap_next, heap_start) << "released before returning";
}

TEST_F(UnpackTest, FailuresHaltWithTheDecoderMessage)
{
    struct failure_case {
        const char *what;
        void (*damage)(uint8_t *start, uint8_t *end);
        const char *message;
    };
    // Each damage function gets the payload's bounds. e[-4] to e[-1] are the trailer, so e[-5] is
    // the last byte before it. The one-short case lowers the lowest trailer byte without a borrow,
    // so it relies on that byte being nonzero: 0x1205 becomes 0x1204.
    const failure_case cases[] = {
        {"wrong magic", [](uint8_t *s, uint8_t *) { s[0] ^= 1; }, "Input is not in the XZ format (wrong magic bytes)"},
        {"damaged data", [](uint8_t *s, uint8_t *e) { s[(e - s) / 2] ^= 0x10; }, "XZ-compressed data is corrupt"},
        {"damaged footer", [](uint8_t *, uint8_t *e) { e[-5] ^= 0xff; }, "XZ-compressed data is corrupt"},
        // The trailer bounds the output: one byte less than the stream
        // produces and the stream is corrupt, with nothing written past it.
        {"trailer one short", [](uint8_t *, uint8_t *e) { e[-4] -= 1; }, "XZ-compressed data is corrupt"},
        {"trailer zero", [](uint8_t *, uint8_t *e) { e[-4] = e[-3] = e[-2] = e[-1] = 0; },
         "XZ-compressed data is corrupt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // All rows share one fixture object, so the payload, globals, capture and output are
        // renewed by hand. Otherwise the flipped magic byte of the first row would still be there
        // in the next ones.
        TearDown();
        SetUp();
        c.damage(payload_start, payload_end);
        // Read after the damage, so this is the size the driver sees. The cast keeps a top byte of
        // 0x80 or more from being shifted into an int's sign bit.
        const uint32_t bound = trailer()[0] | trailer()[1] << 8 | trailer()[2] << 16 | uint32_t(trailer()[3]) << 24;
        EXPECT_TRUE(runs_into_halt(call_unpack_kernel, &run));
        EXPECT_EQ(captured().output, std::vector<std::string>{"Uncompressing Kovra..."});
        EXPECT_EQ(captured().halts, std::vector<std::string>{c.message});
        EXPECT_EQ(heap_alloc_count, 0) << "released before the message";
        // Rows that leave the trailer alone have a bound equal to the original size and skip the
        // scan. With a zero trailer the scan starts at 0 and covers the whole buffer.
        if (bound < original.size()) {
            for (size_t i = bound; i < run.output.size(); ++i)
                ASSERT_EQ(run.output[i], 0xc5) << "written past the trailer's size at " << i;
        }
    }
}

TEST_F(UnpackTest, TooSmallHeapRunsOutOfMemory)
{
    // Without captures the lambda converts to the function pointer runs_into_halt expects. It
    // differs from call_unpack_kernel just in ending the heap after 4096 bytes.
    auto small_heap = [](void *context) {
        auto *r = static_cast<driver_run *>(context);
        const uintptr_t heap = test_heap_base();
        unpack_kernel(reinterpret_cast<uintptr_t>(r->output.data()), heap, heap + 4096, machine);
    };
    EXPECT_TRUE(runs_into_halt(small_heap, &run));
    EXPECT_EQ(captured().halts, std::vector<std::string>{"XZ decompressor ran out of memory"});
    EXPECT_EQ(heap_alloc_count, 0);
}

// If the error callback ever returned, the driver would still halt, with its
// own message after the decoder's.
TEST_F(UnpackTest, ReturningCallbackStillHalts)
{
    payload_start[0] ^= 1;
    // The allowance of 1 is used up by the decoder's message, whose halt returns. The driver's own
    // halt then finds returns_left at 0 and jumps back, which leaves two entries in halts.
    EXPECT_TRUE(runs_into_halt(call_unpack_kernel, &run, 1));
    EXPECT_EQ(captured().halts, (std::vector<std::string>{"Input is not in the XZ format (wrong magic bytes)",
                                                          "decompressor returned an error"}));
    EXPECT_EQ(captured().output, std::vector<std::string>{"Uncompressing Kovra..."});
}

} // namespace
