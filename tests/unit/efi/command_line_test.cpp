#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "command_line.h"
#include "console.h"
#include "fake_firmware/fake_firmware.h"
#include "options.h"
#include "system_table.h"

namespace {

constexpr uint64_t ram_base = 0x48000000;
constexpr uint64_t ram_size = 0x10000;

// A list carries its own length, so a 0 unit in the middle survives; text built from a plain
// pointer would end there.
std::u16string units(std::initializer_list<char16_t> list)
{
    return std::u16string(list.begin(), list.end());
}

// Avoids hex escapes in a literal, where the A after 0xbd would be read as one more hex digit.
std::string bytes(std::initializer_list<uint8_t> list)
{
    return std::string(list.begin(), list.end());
}

std::u16string widen(const std::string &ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

std::u16string console_text(const fake::firmware &fw)
{
    std::u16string all;
    for (const std::u16string &call : fw.console)
        all += call;
    return all;
}

class CommandLine : public FakeFirmwareTest {
protected:
    // The settings are globals outside the fake, so a level of 4 or 10 left by a parsing test
    // would reach the next test.
    void TearDown() override
    {
        message_level_limit = 7;
        opt_noinitrd = 0;
        FakeFirmwareTest::TearDown();
    }

    // Converts `options` (LoadOptionsSize = `size_bytes`) and checks that the
    // pool buffer is exactly as long as the size the conversion reports.
    std::string convert(const void *options, uint32_t size_bytes, uint32_t *size_out)
    {
        EFI_LOADED_IMAGE_PROTOCOL image = {};
        image.LoadOptions = const_cast<void *>(options);
        image.LoadOptionsSize = size_bytes;
        char *line = command_line_from_load_options(&image, size_out);
        // A marker keeps a failed conversion apart from an empty line.
        if (!line)
            return "<null>";
        EXPECT_EQ(fw->pool.at(line).size, *size_out) << "buffer of exactly the counted length plus one";
        EXPECT_EQ(fw->pool.at(line).type, EfiLoaderData);
        std::string text = line;
        system_table->BootServices->FreePool(line);
        return text;
    }
};

TEST_F(CommandLine, LoadOptionsBecomeUtf8)
{
    const std::string a1023(1023, 'a');
    // With the added c this is 1025 bytes, two over the limit of 1023, and the cut falls on the
    // blank at offset 1000.
    const std::string blank_at_1000 = std::string(1000, 'a') + " " + std::string(23, 'b');
    // 1027 bytes: the blank at offset 503 lies between quotes, so the cut goes back to the one at
    // offset 1 and leaves x.
    const std::string quoted = "x " + std::string("\"") + std::string(500, 'a') + " " + std::string(522, 'a') + "\"";
    // A euro sign takes 3 bytes: 341 of them fill 1023 exactly, while 342 need 1026 and hold no
    // blank to cut at.
    const std::u16string euros_341(341, 0x20ac), euros_342(342, 0x20ac);
    std::string euros_341_utf8;
    for (int i = 0; i < 341; ++i)
        euros_341_utf8 += "\xe2\x82\xac";
    struct line_case {
        const char *name;
        std::u16string options;
        int32_t size_bytes; // -1: the whole string without its terminator
        std::string line;
        // Counts the terminator, so an empty line has size 1. It is checked apart from the text,
        // which convert reads only up to the first zero byte: for the high surrogate before a line
        // feed the text is A, yet the size is 5.
        uint32_t size;
        int32_t cut_message; // -1: none
    };
    const line_case cases[] = {
        {"empty", u"", -1, "", 1, -1},
        {"one byte", u"a", 1, "", 1, -1},
        {"odd last byte", u"ab", 3, "a", 2, -1},
        {"stops at a line feed", u"quiet\ndebug", -1, "quiet", 6, -1},
        {"stops at a 0 unit", units({'a', 0, 'b'}), 6, "a", 2, -1},
        {"bound by the size", u"abcdef", 6, "abc", 4, -1},
        {"1023 bytes whole", widen(a1023), -1, a1023, 1024, -1},
        {"cut at the last blank", widen(blank_at_1000 + "c"), -1, std::string(1000, 'a'), 1001, 1000},
        {"no blank to cut at", widen(a1023 + "a"), -1, "", 1, 0},
        {"blank inside quotes is no cut point", widen(quoted), -1, "x", 2, 1},
        {"euro signs count 3", euros_341, -1, euros_341_utf8, 1024, -1},
        {"one euro sign too many", euros_342, -1, "", 1, 0},
        {"two-byte character", units({0xe9}), -1, bytes({0xc3, 0xa9}), 3, -1},
        {"surrogate pair", units({0xd83d, 0xde00}), -1, bytes({0xf0, 0x9f, 0x98, 0x80}), 5, -1},
        {"lone high surrogate inside", units({0xd800, 'A'}), -1, bytes({0xef, 0xbf, 0xbd, 'A'}), 5, -1},
        {"lone low surrogate", units({0xdc00}), -1, bytes({0xef, 0xbf, 0xbd}), 4, -1},
        {"lone high surrogate before a line feed", units({'A', 0xd800, '\n', 'B'}), -1, "A", 5, -1},
        {"lone high surrogate as the last unit", units({'A', 0xd800}), -1, "A", 2, -1},
    };
    for (const line_case &c : cases) {
        fw->console.clear();
        // Two bytes a unit. Explicit sizes can be odd: 3 bytes hold one whole unit, and the last
        // byte is dropped.
        const uint32_t size_bytes = c.size_bytes >= 0 ? static_cast<uint32_t>(c.size_bytes)
                                                      : static_cast<uint32_t>(c.options.size() * 2);
        uint32_t size = 0;
        EXPECT_EQ(convert(c.options.data(), size_bytes, &size), c.line) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
        const std::u16string message =
            c.cut_message < 0 ? u""
                              : u"EFI stub: ERROR: Command line is too long: truncated to " +
                                    widen(std::to_string(c.cut_message)) + u" bytes\r\n";
        EXPECT_EQ(console_text(*fw), message) << c.name;
    }
}

TEST_F(CommandLine, NoLoadOptionsGiveAnEmptyLine)
{
    uint32_t size = 0;
    EXPECT_EQ(convert(nullptr, 0, &size), "");
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(convert(nullptr, 64, &size), "") << "a null pointer with a size";
    EXPECT_EQ(size, 1u);
}

TEST_F(CommandLine, FailedAllocationGivesNullAndLeavesTheSize)
{
    fake::fail(fake::AllocatePool, EFI_OUT_OF_RESOURCES);
    uint32_t size = 1234;
    EXPECT_EQ(convert(u"quiet", 10, &size), "<null>");
    EXPECT_EQ(size, 1234u);
}

// Load options need no terminator: with the last unit at the end of mapped
// memory, nothing past LoadOptionsSize may be read.
TEST_F(CommandLine, NothingPastTheLoadOptionsIsRead)
{
    ASSERT_TRUE(fake::map_ram(ram_base, ram_size, EfiBootServicesData));
    const uint64_t end = ram_base + ram_size;
    struct edge_case {
        std::u16string options;
        std::string line;
    };
    const edge_case cases[] = {
        {u"kovra.root=ramdisk", "kovra.root=ramdisk"},
        {units({'a', 0xd800}), "a"},
        {units({'a', 0xd83d, 0xde00}), bytes({'a', 0xf0, 0x9f, 0x98, 0x80})},
    };
    for (const edge_case &c : cases) {
        const size_t size_bytes = c.options.size() * 2;
        char16_t *at = reinterpret_cast<char16_t *>(static_cast<uintptr_t>(end - size_bytes));
        std::memcpy(at, c.options.data(), size_bytes);
        uint32_t size = 0;
        EXPECT_EQ(convert(at, static_cast<uint32_t>(size_bytes), &size), c.line);
    }
}

TEST_F(CommandLine, ParsingWorksOnAFreedCopy)
{
    char line[] = "  quiet \"noinitrd\" efi=\"debug\"  ";
    const std::string before = line;
    EXPECT_EQ(parse_boot_options(line), EFI_SUCCESS);
    EXPECT_EQ(line, before) << "the line handed to the kernel keeps its quotes and blanks";
    // quiet alone would give 4; efi=debug comes later in the line and wins with 10.
    EXPECT_EQ(message_level_limit, 10);
    EXPECT_EQ(opt_noinitrd, 1);
    // The request log outlives the free: 32 characters and a terminator make 33 bytes.
    EXPECT_EQ(fw->pool_requests, std::vector<size_t>{before.size() + 1});
    EXPECT_TRUE(fw->pool.empty()) << "the copy is freed";
}

TEST_F(CommandLine, ParsingSeesAtMost1023Bytes)
{
    // 1017 bytes and the 6 of the blank and quiet make exactly 1023. With one x more the final t
    // falls outside, and the remaining quie is no option.
    const std::string seen = std::string(1017, 'x') + " quiet";
    EXPECT_EQ(parse_boot_options(seen.c_str()), EFI_SUCCESS);
    EXPECT_EQ(message_level_limit, 4);

    // The first parse left 4, which would hide whether the second changed anything.
    message_level_limit = 7;
    const std::string unseen = std::string(1018, 'x') + " quiet";
    EXPECT_EQ(parse_boot_options(unseen.c_str()), EFI_SUCCESS);
    EXPECT_EQ(message_level_limit, 7);
    EXPECT_EQ(fw->pool_requests.back(), 1024u);
}

TEST_F(CommandLine, ParsingFailuresAndNullLines)
{
    EXPECT_EQ(parse_boot_options(nullptr), EFI_SUCCESS);
    EXPECT_EQ(fake::calls(fake::AllocatePool), 0u);

    fake::fail(fake::AllocatePool, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(parse_boot_options("quiet"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(message_level_limit, 7) << "nothing was parsed";
    EXPECT_TRUE(fw->console.empty()) << "no message of its own";
}

} // namespace
