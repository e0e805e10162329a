#include <gtest/gtest.h>

#include "decoder_globals.h"
#include "heap.h"
#include "seams.h"

namespace {

uintptr_t address(void *p) { return reinterpret_cast<uintptr_t>(p); }

struct HeapTest : testing::Test {
    void SetUp() override { reset_decoder_globals(); }
};

TEST_F(HeapTest, AllocationsFollowEachOtherRoundedToFour)
{
    heap_start = test_heap_base() + 1; // an unaligned start is rounded up first
    struct step {
        int32_t size;
        uintptr_t offset; // from the aligned base; ~0 for null
        int32_t count;
    };
    const step steps[] = {
        {5, 4, 1},        // the first block starts at heap_start rounded up
        {0, 12, 2},       // 4 + 5 rounded up; a 0-byte block still counts
        {3, 12, 3},       // same place: the 0-byte block ended there
        {-1, ~0u, 3},     // a negative size changes nothing
        {100, 16, 4},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.size);
        const uintptr_t next_before = heap_next;
        void *p = heap_alloc(s.size);
        if (s.offset == ~0u) {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(heap_next, next_before);
        } else {
            EXPECT_EQ(address(p), test_heap_base() + s.offset);
        }
        EXPECT_EQ(heap_alloc_count, s.count);
    }
}

TEST_F(HeapTest, BlockMustEndBelowHeapEnd)
{
    // 64 KiB region: ending exactly at heap_end is refused, one byte less is not.
    EXPECT_EQ(heap_alloc(0x10000), nullptr);
    EXPECT_EQ(heap_alloc_count, 0);
    EXPECT_EQ(heap_next, heap_start + 0x10000) << "a refused request still moves heap_next";
    EXPECT_EQ(heap_alloc(1), nullptr) << "later requests fail too";

    reset_decoder_globals();
    EXPECT_EQ(address(heap_alloc(0xffff)), heap_start);
    EXPECT_EQ(heap_alloc(0), nullptr) << "the last byte of the region is never handed out";
}

TEST_F(HeapTest, ReleasingEveryBlockStartsAgainAtHeapStart)
{
    void *a = heap_alloc(40);
    void *b = heap_alloc(7);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    heap_release(b);
    EXPECT_EQ(heap_alloc_count, 1);
    EXPECT_NE(heap_next, heap_start) << "memory comes back only as a whole";
    heap_release(a);
    EXPECT_EQ(heap_alloc_count, 0);
    EXPECT_EQ(heap_next, heap_start);
    EXPECT_EQ(heap_alloc(40), a) << "the same addresses are reused";

    // After a refusal, releasing everything makes the heap usable again.
    EXPECT_EQ(heap_alloc(0x20000), nullptr);
    heap_release(a);
    EXPECT_EQ(heap_alloc(16), a);
}

// A request whose end wraps past the top of the address space is refused and
// must leave heap_next at or above heap_end, so that every later request
// fails; a wrapped heap_next would lie below heap_end (or be 0, which means
// "not started") and hand out memory that is not the heap's.
TEST_F(HeapTest, WrappingRequestKeepsTheHeapClosed)
{
    struct wrap_case {
        uintptr_t next;
        int32_t size;
    };
    const uintptr_t top = UINTPTR_MAX;
    const wrap_case cases[] = {
        {top - 3, 8},              // rounded start fits, end wraps
        {top - 1, 0},              // the rounding itself wraps
        {top & ~uintptr_t(3), 4},  // end is exactly 2^N: wraps to 0
        {top - 0x7ffffffe, INT32_MAX}, // the largest size
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.next << " + " << c.size);
        reset_decoder_globals();
        heap_end = top; // a heap reaching the top, so only the wrap can refuse
        heap_next = c.next;
        EXPECT_EQ(heap_alloc(c.size), nullptr);
        EXPECT_GE(heap_next, heap_end);
        EXPECT_EQ(heap_alloc_count, 0);
        EXPECT_EQ(heap_alloc(1), nullptr) << "a later small request fails too";
        EXPECT_EQ(heap_alloc(0), nullptr);
    }
}

} // namespace
