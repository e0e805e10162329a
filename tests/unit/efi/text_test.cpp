#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text.h"

namespace {

TEST(Text, CharacterClassesTheStubTests)
{
    for (unsigned c = 0; c < 256; ++c) {
        const bool blank = (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        // From 0x80 on the cast gives a negative value where char is signed, so the function must
        // not use its argument as an index unconverted.
        EXPECT_EQ(is_blank_char(static_cast<char>(c)), blank) << std::hex << c;
        EXPECT_EQ((char_class_table.of[c] & (char_class_digit | char_class_hex_letter)) != 0, hex) << std::hex << c;
    }
    EXPECT_EQ(char_class_table.of[0xa0], char_class_space | char_class_hard_space);
    EXPECT_EQ(char_class_table.of[0x85], 0) << "0x80-0x9f are in no class";
}

TEST(Text, CommaListsAndSubstrings)
{
    struct list_case {
        const char *list, *item;
        int want;
    };
    const list_case lists[] = {
        {"a,b,c", "b", 1}, {"a,b,c", "c", 1}, {"a,b,c", "a", 1}, {"ab,c", "a", 0}, {"a,bc", "b", 0},
        {"", "a", 0},      {",a,", "a", 1},   {" a", "a", 0},    {"a ,b", "a", 0}, {"debug", "debug", 1},
    };
    for (const list_case &c : lists)
        EXPECT_EQ(comma_list_contains(c.list, c.item), c.want) << c.list << " / " << c.item;

    const char abc[] = "abc";
    EXPECT_EQ(find_substring(abc, ""), abc);
    EXPECT_EQ(find_substring("ab", "abc"), nullptr);
    EXPECT_EQ(find_substring(abc, "bc"), abc + 1);
    EXPECT_EQ(find_substring(abc, "abc"), abc);
    const char line[] = "disk=x dtb=a.dtb dtb=b";
    EXPECT_EQ(find_substring(line, "dtb="), line + 7) << "the first place";
    EXPECT_EQ(find_substring(line, "DTB="), nullptr);
}

TEST(Text, CompareBounded)
{
    struct compare_case {
        const char *a, *b;
        size_t n;
        int want;
    };
    // Bytes compare as unsigned, so 0xff is above 0x01. The comparison ends at a shared
    // terminator, so "a\0x" equals "a\0y" over 3, and a length of 0 compares nothing.
    const compare_case cases[] = {
        {"ab", "ac", 1, 0},   {"ab", "ac", 2, -1},        {"ac", "ab", 2, 1},     {"\xff", "\x01", 1, 1},
        {"abc", "abd", 0, 0}, {"ab", "ab", 100, 0},       {"ab", "abc", 3, -1},   {"a\0x", "a\0y", 3, 0},
    };
    for (const compare_case &c : cases)
        EXPECT_EQ(compare_bounded(c.a, c.b, c.n), c.want) << c.a << " / " << c.b << " over " << c.n;
}

TEST(Text, Numbers)
{
    struct number_case {
        const char *text;
        uint32_t base;
        uint64_t value;
        size_t end; // offset where the digits end
    };
    // In base 0 the prefix 0x counts only with a hex digit behind it: "0xg" is read as octal 0 and
    // ends at offset 1. In base 16 the prefix is skipped anyway, so the same text ends at 2. "019"
    // is octal and stops before the 9. Blanks and signs are not accepted.
    const number_case cases[] = {
        {"0x1f", 0, 31, 4},
        {"0X1F", 0, 31, 4},
        {"0x", 0, 0, 1},
        {"0xg", 0, 0, 1},
        {"019", 0, 1, 2},
        {"0", 0, 0, 1},
        {"42,", 0, 42, 2},
        {"0xg", 16, 0, 2},
        {"0x10", 16, 16, 4},
        {"ff", 16, 255, 2},
        {"12a", 10, 12, 2},
        {" 12", 10, 0, 0},
        {"-12", 10, 0, 0},
        {"18446744073709551615", 10, ~0ull, 20},
        {"18446744073709551616", 10, 0, 20}, // modulo 2^64
        {"777", 8, 511, 3},
        {"789", 8, 7, 1},
    };
    for (const number_case &c : cases) {
        const char *end = nullptr;
        EXPECT_EQ(parse_unsigned_number(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
        EXPECT_EQ(end, c.text + c.end) << c.text << " base " << c.base;
    }
    EXPECT_EQ(parse_unsigned_number("99", nullptr, 10), 99u) << "the end pointer is optional";

    const char *end = nullptr;
    EXPECT_EQ(parse_signed_number("-12x", &end, 10), -12);
    EXPECT_STREQ(end, "x");
    // The value does not fit a positive int32_t and wraps to the lowest one.
    EXPECT_EQ(parse_signed_number("0x80000000", nullptr, 0), INT32_MIN);
    EXPECT_EQ(parse_signed_number("-0x10", nullptr, 0), -16);
}

TEST(Text, IntegerListsAndSizes)
{
    struct take_case {
        const char *text;
        int want;
        int32_t value;
        const char *rest;
    };
    // The result is 0 for no integer, 1 for an integer, 2 when a comma followed and was taken, and
    // 3 when a dash followed and was left for the caller. A lone "-" does not move the cursor.
    const take_case takes[] = {
        {"5,6", 2, 5, "6"}, {"5-9", 3, 5, "-9"}, {"5", 1, 5, ""}, {"-3,", 2, -3, ""},
        {"x", 0, 0, "x"},   {"", 0, 0, ""},      {"-", 0, 0, "-"}, {"7x", 1, 7, "x"},
    };
    for (const take_case &c : takes) {
        const char *cursor = c.text;
        int32_t value = 0;
        EXPECT_EQ(take_list_integer(&cursor, &value), c.want) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_STREQ(cursor, c.rest) << c.text;
    }
    EXPECT_EQ(take_list_integer(nullptr, nullptr), 0);
    const char *null_cursor = nullptr;
    EXPECT_EQ(take_list_integer(&null_cursor, nullptr), 0);

    struct list_case {
        const char *text;
        int32_t count;
        std::vector<int32_t> want; // element 0 first
        const char *rest;
    };
    // Element 0 holds the number of values and takes one of the `count` places: with 4, "1,3-5,9"
    // stores 1, 3 and 4 and stops in front of the 9. With a count of 0 the values are only
    // counted, giving 5. A falling range such as 6-2 ends the list before its 6 is counted.
    const list_case lists[] = {
        {"1,3-5,9", 10, {5, 1, 3, 4, 5, 9}, ""},
        {"1,3-5,9", 4, {3, 1, 3, 4}, "9"},
        {"1,2", 1, {0}, "1,2"},
        {"1,3-5,9", 0, {5}, ""},
        {"4,6-2,8", 10, {1, 4}, "-2,8"},
        {"-2--1,0", 10, {3, -2, -1, 0}, ""},
        {"2,x", 10, {1, 2}, "x"},
        {"", 10, {0}, ""},
    };
    for (const list_case &c : lists) {
        // Filled with -99 so that an unwritten element shows; what lies past the expected elements
        // is cut off and not compared.
        std::vector<int32_t> values(12, -99);
        const char *rest = collect_integer_list(c.text, c.count, values.data());
        values.resize(c.want.size());
        EXPECT_EQ(values, c.want) << c.text << " into " << c.count;
        EXPECT_STREQ(rest, c.rest) << c.text << " into " << c.count;
    }

    struct size_case {
        const char *text;
        uint64_t value;
        const char *rest;
    };
    // A letter of either case shifts the number left, by 10 for K up to 60 for E. The result is
    // kept modulo 2^64: 32E is 2^5 x 2^60 = 2^65, so 0. An unknown letter stays in the rest.
    const size_case sizes[] = {
        {"4K", 4096, ""},        {"2m", 2u << 20, ""},       {"1G,", 1u << 30, ","},
        {"3T", 3ull << 40, ""},  {"1p", 1ull << 50, ""},     {"1E", 1ull << 60, ""},
        {"32E", 0, ""},          {"0x10k", 16 << 10, ""},    {"12", 12, ""},
        {"5x", 5, "x"},
    };
    for (const size_case &c : sizes) {
        const char *rest = nullptr;
        EXPECT_EQ(parse_scaled_size(c.text, &rest), c.value) << c.text;
        EXPECT_STREQ(rest, c.rest) << c.text;
    }
}

} // namespace
