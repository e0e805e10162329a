#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "graphics.h"
#include "options.h"
#include "text.h"

namespace {

// Member order matters: current_values() and the brace initialisers fill this by position, so a
// new flag has to take the same place in each.
struct option_values {
    int32_t limit;
    uint8_t nokaslr, noinitrd, nochunk, novamap, pci_dma, cleared_by_efi;
    bool operator==(const option_values &) const = default;
};

// Unary plus promotes the uint8_t flags to int; without it the stream would write them as
// characters, a NUL byte for 0.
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

// The parser takes a non-const char pointer, so the literal is copied into a writable string that
// lives until the snapshot is taken.
option_values after(const char *line)
{
    reset_options();
    std::string copy = line;
    apply_boot_options(copy.data());
    return current_values();
}

// Starts from the defaults, so nokaslr stays 1 and noinitrd 0; a row that expects otherwise spells
// out the seven values.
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
        {"kovra.root=ramdisk quiet console=uart0", with(4)},
    };
    for (const line_case &c : cases)
        EXPECT_EQ(after(c.line), c.want) << '"' << c.line << '"';
}

TEST_F(Options, FlagsWithoutLists)
{
    reset_options();
    // Starts at 0 because the default is already 1 and would hide a keyword that did nothing.
    opt_nokaslr = 0;
    std::string line = "nokaslr noinitrd=0";
    apply_boot_options(line.data());
    EXPECT_EQ(opt_nokaslr, 1);
    EXPECT_EQ(opt_noinitrd, 1) << "the value of noinitrd is not looked at";

    reset_options();
    opt_cleared_by_efi = 1;
    EXPECT_EQ(negated_efi_option_flag(), 0);
    // No reset between the two lines: the 1 set above has to survive the bare "efi" and then be
    // cleared by an efi= value, even one holding an unknown word.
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
    // An accepted value replaces the earlier request, so list then auto ends at auto, while junk
    // leaves auto standing.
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
    // The first '=' after the first character splits name from value: "=x=y" gives "=x" and "y",
    // "k=v=w" gives "k" and "v=w". Quotes keep blanks inside a token; they are dropped around a
    // whole token or value but stay in the middle of a name.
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
        // The splitter has to return a cursor already past the blanks, since skip_blank_chars()
        // runs just once per line.
        for (char *cursor = skip_blank_chars(line.data()); *cursor;) {
            char *name, *value;
            cursor = split_option_token(cursor, &name, &value);
            got.push_back({name, value != nullptr, value ? value : ""});
            // The longest row has four tokens; this bound ends the loop if the cursor stops
            // advancing.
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

TEST_F(Options, LoadOptionsHookChangesNothing)
{
    const void *options = "x";
    uint32_t size = 2;
    load_options_hook_noop(&options, &size);
    EXPECT_STREQ(static_cast<const char *>(options), "x");
    EXPECT_EQ(size, 2u);
}

} // namespace
