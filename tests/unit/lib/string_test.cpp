#include <gtest/gtest.h>

#include <cstring>

#include "lib_names.h"

namespace {

// Reduces a comparison result to -1, 0 or 1, so results of 37 and 1 both satisfy a wanted 1.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(String, Lengths)
{
    EXPECT_EQ(lib_strlen(""), 0u);
    EXPECT_EQ(lib_strlen("a"), 1u);
    // The space ends the \xff escape, which would otherwise swallow "abc" as hex digits; 2 high
    // bytes + 1 space + 3 letters = 6.
    EXPECT_EQ(lib_strlen("\x80\xff abc"), 6u);

    // The bound is never read past: the array has no terminator at all.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    struct bound_case {
        const char *s;
        size_t max, want;
    };
    const bound_case cases[] = {
        {"hello", 0, 0}, {"hello", 3, 3}, {"hello", 5, 5}, {"hello", 6, 5},
        {"hello", SIZE_MAX, 5}, {"", 10, 0}, {unterminated, 4, 4}, {unterminated, 2, 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lib_strnlen(c.s, c.max), c.want) << c.max;
}

TEST(String, CompareSigns)
{
    struct compare_case {
        const char *a, *b;
        int want;
    };
    const compare_case cases[] = {
        {"", "", 0},          {"abc", "abc", 0},     {"abc", "abd", -1},   {"abd", "abc", 1},
        {"ab", "abc", -1},    {"abc", "ab", 1},      {"", "a", -1},
        {"\x80", "\x7f", 1},  {"\x7f", "\x80", -1},  {"a\xff", "a\x01", 1}, // unsigned bytes
        {"\xff", "", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sign(lib_strcmp(c.a, c.b)), c.want) << '"' << c.a << "\" vs \"" << c.b << '"';
}

TEST(String, FindLastCharacter)
{
    const char s[] = "a/b/c";
    EXPECT_EQ(lib_strrchr(s, '/'), s + 3);
    EXPECT_EQ(lib_strrchr(s, 'a'), s);
    EXPECT_EQ(lib_strrchr(s, 'x'), nullptr);
    EXPECT_EQ(lib_strrchr(s, '\0'), s + 5) << "the terminator itself is found";
    const char empty[] = "";
    EXPECT_EQ(lib_strrchr(empty, '\0'), empty);
    EXPECT_EQ(lib_strrchr(empty, 'a'), nullptr);
    const char high[] = "\xe9x\xe9";
    EXPECT_EQ(lib_strrchr(high, 0xe9), high + 2) << "the int converts to char";

    // Every byte value, and ints on either side of a byte, as the C library finds them.
    const char *const texts[] = {"", "a/b/c", "//", "\xe9x\xe9", "abc\x80\xff", "xx\x01"};
    for (const char *t : texts)
        for (int c = -256; c < 512; ++c)
            EXPECT_EQ(lib_strrchr(t, c), std::strrchr(t, c)) << '"' << t << "\" " << c;
}

} // namespace
