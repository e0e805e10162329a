/*
 * Runs the formatter over tables of format strings and compares the stored text and the returned
 * length with expected values, or the text alone with the C library's snprintf. The table cases go
 * through text(), which formats into a large stack buffer, and expect_all(). The tests about
 * cut-off output call format_text directly, because they choose the size and look at the bytes
 * behind it.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "format.h"

namespace {

struct formatted {
    std::string format; // for the failure message
    std::string text;   // what was stored, up to the terminator
    int32_t length;     // what format_text returned
};

// The result must stay below 512 bytes: a longer one would be cut in the buffer but counted whole
// in the length, and the two checks would disagree.
formatted text(const char *format, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int32_t length = format_text_va(buffer, sizeof buffer, format, args);
    va_end(args);
    // The copy stops at the first zero byte, so a zero stored in the middle shows as a text
    // shorter than the returned length.
    return {format, std::string(buffer), length};
}

std::string bytes(std::initializer_list<uint8_t> list)
{
    return std::string(list.begin(), list.end());
}

struct format_case {
    formatted got;
    std::string want;
};

void expect_all(const format_case *cases, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const format_case &c = cases[i];
        EXPECT_EQ(c.got.text, c.want) << "format \"" << c.got.format << "\" (case " << i << ")";
        EXPECT_EQ(c.got.length, static_cast<int32_t>(c.want.size())) << "format \"" << c.got.format << "\"";
    }
}

TEST(Format, StoresAtMostSizeBytesAndCountsTheWholeText)
{
    struct size_case {
        uint32_t size;
        const char *stored;
    };
    // Size 5 leaves room for 4 characters and the terminator. Size 10 still loses the last letter
    // to the terminator; 11 is the first size that holds all 10.
    const size_case cases[] = {{0, ""}, {1, ""}, {5, "abcd"}, {10, "abcdefghi"}, {11, "abcdefghij"}};
    for (const size_case &c : cases) {
        char buffer[16];
        std::memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(format_text(buffer, c.size, "abcdefghij"), 10) << c.size;
        // With size 0 not even a terminator is stored, so the buffer holds no string that
        // EXPECT_STREQ could read.
        if (c.size == 0) {
            EXPECT_EQ(buffer[0], 'X') << "size 0 stores nothing";
            continue;
        }
        EXPECT_STREQ(buffer, c.stored) << c.size;
        for (size_t i = c.size; i < sizeof buffer; ++i)
            EXPECT_EQ(buffer[i], 'X') << "byte " << i << " written with size " << c.size;
    }
}

TEST(Format, WidthsFlagsAndPrecisions)
{
    // A precision switches the 0 flag off, so %08.3d makes three digits and fills up with spaces;
    // the minus flag beats 0 as well. A negative width given through * means left-justified, while
    // a negative precision counts as none.
    const format_case cases[] = {
        {text("%5d", -42), "  -42"},
        {text("%-5d", 42), "42   "},
        {text("%05d", -42), "-0042"},
        {text("% 05d", 42), " 0042"},
        {text("%+05d", 42), "+0042"},
        {text("%+d %+d", 0, -1), "+0 -1"},
        {text("%+u % u", 7u, 7u), "7 7"},
        {text("%08.3d", 5), "     005"},
        {text("%-08d", 5), "5       "},
        {text("%3d", 12345), "12345"},
        {text("%*d", 4, 1), "   1"},
        {text("%*d", -4, 3), "3   "},
        {text("%.*d", -1, 7), "7"},
        {text("%-*d|", -3, 1), "1  |"},
        {text("%0*d", 5, -3), "-0003"},
    };
    expect_all(cases, std::size(cases));
}

TEST(Format, AlternateFormsAndZeroPrecision)
{
    // With #, octal gets a leading zero only if the digits lack one: 8 with precision 4 is already
    // 0010. A zero value with precision 0 has no digits and gets no 0x either, yet octal keeps its
    // single 0.
    const format_case cases[] = {
        {text("%x", 255), "ff"},
        {text("%X", 255), "FF"},
        {text("%#x", 255), "0xff"},
        {text("%#X", 255), "0XFF"},
        {text("%#x", 0), "0x0"},
        {text("%#.0x", 0), ""},
        {text("%#.0x", 1), "0x1"},
        {text("%#08x", 255), "0x0000ff"},
        {text("%#o", 8), "010"},
        {text("%#o", 0), "0"},
        {text("%#.0o", 0), "0"},
        {text("%#.4o", 8), "0010"},
        {text("%o", 8), "10"},
        {text("%#d", 5), "5"},
        {text("%.0d", 0), ""},
        {text("%.0u", 0), ""},
        {text("%5.0d|", 0), "     |"},
        {text("%.0hhu", 24), "24"},
        {text("%p", reinterpret_cast<void *>(0x1234)), "00001234"},
        {text("%#p", nullptr), "0x00000000"},
        {text("%10p", reinterpret_cast<void *>(0xabcdef12)), "  abcdef12"},
        {text("%llp", reinterpret_cast<void *>(0x10)), "00000010"},
    };
    expect_all(cases, std::size(cases));
}

TEST(Format, LengthModifiers)
{
    // The argument is cut to the named size first and then read as signed or unsigned: 0x18000 as
    // hu leaves 0x8000, which is 32768, and the same bits as hd are -32768.
    const format_case cases[] = {
        {text("%hd", 0x8000), "-32768"},
        {text("%hu", 0x18000), "32768"},
        {text("%hhd", 0x80), "-128"},
        {text("%hhu", 0x1ff), "255"},
        {text("%hhx", 0xabc), "bc"},
        {text("%ld", -5), "-5"},
        {text("%lx", 0xd00dfeedu), "d00dfeed"},
        {text("%llu", ~0ull), "18446744073709551615"},
        {text("%lld", INT64_MIN), "-9223372036854775808"},
        {text("%llx", 0x123456789abcdef0ull), "123456789abcdef0"},
        {text("%llo", ~0ull), "1777777777777777777777"},
        {text("%d", INT32_MIN), "-2147483648"},
        {text("%u", 0xffffffffu), "4294967295"},
        // The argument after a 64-bit one is still found.
        {text("%llu %d", 1ull << 40, 9), "1099511627776 9"},
    };
    expect_all(cases, std::size(cases));
}

TEST(Format, StringsAndCharacters)
{
    const char *null_text = nullptr;
    // The text for a null string comes out whole or not at all, so precision 5 gives nothing for
    // its 6 characters. The 0 flag pads strings with spaces, and %c ignores a precision and keeps
    // the low byte, 0x41 of 0x141.
    const format_case cases[] = {
        {text("%s", "hello"), "hello"},
        {text("%.3s", "hello"), "hel"},
        {text("%8s", "hi"), "      hi"},
        {text("%-8s", "hi"), "hi      "},
        {text("%08s", "hi"), "      hi"},
        {text("%s", null_text), "(null)"},
        {text("%.5s", null_text), ""},
        {text("%.6s", null_text), "(null)"},
        {text("%c%c%5c", 'A', 'B', 'Z'), "AB    Z"},
        {text("%-3c|", 'q'), "q  |"},
        {text("%.0c", 'q'), "q"},
        {text("%c", 0x141), "A"},
    };
    expect_all(cases, std::size(cases));
}

TEST(Format, PercentAndUnknownConversions)
{
    // An unknown conversion, or a format that ends inside one, stops the output there, and the
    // length counts just what came before. A percent sign with a width is such a conversion, not a
    // literal one.
    const format_case cases[] = {
        {text("a%%b"), "a%b"},
        {text("ab%zd cd", 5), "ab"},
        {text("x%5%y"), "x"},
        {text("%hl", 1), ""},
        {text("tail%"), "tail"},
        {text("tail%-#"), "tail"},
        {text("%hhh", 1), ""},
    };
    expect_all(cases, std::size(cases));
}

TEST(Format, WideStringsBecomeUtf8)
{
    // One unit each for one, two and three bytes, a surrogate pair for U+10000 in four bytes, then
    // a high surrogate without its partner and a lone low one, which both become U+FFFD.
    const char16_t mixed[] = {0x41, 0xe9, 0x20ac, 0xd800, 0xdc00, 0xd800, 0x42, 0xdc00, 0};
    const char16_t euro_after_a[] = {0x41, 0x20ac, 0};
    const char16_t high_then_a[] = {0xd800, 0x41, 0};
    const char16_t euro[] = {0x20ac, 0};
    const char16_t two_byte[] = {0x7ff, 0x80, 0};
    const char16_t *null_wide = nullptr;
    // Width and precision count UTF-8 bytes, and a character is not split: A and the euro need 1 +
    // 3 bytes, so precision 3 keeps only the A. A high surrogate is taken from precision 4 on,
    // even where it ends as the three-byte U+FFFD. %lc stores nothing for 0.
    const format_case cases[] = {
        {text("%ls", mixed), bytes({0x41, 0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xf0, 0x90, 0x80, 0x80, 0xef, 0xbf, 0xbd,
                                    0x42, 0xef, 0xbf, 0xbd})},
        {text("%ls", two_byte), bytes({0xdf, 0xbf, 0xc2, 0x80})},
        {text("%.3ls", euro_after_a), "A"},
        {text("%.4ls", euro_after_a), bytes({0x41, 0xe2, 0x82, 0xac})},
        {text("%.3ls", high_then_a), ""},
        {text("%.2ls", high_then_a), ""},
        {text("%.4ls", high_then_a), bytes({0xef, 0xbf, 0xbd, 0x41})},
        {text("%6ls", euro), bytes({' ', ' ', ' ', 0xe2, 0x82, 0xac})},
        {text("%-6ls|", euro), bytes({0xe2, 0x82, 0xac, ' ', ' ', ' ', '|'})},
        {text("%ls", null_wide), "(null)"},
        {text("%.3ls", null_wide), ""},
        {text("%lc", 0x20ac), bytes({0xe2, 0x82, 0xac})},
        {text("%lc|", 0), "|"},
        {text("%lc", 0x120ac), bytes({0xe2, 0x82, 0xac})},
        {text("%lc", 0xd800), bytes({0xef, 0xbf, 0xbd})},
        {text("%.0lc", 0x41), "A"},
        {text("%4lc", 0xe9), bytes({' ', ' ', 0xc3, 0xa9})},
    };
    expect_all(cases, std::size(cases));
}

TEST(Format, WideCharacterThatDoesNotFitEndsTheStoredText)
{
    const char16_t units[] = {'A', 'A', 'A', 'A', 'A', 'A', 0x20ac, 'B', 0};
    // Size 9 has 8 bytes for text; the six As leave 2, too few for the euro, and the B that would
    // fit is dropped as well. The return value stays 6 + 3 + 1 = 10.
    struct cut_case {
        uint32_t size;
        // An expected text with the B is written as two literals, because a hex escape would take
        // the B as another digit.
        const char *stored;
    };
    // The euro sign needs its three bytes and a terminator behind the six As.
    const cut_case cases[] = {{9, "AAAAAA"}, {10, "AAAAAA\xe2\x82\xac"}, {11, "AAAAAA\xe2\x82\xac" "B"},
                              {7, "AAAAAA"}, {4, "AAA"}};
    for (const cut_case &c : cases) {
        char buffer[16];
        std::memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(format_text(buffer, c.size, "%ls", units), 10) << c.size;
        EXPECT_STREQ(buffer, c.stored) << c.size;
        for (size_t i = c.size; i < sizeof buffer; ++i)
            EXPECT_EQ(buffer[i], 'X') << "byte " << i << " written with size " << c.size;
    }
}

// Decimal output uses no 64-bit division; the C library's does.  Values at
// every group and 16-bit boundary, and a spread of others.
TEST(Format, DecimalAgreesWithTheCLibrary)
{
    std::vector<uint64_t> values = {0, 1, 9, 10, 9999, 10000, 65535, 65536, 99999999, 100000000,
                                    4294967295ull, 4294967296ull, 281474976710655ull, 281474976710656ull,
                                    9999999999999999999ull, 10000000000000000000ull, ~0ull};
    // Stops at 10 to the 18th: one more multiplication still fits into 64 bits and ends the loop,
    // so the power does not wrap round.
    for (uint64_t power = 1; power <= 1000000000000000000ull; power *= 10) {
        values.push_back(power - 1);
        values.push_back(power);
    }
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 2000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The growing shift spreads the magnitudes, from up to 64 bits at i = 0 down to a single
        // bit at i = 63.
        values.push_back(x >> (i % 64));
    }
    for (uint64_t v : values) {
        char want[32];
        std::snprintf(want, sizeof want, "%" PRIu64, v);
        EXPECT_EQ(text("%llu", v).text, want);
        std::snprintf(want, sizeof want, "%" PRId64, static_cast<int64_t>(v));
        EXPECT_EQ(text("%lld", static_cast<int64_t>(v)).text, want);
    }
}

// Integer layout follows the C library's rules except for "#" with x and the
// value 0 (0x0 here), which the grid leaves out.
TEST(Format, IntegerLayoutAgreesWithTheCLibrary)
{
    const char *flags[] = {"", "-", "+", " ", "#", "0", "-0", "+0", " 0", "#0", "-#", "+ "};
    const char *widths[] = {"", "1", "6", "12"};
    const char *precisions[] = {"", ".", ".0", ".1", ".3", ".8"};
    const char conversions[] = {'d', 'i', 'u', 'o', 'x', 'X'};
    const int values[] = {0, 1, -1, 42, -42, 255, 0x7fffffff, INT32_MIN};
    for (const char *flag : flags)
        for (const char *width : widths)
            for (const char *precision : precisions)
                for (char conversion : conversions)
                    for (int value : values) {
                        if (std::strchr(flag, '#') && (conversion == 'x' || conversion == 'X') && value == 0)
                            continue;
                        const std::string format = std::string("%") + flag + width + precision + conversion;
                        char want[64];
                        std::snprintf(want, sizeof want, format.c_str(), value);
                        EXPECT_EQ(text(format.c_str(), value).text, want) << format << " of " << value;
                    }
}

TEST(Format, DigitHelpers)
{
    // The helpers take the end of the field and fill the four bytes before it, so the fifth byte
    // stays the terminator. 1125520955 splits into 112552 and 955, which gets a leading zero.
    char digits[5] = {};
    EXPECT_EQ(split_base_10000(digits + 4, 1125520955u), 112552u);
    EXPECT_STREQ(digits, "0955");
    EXPECT_EQ(split_base_10000(digits + 4, 9999u), 0u);
    EXPECT_STREQ(digits, "9999");
    write_four_digits(digits + 4, 7);
    EXPECT_STREQ(digits, "0007");

    const char *cursor = "123x";
    EXPECT_EQ(read_field_number(&cursor, nullptr), 123);
    EXPECT_STREQ(cursor, "x");
    cursor = "x";
    EXPECT_EQ(read_field_number(&cursor, nullptr), 0);
    EXPECT_STREQ(cursor, "x") << "no digits leaves the cursor";
}

} // namespace
