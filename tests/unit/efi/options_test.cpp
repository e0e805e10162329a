#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "graphics.h"
#include "options.h"

namespace {

struct option_values {
    int32_t limit;
    uint8_t nokaslr, noinitrd, nochunk, novamap, pci_dma, cleared_by_efi;
    bool operator==(const option_values &) const = default;
};

std::ostream &operator<<(std::ostream &out, const option_values &v)
{
    return out << "{limit " << v.limit << ", nokaslr " << +v.nokaslr << ", noinitrd " << +v.noinitrd
               << ", nochunk " << +v.nochunk << ", novamap " << +v.novamap << ", pci_dma " << +v.pci_dma
               << ", cleared_by_efi " << +v.cleared_by_efi << "}";
}

option_values current_values()
{
    return {message_level_limit, opt_nokaslr,   opt_noinitrd,       opt_nochunk,
            opt_novamap,         opt_disable_early_pci_dma, opt_cleared_by_efi};
}

// Taken before any test runs: the values the stub starts with.
const option_values first_values = current_values();
const graphics_request_record first_request = graphics_request;

constexpr option_values defaults = {7, 1, 0, 0, 0, 0, 0};

void reset_options()
{
    message_level_limit = defaults.limit;
    opt_nokaslr = defaults.nokaslr;
    opt_noinitrd = defaults.noinitrd;
    opt_nochunk = defaults.nochunk;
    opt_novamap = defaults.novamap;
    opt_disable_early_pci_dma = defaults.pci_dma;
    opt_cleared_by_efi = defaults.cleared_by_efi;
    graphics_request = {};
}

option_values after(const char *line)
{
    reset_options();
    std::string copy = line;
    apply_boot_options(copy.data());
    return current_values();
}

option_values with(int32_t limit, uint8_t nochunk = 0, uint8_t novamap = 0, uint8_t pci_dma = 0)
{
    option_values v = defaults;
    v.limit = limit;
    v.nochunk = nochunk;
    v.novamap = novamap;
    v.pci_dma = pci_dma;
    return v;
}

class Options : public ::testing::Test {
protected:
    void TearDown() override { reset_options(); }
};

TEST_F(Options, FirstValues)
{
    EXPECT_EQ(first_values, defaults);
    EXPECT_EQ(first_request.kind, 0u);
    EXPECT_EQ(first_request.width, 0u);
    EXPECT_EQ(first_request.height, 0u);
    EXPECT_EQ(first_request.format, 0);
    EXPECT_EQ(first_request.depth, 0u);
}

TEST_F(Options, KeywordsAndTheirOrder)
{
    struct line_case {
        const char *line;
        option_values want;
    };
    const line_case cases[] = {
        {"", defaults},
        {"quiet", with(4)},
        {"quiet=1", with(4)}, // the value of "quiet" is not looked at
        {"Quiet", defaults},
        {"quiet2", defaults},
        {"  quiet  ", with(4)},
        {"quiet efi=debug", with(10)},
        {"efi=debug quiet", with(4)},
        {"efi=novamap,debug", with(10, 0, 1)},
        {"efi=nochunk,novamap", with(7, 1, 1)},
        {"efi=novamap efi=debug", with(10, 0, 0)},
        {"efi=nochunk efi=", with(7, 0, 0)},
        {"efi=disable_early_pci_dma", with(7, 0, 0, 1)},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", with(7, 0, 0, 0)},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", with(7, 0, 0, 0)},
        {"efi=disable_early_pci_dma efi=novamap", with(7, 0, 1, 1)},
        {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", with(7, 0, 0, 0)},
        {"efi=nochunkx", defaults},
        {"efi=xnochunk", defaults},
        {"efi=,nochunk,", with(7, 1)},
        {"efi=\" nochunk\"", defaults}, // elements are not trimmed
        {"efi", defaults},
        {"efi debug", defaults},
        {"EFI=debug", defaults},
        {"-- quiet", defaults},
        {"--=1 quiet", with(4)},
        {"quiet -- efi=debug", with(4)},
        {"\"efi=novamap\"", with(7, 0, 1)},
        {"efi=\"novamap,debug\"", with(10, 0, 1)},
        {"quiet\xc2\xa0" "noinitrd", {7, 1, 1, 0, 0, 0, 0}}, // the C2 byte stays in the first token
        {"quiet\xa0" "efi=debug", with(10)},
        {"root=/dev/vda quiet console=ttyAMA0", with(4)},
    };
    for (const line_case &c : cases)
        EXPECT_EQ(after(c.line), c.want) << '"' << c.line << '"';
}

TEST_F(Options, FlagsWithoutLists)
{
    reset_options();
    opt_nokaslr = 0;
    std::string line = "nokaslr noinitrd=0";
    apply_boot_options(line.data());
    EXPECT_EQ(opt_nokaslr, 1);
    EXPECT_EQ(opt_noinitrd, 1) << "the value of noinitrd is not looked at";

    reset_options();
    opt_cleared_by_efi = 1;
    EXPECT_EQ(negated_efi_option_flag(), 0);
    line = "efi";
    apply_boot_options(line.data());
    EXPECT_EQ(opt_cleared_by_efi, 1) << "efi without a value changes nothing";
    line = "efi=anything";
    apply_boot_options(line.data());
    EXPECT_EQ(opt_cleared_by_efi, 0);
    EXPECT_EQ(negated_efi_option_flag(), 1);
}

TEST_F(Options, VideoHandsOnlyEfifbValuesOn)
{
    struct video_case {
        const char *line;
        uint32_t kind;
    };
    const video_case cases[] = {
        {"video=efifb:list", graphics_request_list},
        {"video=efifb:", graphics_request_none},
        {"video=other:list", graphics_request_none},
        {"video=efifbx:list", graphics_request_none},
        {"video", graphics_request_none},
        {"video=efifb:list video=efifb:auto", graphics_request_auto},
        {"video=efifb:auto video=efifb:junk", graphics_request_auto},
        {"video=efifb:mode=2 -- video=efifb:list", graphics_request_mode},
    };
    for (const video_case &c : cases) {
        after(c.line);
        EXPECT_EQ(graphics_request.kind, c.kind) << c.line;
    }
}

TEST_F(Options, Tokens)
{
    struct token {
        std::string name;
        bool has_value;
        std::string value;
        bool operator==(const token &) const = default;
    };
    struct token_case {
        std::string line;
        std::vector<token> want;
    };
    const token_case cases[] = {
        {"\"efi=novamap\"", {{"efi", true, "novamap"}}},
        {"a=\"b c\"", {{"a", true, "b c"}}},
        {"=x=y", {{"=x", true, "y"}}},
        {"k=v=w", {{"k", true, "v=w"}}},
        {"a\"b c\"d e", {{"a\"b c\"d", false, ""}, {"e", false, ""}}},
        {"\"two words\" next", {{"two words", false, ""}, {"next", false, ""}}},
        {"x=\"\" y", {{"x", true, ""}, {"y", false, ""}}},
        {"a=\"b", {{"a", true, "b"}}},
        {"\"", {{"", false, ""}}},
        {"a\tb\nc\rd", {{"a", false, ""}, {"b", false, ""}, {"c", false, ""}, {"d", false, ""}}},
        {"quiet\xc2\xa0" "debug", {{"quiet\xc2", false, ""}, {"debug", false, ""}}},
        {"empty= last", {{"empty", true, ""}, {"last", false, ""}}},
    };
    for (const token_case &c : cases) {
        std::vector<char> line(c.line.begin(), c.line.end());
        line.push_back(0);
        std::vector<token> got;
        for (char *cursor = skip_blank_chars(line.data()); *cursor;) {
            char *name, *value;
            cursor = split_option_token(cursor, &name, &value);
            got.push_back({name, value != nullptr, value ? value : ""});
            ASSERT_LT(got.size(), 10u);
        }
        EXPECT_EQ(got.size(), c.want.size()) << c.line;
        for (size_t i = 0; i < got.size() && i < c.want.size(); ++i) {
            EXPECT_EQ(got[i].name, c.want[i].name) << c.line << " token " << i;
            EXPECT_EQ(got[i].has_value, c.want[i].has_value) << c.line << " token " << i;
            EXPECT_EQ(got[i].value, c.want[i].value) << c.line << " token " << i;
        }
    }
}

TEST_F(Options, CharacterClassesTheParserTests)
{
    for (unsigned c = 0; c < 256; ++c) {
        const bool blank = (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        EXPECT_EQ(is_blank_char(static_cast<char>(c)), blank) << std::hex << c;
        EXPECT_EQ((char_class_table.of[c] & (char_class_digit | char_class_hex_letter)) != 0, hex) << std::hex << c;
    }
    EXPECT_EQ(char_class_table.of[0xa0], char_class_space | char_class_hard_space);
    EXPECT_EQ(char_class_table.of[0x85], 0) << "0x80-0x9f are in no class";
}

TEST_F(Options, CommaListsAndSubstrings)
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
    const char line[] = "root=x dtb=a.dtb dtb=b";
    EXPECT_EQ(find_substring(line, "dtb="), line + 7) << "the first place";
    EXPECT_EQ(find_substring(line, "DTB="), nullptr);
}

TEST_F(Options, CompareBounded)
{
    struct compare_case {
        const char *a, *b;
        size_t n;
        int want;
    };
    const compare_case cases[] = {
        {"ab", "ac", 1, 0},   {"ab", "ac", 2, -1},        {"ac", "ab", 2, 1},     {"\xff", "\x01", 1, 1},
        {"abc", "abd", 0, 0}, {"ab", "ab", 100, 0},       {"ab", "abc", 3, -1},   {"a\0x", "a\0y", 3, 0},
    };
    for (const compare_case &c : cases)
        EXPECT_EQ(compare_bounded(c.a, c.b, c.n), c.want) << c.a << " / " << c.b << " over " << c.n;
}

TEST_F(Options, Numbers)
{
    struct number_case {
        const char *text;
        uint32_t base;
        uint64_t value;
        size_t end; // offset where the digits end
    };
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
    EXPECT_EQ(parse_signed_number("0x80000000", nullptr, 0), INT32_MIN);
    EXPECT_EQ(parse_signed_number("-0x10", nullptr, 0), -16);
}

TEST_F(Options, IntegerListsAndSizes)
{
    struct take_case {
        const char *text;
        int want;
        int32_t value;
        const char *rest;
    };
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

    const void *options = "x";
    uint32_t size = 2;
    load_options_hook_noop(&options, &size);
    EXPECT_STREQ(static_cast<const char *>(options), "x");
    EXPECT_EQ(size, 2u);
}

} // namespace
