/*
 * Checks the two ARM run-time division routines through fixed cases, a pseudo-random sweep checked
 * against the definition of division, and zero divisors. The zero cases go through
 * divide_reaches_zero_report, which arms a jump back to the test before dividing; a division by
 * zero outside it traps.
 */
#include <gtest/gtest.h>

#include "lib_names.h"

namespace {

uint32_t quotient_of(uint32_t n, uint32_t d) { return __aeabi_uidiv(n, d); }
// The pair holds the quotient in its low 32 bits. Both wrappers exist to give the routines the
// signature that divide_reaches_zero_report takes.
uint32_t quotient_from_pair(uint32_t n, uint32_t d) { return static_cast<uint32_t>(__aeabi_uidivmod(n, d)); }

TEST(Divide, Table)
{
    struct divide_case {
        uint32_t n, d, q, r;
    };
    const divide_case cases[] = {
        {0, 1, 0, 0},
        {0xffffffff, 1, 0xffffffff, 0},
        {0xffffffff, 0xffffffff, 1, 0},
        {1, 0xffffffff, 0, 1},
        {0xfffffffe, 0xffffffff, 0, 0xfffffffe},
        {12345, 12345, 1, 0},
        {1, 7, 0, 1},
        {7, 7, 1, 0},
        {100, 10, 10, 0},
        {1234567890, 10000, 123456, 7890},
        {0xffffffff, 10, 429496729, 5},
        {0xffffffff, 0x80000000, 1, 0x7fffffff},
        {0x80000001, 0x40000001, 1, 0x40000000},
        {0x80000000, 3, 715827882, 2},
        {0xffffffff, 0x10000, 0xffff, 0xffff},
        {0xdeadbeef, 0x1234, 0xc3ba5, 0x76b},
        {0x7fffffff, 2, 0x3fffffff, 1},
        {3000, 48, 62, 24},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.n << " / " << c.d);
        EXPECT_EQ(__aeabi_uidiv(c.n, c.d), c.q);
        const uint64_t pair = __aeabi_uidivmod(c.n, c.d);
        EXPECT_EQ(static_cast<uint32_t>(pair), c.q);
        EXPECT_EQ(static_cast<uint32_t>(pair >> 32), c.r);
    }
}

TEST(Divide, AgreesWithTheHardwareOverASweep)
{
    uint32_t x = 0x12345678;
    for (int i = 0; i < 20000; ++i) {
        // Wraps modulo 2^32 from a fixed start, so every run tests the same numbers.
        x = x * 1664525u + 1013904223u;
        const uint32_t n = x;
        // The shift runs from 0 to 30, giving divisors from full width down to 1 or 3. Setting the
        // low bit keeps the divisor from being zero.
        const uint32_t d = (x >> (i % 31)) | 1u;
        const uint64_t pair = __aeabi_uidivmod(n, d);
        // On ARM the compiler turns these into library calls too, so the
        // check is against the definition: n == q * d + r with r < d.
        const uint32_t q = static_cast<uint32_t>(pair), r = static_cast<uint32_t>(pair >> 32);
        ASSERT_LT(r, d);
        // The product is taken in 64 bits, so a quotient that is too large cannot wrap round to n.
        ASSERT_EQ(static_cast<uint64_t>(q) * d + r, n) << n << " / " << d;
    }
}

TEST(Divide, ZeroDivisorReachesTheReport)
{
    // The count runs on for the whole process, so only its growth is checked.
    const int before = division_by_zero_reports();
    EXPECT_TRUE(divide_reaches_zero_report(quotient_of, 5));
    EXPECT_TRUE(divide_reaches_zero_report(quotient_from_pair, 0));
    EXPECT_EQ(division_by_zero_reports(), before + 2);
}

#if defined(__arm__)
uint32_t divide_with_operator(uint32_t n, uint32_t d) { return n / d; }
uint32_t remainder_with_operator(uint32_t n, uint32_t d) { return n % d; }

// `/` and `%` in compiled ARM code call the routines under their ABI names.
TEST(Divide, OperatorsUseTheRoutine)
{
    EXPECT_TRUE(divide_reaches_zero_report(divide_with_operator, 9));
    EXPECT_TRUE(divide_reaches_zero_report(remainder_with_operator, 9));
    // volatile keeps the compiler from working out the results itself.
    volatile uint32_t n = 1000001, d = 1000;
    EXPECT_EQ(n / d, 1000u);
    EXPECT_EQ(n % d, 1u);
}
#endif

} // namespace
