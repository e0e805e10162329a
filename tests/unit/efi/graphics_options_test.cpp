/*
 * Feeds option strings to parse_framebuffer_options and compares the global graphics_request it
 * leaves behind. parsed() puts a chosen record into the global, runs the parser and returns a copy
 * of the fields, so one case does not influence the next. The fixture clears the global after each
 * of its tests. The prefix test works on plain strings and needs no fixture.
 */
#include <gtest/gtest.h>

#include "graphics.h"

namespace {

// In the tables kind 1 is a mode number, 2 a resolution, 3 auto and 4 list; 0 means nothing was
// accepted. Format -1 stands for no colour order given, 0 for rgb and 1 for bgr.
struct request {
    uint32_t kind, width, height;
    int32_t format;
    uint8_t depth;
};

request parsed(const char *text, graphics_request_record before = {})
{
    graphics_request = before;
    parse_framebuffer_options(text);
    const graphics_request_record &r = graphics_request;
    return {r.kind, r.width, r.height, r.format, r.depth};
}

void expect_request(const char *text, const request &got, const request &want)
{
    EXPECT_EQ(got.kind, want.kind) << text;
    EXPECT_EQ(got.width, want.width) << text << " (mode or width)";
    EXPECT_EQ(got.height, want.height) << text;
    EXPECT_EQ(got.format, want.format) << text;
    EXPECT_EQ(got.depth, want.depth) << text;
}

class FramebufferOptions : public ::testing::Test {
protected:
    void TearDown() override { graphics_request = {}; }
};

TEST_F(FramebufferOptions, AcceptedAndIgnoredTokens)
{
    struct token_case {
        const char *text;
        request want;
    };
    // A token has to match to its end, and a bad one is skipped without stopping the list:
    // mode=3x,list still gives kind 4.
    const token_case cases[] = {
        {"", {0, 0, 0, 0, 0}},
        {"mode=3", {1, 3, 0, 0, 0}},
        {"mode=0x10", {1, 16, 0, 0, 0}},
        {"mode=010", {1, 8, 0, 0, 0}},
        {"mode=", {1, 0, 0, 0, 0}},
        {"1024x768", {2, 1024, 768, -1, 0}},
        {"1280x1024-bgr", {2, 1280, 1024, 1, 0}},
        {"1280x1024-rgb", {2, 1280, 1024, 0, 0}},
        {"800x600-16", {2, 800, 600, -1, 16}},
        {"800x600-288", {2, 800, 600, -1, 32}}, // the low 8 bits of the depth
        {"auto", {3, 0, 0, 0, 0}},
        {"list", {4, 0, 0, 0, 0}},
        {"autox", {0, 0, 0, 0, 0}},
        {"1024x768-rgb32", {0, 0, 0, 0, 0}},
        {"1024X768", {0, 0, 0, 0, 0}},
        {"1024x", {0, 0, 0, 0, 0}},
        {"1024x768-", {0, 0, 0, 0, 0}},
        {"1024x768-abc", {0, 0, 0, 0, 0}},
        {"x768", {0, 0, 0, 0, 0}},
        {"mode=3x", {0, 0, 0, 0, 0}},
        {"mode=3x,list", {4, 0, 0, 0, 0}},
        {",,list,", {4, 0, 0, 0, 0}},
        {"1024x768,auto", {3, 1024, 768, -1, 0}}, // the last token wins, earlier fields stay
        {"auto,1024x768", {2, 1024, 768, -1, 0}},
        {"mode=1,mode=2", {1, 2, 0, 0, 0}},
        {"1024x768,junk", {2, 1024, 768, -1, 0}},
        {"list,mode=4", {1, 4, 0, 0, 0}},
    };
    for (const token_case &c : cases)
        expect_request(c.text, parsed(c.text), c.want);
}

TEST_F(FramebufferOptions, OnlyTheFieldsOfTheKindAreWritten)
{
    // No field set here is zero, so one that the parser clears without need shows. After mode=7
    // only kind and width differ.
    graphics_request_record before = {};
    before.kind = graphics_request_resolution;
    before.width = 640;
    before.height = 480;
    before.format = 1;
    before.depth = 24;
    expect_request("list", parsed("list", before), {4, 640, 480, 1, 24});
    expect_request("mode=7", parsed("mode=7", before), {1, 7, 480, 1, 24});
    expect_request("junk", parsed("junk", before), {2, 640, 480, 1, 24});
}

TEST(StringHasPrefix, WholePrefixOnly)
{
    struct prefix_case {
        const char *text, *prefix;
        int want;
    };
    // An empty prefix fits any text, and a text shorter than the prefix does not match.
    const prefix_case cases[] = {
        {"mode=3", "mode=", 1}, {"mode", "mode=", 0}, {"", "", 1},         {"abc", "", 1},
        {"", "a", 0},           {"rgb", "rgb", 1},    {"rg", "rgb", 0},    {"Rgb", "rgb", 0},
        {"\xe9t\xe9", "\xe9", 1}, {"\x7f", "\xe9", 0},
    };
    for (const prefix_case &c : cases)
        EXPECT_EQ(string_has_prefix(c.text, c.prefix), c.want) << '"' << c.text << "\" \"" << c.prefix << '"';
}

} // namespace
