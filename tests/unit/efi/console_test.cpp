/*
 * Checks how UTF-8 text and log messages reach the firmware console as UTF-16. The tests write
 * through console_write_utf8 or log_message, then compare the recording, call by call where the
 * split into chunks matters and joined into one string where it does not. Loops over cases end and
 * begin the recording again so that no output carries over.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.h"
#include "console_recording.h"

namespace {

class Console : public ::testing::Test {
protected:
    void SetUp() override
    {
        console_recording_begin();
        message_level_limit = 7;
    }
    void TearDown() override
    {
        // log_message reads this global, and a case may leave it at -1, which silences even plain
        // text.
        message_level_limit = 7;
        console_recording_end();
    }

    static std::u16string everything()
    {
        std::u16string all;
        for (const std::u16string &call : console_recording())
            all += call;
        return all;
    }
};

std::u16string units(std::initializer_list<char16_t> list)
{
    return std::u16string(list.begin(), list.end());
}

std::u16string widen(const std::string &ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

TEST_F(Console, EmptyTextMakesNoCallAndLineFeedBecomesCrLf)
{
    console_write_utf8("");
    EXPECT_TRUE(console_recording().empty());

    console_write_utf8("\n");
    EXPECT_EQ(console_recording(), std::vector<std::u16string>{u"\r\n"});
}

TEST_F(Console, LongTextGoesOutInChunksOfAtMost127Units)
{
    // A chunk is sent once fewer than two of its 127 units are free, so single units stop at 126:
    // 300 is 126 + 126 + 48.
    console_write_utf8(std::string(300, 'a').c_str());
    ASSERT_EQ(console_recording().size(), 3u);
    EXPECT_EQ(console_recording()[0].size(), 126u);
    EXPECT_EQ(console_recording()[1].size(), 126u);
    EXPECT_EQ(console_recording()[2].size(), 48u);
    EXPECT_EQ(everything(), std::u16string(300, u'a'));
}

TEST_F(Console, TwoUnitCharactersAreNeverSplitAcrossChunks)
{
    struct chunk_case {
        std::string text;
        std::vector<size_t> sizes;
    };
    // With 125 units there is still room for a pair, which fills the chunk to 127. With 126 the
    // line feed's CR and LF move together to the next chunk.
    const chunk_case cases[] = {
        {std::string(125, 'a') + "\n", {127}},
        {std::string(125, 'a') + "\xf0\x9f\x98\x80" + "b", {127, 1}},
        {std::string(126, 'a') + "\n", {126, 2}},
    };
    for (const chunk_case &c : cases) {
        console_recording_end();
        console_recording_begin();
        console_write_utf8(c.text.c_str());
        std::vector<size_t> sizes;
        for (const std::u16string &call : console_recording())
            sizes.push_back(call.size());
        EXPECT_EQ(sizes, c.sizes) << c.text.size() << " bytes";
    }
}

TEST_F(Console, Utf8AcceptedAndRejected)
{
    struct utf8_case {
        const char *name;
        std::string bytes;
        std::u16string want;
    };
    // A valid sequence is decoded: f0 9f 98 80 is U+1F600, the pair d83d de00. In an invalid one
    // each byte becomes a unit of the same value, so c0 80 gives 00c0 0080 and nothing is dropped.
    // The literal with A is split since A would otherwise be read as a hex digit.
    const utf8_case cases[] = {
        {"two bytes", "\xc3\xa9", units({0x00e9})},
        {"three bytes", "\xe2\x82\xac", units({0x20ac})},
        {"four bytes", "\xf0\x9f\x98\x80", units({0xd83d, 0xde00})},
        {"highest", "\xf4\x8f\xbf\xbf", units({0xdbff, 0xdfff})},
        {"overlong pair", "\xc0\x80", units({0x00c0, 0x0080})},
        {"overlong triple", "\xe0\x9f\xbf", units({0x00e0, 0x009f, 0x00bf})},
        {"encoded surrogate", "\xed\xa0\x80", units({0x00ed, 0x00a0, 0x0080})},
        {"above U+10FFFF", "\xf4\x90\x80\x80", units({0x00f4, 0x0090, 0x0080, 0x0080})},
        {"ends inside a sequence", "\xe2\x82", units({0x00e2, 0x0082})},
        {"broken by ASCII", "\xe2" "A", units({0x00e2, 0x0041})},
        {"lone continuation", "\x80", units({0x0080})},
        {"five leading ones", "\xf8\x88\x80\x80\x80", units({0x00f8, 0x0088, 0x0080, 0x0080, 0x0080})},
        {"all ones", "\xff", units({0x00ff})},
        {"line feed in text", "a\xc3\xa9\nb", units({'a', 0x00e9, '\r', '\n', 'b'})},
    };
    for (const utf8_case &c : cases) {
        console_recording_end();
        console_recording_begin();
        console_write_utf8(c.bytes.c_str());
        EXPECT_EQ(everything(), c.want) << c.name;
    }
}

TEST_F(Console, LevelLimits)
{
    struct level_case {
        int32_t limit;
        const char *format;
        std::u16string printed;
        int32_t result;
    };
    // An octal escape ends after three digits, so \0017 is byte 1 and the level digit 7. A
    // levelled message is printed if its level is below the limit: at 7, level 6 passes and 7 does
    // not. Text marked c or without a header gets no prefix and needs only a limit of 0 or more.
    // The result counts the formatted bytes without header, prefix or added CR: info and its line
    // feed give 5.
    const level_case cases[] = {
        {7, "\0017DEBUG: d\n", u"", 0},
        {10, "\0017DEBUG: d\n", u"EFI stub: DEBUG: d\r\n", 9},
        {7, "\0016info\n", u"EFI stub: info\r\n", 5},
        {4, "\0013ERROR: e\n", u"EFI stub: ERROR: e\r\n", 9},
        {4, "\0014WARNING: w\n", u"", 0},
        {4, "\0016info\n", u"", 0},
        {0, "\0010zero", u"", 0},
        {1, "\0010zero", u"EFI stub: zero", 4},
        {0, "\001cmore", u"more", 4},
        {0, "plain", u"plain", 5},
        {10, "\001cmore", u"more", 4},
        {7, "\0019nine", u"\x01" u"9nine", 6},
        {7, "\0018eight", u"\x01" u"8eight", 7},
        {7, "\001", u"\x01", 1},
        {7, "\0016", u"EFI stub: ", 0},
        {-1, "\0013ERROR: e", u"", 0},
        {-1, "\001cmore", u"", 0},
        {-1, "plain", u"", 0},
        {-1, "\001", u"", 0},
    };
    for (const level_case &c : cases) {
        console_recording_end();
        console_recording_begin();
        message_level_limit = c.limit;
        // Adding 1 keeps the header's unprintable first byte out of the trace.
        EXPECT_EQ(log_message(c.format), c.result) << "limit " << c.limit << ", format " << c.format + 1;
        EXPECT_EQ(everything(), c.printed) << "limit " << c.limit << ", format " << c.format + 1;
    }
}

TEST_F(Console, PrefixAndTextAreSeparateWrites)
{
    EXPECT_EQ(log_message("\0016Value %d of %s\n", 42, "x"), 14);
    EXPECT_EQ(console_recording(), (std::vector<std::u16string>{u"EFI stub: ", u"Value 42 of x\r\n"}));
}

TEST_F(Console, MessagesAreCutAfter255Bytes)
{
    const std::string exact(255, 'x');
    EXPECT_EQ(log_message("%s", exact.c_str()), 255);
    EXPECT_EQ(everything(), widen(exact));

    console_recording_end();
    console_recording_begin();
    // 257 bytes, so z and the line feed are lost; the marker brings its own line end, and the
    // result is -1 instead of a length.
    const std::string longer = std::string(255, 'y') + "z\n";
    EXPECT_EQ(log_message("\0013%s", longer.c_str()), -1);
    EXPECT_EQ(everything(), u"EFI stub: " + widen(std::string(255, 'y')) + u"[Message truncated]\r\n");
}

} // namespace
