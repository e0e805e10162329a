// The choice of the graphics output and its mode, against the fake's
// graphics handles.  The record that each run fills tells which handle and
// which mode were described: every handle has its own framebuffer base.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.h"
#include "fake_firmware/fake_events.h"
#include "fake_firmware/fake_firmware.h"
#include "fake_firmware/fake_graphics.h"
#include "fake_firmware/fake_text_input.h"
#include "graphics.h"
#include "graphics_output.h"
#include "screen_description.h"
#include "system_table.h"

namespace {

using fake::graphics_mode;

// Together the masks cover bits 0 to 15 without a gap, so this layout counts as depth 16; red
// begins at bit 11, the position red_position_of() expects.
constexpr EFI_PIXEL_BITMASK masks_565 = {0xf800, 0x07e0, 0x001f, 0};
constexpr EFI_GRAPHICS_PIXEL_FORMAT rgb = PixelRedGreenBlueReserved8BitPerColor;
constexpr EFI_GRAPHICS_PIXEL_FORMAT bgr = PixelBlueGreenRedReserved8BitPerColor;
constexpr EFI_GRAPHICS_PIXEL_FORMAT blt = PixelBltOnly;

// Turns each char into one UTF-16 unit, which is right for ASCII text and nothing wider.
std::u16string widen(const std::string &ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

// Builds the whole console line, prefix and CR LF included, because the tests compare the complete
// console text and not a part of it.
std::u16string error_line(const std::string &text)
{
    return widen("EFI stub: ERROR: " + text + "\r\n");
}

// Goes through the global at each call instead of keeping a pointer, so it follows system_table
// wherever that points at the time.
EFI_BOOT_SERVICES *bs()
{
    return system_table->BootServices;
}

// The boot flow's size probe.
UINTN probe_handles()
{
    // With size zero and no buffer, LocateHandle refuses but stores the bytes needed. The result
    // is therefore a size in bytes, not a number of handles.
    UINTN size = 0;
    EXPECT_EQ(bs()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    return size;
}

// The boot flow's graphics step: the table is created, and dropped again when
// the choice fails.  Gives the record that stays installed, or null.
screen_description_record *graphics_step()
{
    UINTN size = 0;
    // Any other answer, such as the one for no graphics handle at all, ends the step before a
    // table is created, so there is nothing to drop.
    if (bs()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr) !=
        EFI_BUFFER_TOO_SMALL)
        return nullptr;
    screen_description_record *record = create_screen_description_table();
    // The null test comes first: without a table there is no record to fill, and the step then
    // returns null by the same path as a failed choice.
    if (record && configure_graphics_output(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size) != EFI_SUCCESS) {
        // The drop needs the pointer, so it comes before the pointer is cleared for the caller.
        drop_screen_description_table(record);
        record = nullptr;
    }
    return record;
}

void request(const char *option)
{
    // The request is a global that outlives a run. Without this reset an option from an earlier
    // case would still count when the next option, perhaps an empty one, is parsed.
    graphics_request = {};
    parse_framebuffer_options(option);
}

// Looks at raw bytes rather than named fields, so a stray write to any field of the record shows
// up, even one that no test reads.
bool is_zero(const screen_description_record &record)
{
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&record);
    for (size_t i = 0; i < sizeof record; ++i)
        if (bytes[i])
            return false;
    return true;
}

// Runs configure_graphics_output() alone, on a record held by the fixture, so these tests need no
// installed table. Those that do want the table call graphics_step() instead.
class GraphicsOutput : public FakeFirmwareTest {
protected:
    // Puts back the two globals that tests here change: the parsed request and the message level,
    // which one list test lowers to 4. Otherwise they would leak into whichever test runs next.
    void TearDown() override
    {
        graphics_request = {};
        message_level_limit = 7;
        FakeFirmwareTest::TearDown();
    }

    // Add the graphics handles and arrange the failures before calling this: the size is probed
    // here, from the handles present now. The probe is itself a LocateHandle call, so it counts in
    // the call totals that tests check.
    EFI_STATUS configure(const char *option)
    {
        request(option);
        const UINTN size = probe_handles();
        // Emptied for each run, so a record that is still zero after a failure proves that this
        // run wrote nothing to it.
        record = {};
        return configure_graphics_output(&record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
    }

    screen_description_record record{};
};

// What a firmware's graphics handle may get wrong beyond a refusal.
void without_interface(fake::graphics_output &out)
{
    // The handle still carries the GUID, so a lookup can succeed and yet hand back a null pointer;
    // checking the status alone would not be enough.
    fake::install_protocol(out.handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr);
}

void without_mode(fake::graphics_output &out)
{
    // Here the interface itself is present and the null sits one step further in, at its Mode
    // pointer.
    out.protocol.Mode = nullptr;
}

void short_current_information(fake::graphics_output &out)
{
    // The last field of the mode information is the 4-byte PixelsPerScanLine, so an answer 4 bytes
    // short lacks just the line length, though resolution and format are there.
    out.mode.SizeOfInfo = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) - 4;
}

TEST_F(GraphicsOutput, HandleChoice)
{
    // Filled by position, so the order of the members matters: {rgb, true, false, true} is a
    // marked RGB handle whose protocol is given out but whose mode has no information.
    struct handle_spec {
        EFI_GRAPHICS_PIXEL_FORMAT format;
        bool console_out = false;
        bool refuses_protocol = false;
        bool without_mode_information = false;
        // Null leaves the handle as the fake built it.
        void (*spoil)(fake::graphics_output &) = nullptr;
    };
    struct choice_case {
        const char *name;
        std::vector<handle_spec> handles;
        int chosen; // -1: none
    };
    // The marker decides among usable handles and does not make one usable. In the case with three
    // handles, handle 0 is usable but unmarked, handle 1 is marked but blit-only, and handle 2 is
    // both marked and usable, so 2 wins. The formats with the sign bit are there because, taken as
    // negative numbers, they would pass a check that has just an upper bound.
    const choice_case cases[] = {
        {"one usable handle", {{rgb}}, 0},
        {"the console-out marker wins", {{rgb}, {bgr, true}}, 1},
        {"without a marker the first usable one", {{blt}, {bgr}, {rgb}}, 1},
        {"blit-only never, even with the marker", {{blt, true}, {rgb}}, 1},
        {"a marker on a later usable handle", {{rgb}, {blt, true}, {PixelBitMask, true}}, 2},
        {"the first of two marked handles", {{rgb, true}, {bgr, true}}, 0},
        {"a handle whose protocol is refused", {{rgb, true, true}, {bgr}}, 1},
        {"a current mode without information", {{rgb, true, false, true}, {bgr}}, 1},
        {"a protocol found without an interface", {{rgb, true, false, false, without_interface}, {bgr}}, 1},
        {"a protocol without a mode", {{rgb, true, false, false, without_mode}, {bgr}}, 1},
        {"current information shorter than the record",
         {{rgb, true, false, false, short_current_information}, {bgr}},
         1},
        {"no usable current mode", {{blt}, {blt, true}}, -1},
        {"formats beyond the bit masks", {{PixelFormatMax}, {static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(0x7fffffff)}}, -1},
        {"formats with the sign bit",
         {{static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(0x80000000)}, {static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(0xffffffff)}},
         -1},
    };
    for (const choice_case &c : cases) {
        // A fresh firmware for each case, so that handles and call counts of the case before do
        // not take part.
        fake::start();
        for (size_t i = 0; i < c.handles.size(); ++i) {
            const handle_spec &h = c.handles[i];
            // The base encodes the index: handle 0 gets 0x10000000, handle 1 gets 0x20000000. The
            // check below turns the expected index into a base in the same way.
            const EFI_HANDLE handle = fake::add_graphics_output({.name = "gop " + std::to_string(i),
                                                                 .modes = {{800, 600, h.format, masks_565}},
                                                                 .frame_buffer_base = 0x10000000u * (i + 1),
                                                                 .console_out = h.console_out});
            // Limited to this handle and this GUID, so the other handles of the case still answer
            // and can be chosen.
            if (h.refuses_protocol)
                fake::fail(fake::HandleProtocol, EFI_UNSUPPORTED)
                    .for_handle(handle)
                    .for_guid(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
            if (h.without_mode_information)
                fake::graphics_output_of(handle).mode.Info = nullptr;
            // Runs last, on an output that is already complete, so each spoiler has to damage just
            // the one thing it is about.
            if (h.spoil)
                h.spoil(fake::graphics_output_of(handle));
        }
        const EFI_STATUS status = configure("");
        // With no usable handle the record must stay untouched as well, since a caller could
        // otherwise take half a description for a real one.
        if (c.chosen < 0) {
            EXPECT_EQ(status, EFI_NOT_FOUND) << c.name;
            EXPECT_TRUE(is_zero(record)) << c.name;
        } else {
            EXPECT_EQ(status, EFI_SUCCESS) << c.name;
            EXPECT_EQ(record.base_low, 0x10000000u * (c.chosen + 1)) << c.name;
        }
        // An empty option asks for no mode, so choosing a handle must neither switch modes nor
        // print anything about the handles it passed over.
        EXPECT_EQ(fake::calls(fake::GopSetMode), 0u) << c.name;
        EXPECT_EQ(fake::console_text(), u"") << c.name;
    }
}

TEST_F(GraphicsOutput, HandleBufferFailures)
{
    fake::add_graphics_output({.modes = {{800, 600}}});
    // The probe needs no pool memory, so the failure hits the handle buffer, before the second
    // LocateHandle call that would fill it.
    fake::fail(fake::AllocatePool, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(configure(""), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fake::calls(fake::LocateHandle), 1u) << "only the probe";

    fake::fail(fake::LocateHandle, EFI_BUFFER_TOO_SMALL).on_call(2);
    // The status of the failed LocateHandle is passed on as it is, not turned into the
    // EFI_NOT_FOUND that means no usable handle.
    EXPECT_EQ(configure(""), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(fake::calls(fake::HandleProtocol), 0u);
    EXPECT_TRUE(is_zero(record));
    EXPECT_TRUE(fw->pool.empty()) << "the handle buffer is freed";
}

// Firmware that claims more handles than the buffer it was given holds: the
// walk stays within the buffer (past it lie the pool's guard bytes, which
// AddressSanitizer watches and which are no handles).
EFI_STATUS locate_handle_overreporting(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *key, UINTN *size,
                                       EFI_HANDLE *buffer)
{
    const EFI_STATUS status = fake::locate_handle(type, guid, key, size, buffer);
    // Just the filling call is falsified; the size probe passes no buffer and stays truthful. With
    // two handles of 8 bytes, the buffer holds 16 bytes while the firmware then claims 32, that is
    // four handles.
    if (status == EFI_SUCCESS && buffer)
        *size += 2 * sizeof(EFI_HANDLE);
    return status;
}

TEST_F(GraphicsOutput, HandleCountStaysWithinTheBuffer)
{
    fake::add_graphics_output({.modes = {{800, 600}}, .frame_buffer_base = 0x10000000});
    fake::add_graphics_output({.modes = {{640, 480}}, .frame_buffer_base = 0x20000000});
    // Replaced after the handles are added and before configure(), so both the probe and the
    // filling call go through the wrapper.
    fw->boot_services.LocateHandle = locate_handle_overreporting;
    EXPECT_EQ(configure(""), EFI_SUCCESS);
    // Neither handle has the marker, so the walk has to go on to the end of the buffer before the
    // first usable one is settled on. That makes this the case where a wrong count would matter.
    EXPECT_EQ(record.base_low, 0x10000000u);
    EXPECT_EQ(fake::calls(fake::HandleProtocol), 4u) << "two handles, each with its marker probe";
}

// One display with modes for every kind of request.
std::vector<graphics_mode> display_modes()
{
    // The position in this list is the mode number that the options and expected results use, so a
    // mode inserted in the middle shifts them; add new ones at the end.
    return {
        {1024, 768, rgb},                                      // 0, current
        {800, 600, bgr},                                       // 1
        {1280, 1024, rgb},                                     // 2
        {1280, 1024, bgr},                                     // 3
        {1600, 1200, blt},                                     // 4: no framebuffer
        {1920, 1080, PixelBitMask, masks_565},                 // 5: depth 16
        {1920, 1200, rgb, {}, 0, /*refuses_query=*/true},      // 6
        {1024, 768, bgr},                                      // 7: the current resolution again
    };
}

// Gives the lowest bit of red: bit 0 for RGB, bit 16 for BGR. For bit masks it assumes masks_565,
// so a display with other masks needs a change here.
uint8_t red_position_of(const graphics_mode &mode)
{
    if (mode.format == PixelBitMask)
        return 11; // 565
    return mode.format == rgb ? 0 : 16;
}

TEST_F(GraphicsOutput, RequestedModes)
{
    struct mode_case {
        const char *option;
        std::vector<uint32_t> set_modes;
        uint32_t described;
        std::vector<uint32_t> queried;
        std::u16string console;
    };
    // The current mode is missing because its information is at hand without a QueryMode call. A
    // search that finds no match, or has to compare everything, asks for the rest in ascending
    // order.
    const std::vector<uint32_t> all_but_current = {1, 2, 3, 4, 5, 6, 7};
    // A search stops at its first match: "1280x1024" queries 1, then 2, and sets 2, although 3 has
    // the same size. "mode=010" is read as octal 8, past the last mode 7, so it fails without a
    // query. "auto" sets 5 with 2073600 pixels, as the larger mode 6 refuses its query and mode 4
    // has no framebuffer. Where two options are given, the later one counts.
    const mode_case cases[] = {
        {"", {}, 0, {}, u""},
        {"mode=0", {}, 0, {}, u""},
        {"mode=2", {2}, 2, {2}, u""},
        {"mode=0x3", {3}, 3, {3}, u""},
        {"mode=010", {}, 0, {}, error_line("Requested mode is invalid")}, // mode 8
        {"mode=6", {}, 0, {6}, error_line("Couldn't get mode information")},
        {"mode=4", {}, 0, {4}, error_line("Invalid PixelFormat")},
        {"1024x768", {}, 0, {}, u""}, // the current mode matches; mode 7 would too
        {"1024x768-bgr", {7}, 7, all_but_current, u""},
        {"1280x1024", {2}, 2, {1, 2}, u""},
        {"1280x1024-bgr", {3}, 3, {1, 2, 3}, u""},
        {"1280x1024-32", {2}, 2, {1, 2}, u""},
        {"1920x1080-16", {5}, 5, {1, 2, 3, 4, 5}, u""},
        {"1920x1080-rgb", {}, 0, all_but_current, error_line("Couldn't find requested mode")},
        {"1920x1200", {}, 0, all_but_current, error_line("Couldn't find requested mode")},
        {"1600x1200", {}, 0, all_but_current, error_line("Couldn't find requested mode")},
        {"auto", {5}, 5, all_but_current, u""},
        {"1024x768,auto", {5}, 5, all_but_current, u""},
        {"auto,mode=1", {1}, 1, {1}, u""},
    };
    const std::vector<graphics_mode> modes = display_modes();
    for (const mode_case &c : cases) {
        fake::start();
        const EFI_HANDLE display = fake::add_graphics_output({.modes = modes});
        // A request that cannot be met is no failure of the choice: the error line is printed and
        // the current mode is described instead.
        EXPECT_EQ(configure(c.option), EFI_SUCCESS) << c.option;
        const fake::graphics_output &out = fake::graphics_output_of(display);
        EXPECT_EQ(out.set_modes, c.set_modes) << c.option;
        EXPECT_EQ(out.queried, c.queried) << c.option;
        EXPECT_EQ(fake::console_text(), c.console) << c.option;
        EXPECT_EQ(record.width, modes[c.described].width) << c.option;
        EXPECT_EQ(record.height, modes[c.described].height) << c.option;
        // Width and height cannot tell modes 2 and 3 apart, nor 0 and 7; the position of red can.
        EXPECT_EQ(record.red_position, red_position_of(modes[c.described])) << c.option;
    }
}

// A QueryMode success without information, or with less than the record
// holds, is no description of the mode: every kind of request passes over
// it as over a refused one, and nothing past the answer is read (the fake's
// pool poisons the bytes behind each buffer).
TEST_F(GraphicsOutput, QueryModeAnswersShortOfTheRecordAreNotRead)
{
    graphics_mode no_information{1280, 1024}, ends_before_the_format{1280, 1024}, ends_before_the_line{1280, 1024};
    no_information.without_info = true;
    // Version and the two resolution fields take the first 12 bytes, so the answer stops right
    // before the pixel format.
    ends_before_the_format.info_size = 12;
    // Everything up to the masks is present in 32 bytes; the line length at the end is missing.
    ends_before_the_line.info_size = 32;
    // The heading counts the broken mode 1, as the range comes from the number of modes, but no
    // line is printed for it.
    const std::u16string list = u"Available graphics modes are 0-2\r\n"
                                u"  * = current mode\r\n"
                                u"  - = unusable mode\r\n"
                                u"Mode   0 * : Resolution 1024x768-rgb\r\n"
                                u"Mode   2   : Resolution 800x600-bgr\r\n"
                                u"\r\nPress any key to continue (or wait 10 seconds)\r\n";
    struct request_case {
        const char *option;
        std::u16string console;
    };
    // The broken mode would be the largest, so "auto" would take it if its answer were believed.
    // Passed over, it leaves 1024x768 against 800x600, and the current mode stays without a
    // message.
    const request_case requests[] = {
        {"mode=1", error_line("Couldn't get mode information")},
        {"1280x1024", error_line("Couldn't find requested mode")},
        {"auto", u""},
        {"list", list},
    };
    for (const graphics_mode &broken : {no_information, ends_before_the_format, ends_before_the_line}) {
        for (const request_case &c : requests) {
            SCOPED_TRACE(std::string(c.option) + ", an answer of " + std::to_string(broken.info_size) + " bytes" +
                         (broken.without_info ? " without information" : ""));
            fake::start();
            fake::set_up_text_input();
            // A waiting key lets the "list" request go on at once; the other requests do not read
            // it.
            fake::press_key(u' ');
            const EFI_HANDLE display =
                fake::add_graphics_output({.modes = {{1024, 768, rgb}, broken, {800, 600, bgr}}});
            EXPECT_EQ(configure(c.option), EFI_SUCCESS);
            EXPECT_TRUE(fake::graphics_output_of(display).set_modes.empty());
            EXPECT_EQ(fake::console_text(), c.console);
            EXPECT_EQ(record.width, 1024);
        }
    }
}

TEST_F(GraphicsOutput, AutoTakesTheLargestAreaThenTheGreaterDepth)
{
    struct auto_case {
        const char *name;
        std::vector<graphics_mode> modes;
        uint32_t current;
        std::vector<uint32_t> set_modes;
    };
    // The equal areas come from swapped sides: 1024x768 and 768x1024 are both 786432 pixels. Such
    // a tie goes to the greater depth, and if that is equal too, to the current mode or else the
    // lower number. So in the first case the 32-bit mode 2 replaces the 16-bit mode 1, while in
    // the fourth nothing is set.
    const auto_case cases[] = {
        {"equal areas: RGB beats 16-bit masks",
         {{640, 480}, {1024, 768, PixelBitMask, masks_565}, {1024, 768, rgb}}, 0, {2}},
        {"equal areas: RGB first beats 16-bit masks",
         {{640, 480}, {1024, 768, rgb}, {1024, 768, PixelBitMask, masks_565}}, 0, {1}},
        {"equal areas and depths: the lower number", {{640, 480}, {1024, 768, bgr}, {768, 1024, rgb}}, 0, {1}},
        {"equal areas and depths: the current mode stays", {{800, 600}, {1024, 768}, {768, 1024, bgr}}, 1, {}},
        {"a greater depth beats the current mode", {{1024, 768, rgb}, {1024, 768, PixelBitMask, masks_565}}, 1, {0}},
        {"a larger area beats a greater depth", {{800, 600, rgb}, {1024, 768, PixelBitMask, masks_565}}, 0, {1}},
        {"unusable and refused modes are passed over",
         {{640, 480}, {4096, 4096, blt}, {4000, 4000, rgb, {}, 0, true}, {800, 600, bgr}}, 0, {3}},
        {"nothing larger: no switch", {{1920, 1080}, {1280, 1024}, {640, 480}}, 0, {}},
    };
    for (const auto_case &c : cases) {
        fake::start();
        const EFI_HANDLE display = fake::add_graphics_output({.modes = c.modes, .current = c.current});
        EXPECT_EQ(configure("auto"), EFI_SUCCESS) << c.name;
        EXPECT_EQ(fake::graphics_output_of(display).set_modes, c.set_modes) << c.name;
    }
}

// A plain test without the fixture, as the function works on its two arguments and calls no
// firmware.
TEST(PixelDepthOfMode, SpanOfAllMasks)
{
    struct depth_case {
        EFI_GRAPHICS_PIXEL_FORMAT format;
        EFI_PIXEL_BITMASK masks;
        uint8_t depth;
    };
    // For bit masks the depth runs from the lowest to the highest bit set in any of the four:
    // 0xf000, 0x00f0 and 0x000f span bits 0 to 15, hence 16, and 0xff000000 alone spans 24 to 31,
    // hence 8. No bits at all give 0. Other formats give 32 whatever the masks hold, as the BGR
    // case with 565 masks shows.
    const depth_case cases[] = {
        {rgb, {}, 32},
        {bgr, masks_565, 32},
        {blt, {}, 32},
        {static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(9), {}, 32},
        {PixelBitMask, masks_565, 16},
        {PixelBitMask, {}, 0},
        {PixelBitMask, {0x00ff0000, 0x0000ff00, 0x000000ff, 0}, 24},
        {PixelBitMask, {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000}, 32},
        {PixelBitMask, {0xf000, 0x00f0, 0x000f, 0}, 16}, // the gap counts
        {PixelBitMask, {0, 0, 0, 0xff000000}, 8},
        {PixelBitMask, {0x80000000, 0, 0, 1}, 32},
    };
    for (const depth_case &c : cases)
        EXPECT_EQ(pixel_depth_of_mode(c.format, c.masks), c.depth)
            << c.format << " " << std::hex << c.masks.RedMask << " " << c.masks.ReservedMask;
}

// A list with every kind of line: the current mode, an unusable one, a
// bit-mask depth, a mode QueryMode refuses (left out) and an unknown format.
std::vector<graphics_mode> listed_modes()
{
    return {
        {1024, 768, rgb},
        {800, 600, bgr},
        {640, 480, PixelBitMask, masks_565},
        {320, 200, blt},
        {1280, 1024, rgb, {}, 0, true},
        {1, 1, static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(7)},
        {8, 8, PixelBitMask, {}},
    };
}

// The numbers are those of the firmware, not a count of lines, so 5 follows 3. Mode 2 shows the
// depth of its masks after the dash, while mode 6, whose masks are empty, shows nothing there.
const std::u16string mode_list = u"Available graphics modes are 0-6\r\n"
                                 u"  * = current mode\r\n"
                                 u"  - = unusable mode\r\n"
                                 u"Mode   0 * : Resolution 1024x768-rgb\r\n"
                                 u"Mode   1   : Resolution 800x600-bgr\r\n"
                                 u"Mode   2   : Resolution 640x480-16\r\n"
                                 u"Mode   3  -: Resolution 320x200-blt\r\n"
                                 u"Mode   5  -: Resolution 1x1-xxx\r\n"
                                 u"Mode   6   : Resolution 8x8-\r\n"
                                 u"\r\nPress any key to continue (or wait 10 seconds)\r\n";

TEST_F(GraphicsOutput, ListGoesOnAtAKey)
{
    fake::set_up_text_input();
    fake::press_key(u' ');
    const EFI_HANDLE display = fake::add_graphics_output({.modes = listed_modes()});
    EXPECT_EQ(configure("list"), EFI_SUCCESS);
    EXPECT_EQ(fake::console_text(), mode_list);
    // The key that ends the wait is also taken from the input, once, so it is not left for
    // whatever reads keys next.
    EXPECT_EQ(fake::text_input().read.size(), 1u);
    EXPECT_TRUE(fake::events().stalls.empty());
    EXPECT_TRUE(fake::graphics_output_of(display).set_modes.empty());
    EXPECT_EQ(record.width, 1024) << "the current mode is described";
}

TEST_F(GraphicsOutput, ListWaitsTenSecondsWithoutAKey)
{
    fake::set_up_text_input();
    fake::add_graphics_output({.modes = listed_modes()});
    EXPECT_EQ(configure("list"), EFI_SUCCESS);
    EXPECT_EQ(fake::console_text(), mode_list) << "a time-out is no error";
    // Fatal on purpose: the next checks index into this list.
    ASSERT_EQ(fake::events().waits.size(), 1u);
    // WaitForEvent tests its events in order, so with the key in front a key press wins even when
    // the timer has run out as well.
    EXPECT_EQ(fake::events().waits[0][0], system_table->ConIn->WaitForKey) << "the key first";
    const fake::event_record *timer = fake::event_of(fake::events().waits[0][1]);
    ASSERT_NE(timer, nullptr);
    // Ten seconds are 10000000000 ns, which divided by 100 gives 100000000.
    EXPECT_EQ(timer->trigger_time, 100000000u) << "10 s in 100 ns units";
    EXPECT_TRUE(fake::events().stalls.empty());
}

// The list carries no level, so "quiet" does not hide it; without console
// input the boot waits 10 seconds after the error line.
TEST_F(GraphicsOutput, ListWithoutConsoleInputStalls)
{
    fake::set_up_events();
    fake::remove_text_input();
    // The error line still has to pass at this limit, which is why it is expected after the list
    // below.
    message_level_limit = 4;
    fake::add_graphics_output({.modes = listed_modes()});
    EXPECT_EQ(configure("list"), EFI_SUCCESS);
    EXPECT_EQ(fake::console_text(), mode_list + error_line("Unable to read key, continuing in 10 seconds"));
    // Stall counts in microseconds, so ten seconds are 10000000 here, a tenth of the timer's
    // number.
    EXPECT_EQ(fake::events().stalls, (std::vector<UINTN>{10000000}));
    // With no key to wait for, a timer event would serve no purpose, so the delay is a plain
    // stall.
    EXPECT_EQ(fake::calls(fake::CreateEvent), 0u);
}

// After a failed SetMode the mode the firmware reports is described, unless
// it has no framebuffer: then the choice fails, so that the table goes.
TEST_F(GraphicsOutput, FailedSetModeDescribesWhatTheFirmwareReports)
{
    struct set_mode_case {
        const char *name;
        // Pairs the status that SetMode returns with the mode that is current afterwards; an empty
        // second value leaves the mode as it was.
        fake::set_mode_failure_setup failure;
        EFI_STATUS want;
        uint32_t described; // with EFI_SUCCESS
        std::u16string console;
    };
    const std::u16string failed = error_line("Failed to set requested mode");
    // The mode is judged by what the protocol reports after the call, whatever the status. When
    // mode 2 is asked for and the firmware ends up in 1, the record shows 800x600 along with the
    // error line. When SetMode succeeds but leaves mode 3, there is no line, yet the choice still
    // fails for want of a framebuffer.
    const set_mode_case cases[] = {
        {"the mode stays", {fake::EFI_DEVICE_ERROR, std::nullopt}, EFI_SUCCESS, 0, failed},
        {"another usable mode", {fake::EFI_DEVICE_ERROR, 1}, EFI_SUCCESS, 1, failed},
        {"a blit-only mode", {fake::EFI_DEVICE_ERROR, 3}, EFI_NOT_FOUND, 0, failed},
        {"success, yet a blit-only mode", {EFI_SUCCESS, 3}, EFI_NOT_FOUND, 0, u""},
    };
    const std::vector<graphics_mode> modes = {{1024, 768, rgb}, {800, 600, bgr}, {1280, 1024, rgb}, {640, 480, blt}};
    for (const set_mode_case &c : cases) {
        fake::start();
        const EFI_HANDLE display = fake::add_graphics_output({.modes = modes});
        fake::graphics_output_of(display).set_mode_failure = c.failure;
        EXPECT_EQ(configure("mode=2"), c.want) << c.name;
        // One attempt is made, and neither the requested mode nor the former one is set again
        // after a failure.
        EXPECT_EQ(fake::graphics_output_of(display).set_modes, std::vector<uint32_t>{2}) << c.name;
        EXPECT_EQ(fake::console_text(), c.console) << c.name;
        if (c.want == EFI_SUCCESS) {
            EXPECT_EQ(record.width, modes[c.described].width) << c.name;
            EXPECT_EQ(record.height, modes[c.described].height) << c.name;
        } else {
            EXPECT_TRUE(is_zero(record)) << c.name;
        }
    }
}

// The graphics step of the boot flow, whole: the table stays only for a
// mode with a framebuffer.
TEST_F(GraphicsOutput, TableStaysOnlyForAUsableMode)
{
    const std::vector<graphics_mode> modes = {{1024, 768, rgb}, {800, 600, bgr}, {640, 480, blt}};
    fake::add_graphics_output({.modes = modes, .frame_buffer_base = 0x18000000});
    // graphics_step() takes no option, so the request is parsed beforehand, as it has to be in the
    // boot flow too.
    request("mode=1");
    screen_description_record *installed = graphics_step();
    ASSERT_NE(installed, nullptr);
    EXPECT_EQ(fake::installed_table(KOVRA_EFI_FRAMEBUFFER_INFO_GUID), installed);
    EXPECT_EQ(installed->video_type, 0x70);
    EXPECT_EQ(installed->width, 800);
    EXPECT_EQ(installed->base_low, 0x18000000u);
    // This table is meant to outlive the step, so the fake is told before the next start ends this
    // run.
    fake::keep_installed_tables();

    fake::start();
    const EFI_HANDLE display = fake::add_graphics_output({.modes = modes});
    // The firmware refuses mode 1 and lands in the blit-only mode 2, so a table that was already
    // created has to be taken back.
    fake::graphics_output_of(display).set_mode_failure = {fake::EFI_DEVICE_ERROR, 2};
    request("mode=1");
    EXPECT_EQ(graphics_step(), nullptr);
    EXPECT_EQ(fake::graphics_output_of(display).set_modes, std::vector<uint32_t>{1});
    EXPECT_EQ(fake::installed_table(KOVRA_EFI_FRAMEBUFFER_INFO_GUID), nullptr) << "no BGR framebuffer at 0x10000000";
    EXPECT_TRUE(fake::current().pool.empty());
}

// Every numbered call of the step failing in turn, for each kind of request:
// each run leaves either a filled table or none, and nothing else behind
// (the ledger, the events and QueryMode's buffers are checked when each run
// stops).
TEST(GraphicsOutputSweep, EveryFailureLeavesATableOrNothing)
{
    // On the display set up below, the empty option and "list" stay at mode 0, "mode=1" and
    // "800x600-bgr" both lead to mode 1, and "auto" to the 1280x1024 mode 2. Between them they
    // cover the ways a request is handled.
    const char *options[] = {"", "mode=1", "800x600-bgr", "auto", "list"};
    for (const char *option : options) {
        // Shared by reference: the step stores its result here and the check reads it after the
        // same run.
        screen_description_record *installed = nullptr;
        // Sets up the input but queues no key, so "list" goes through its timed wait and the calls
        // of that wait are made to fail as well.
        const auto prepare = [option] {
            fake::set_up_text_input();
            // An unusable handle in front makes each run walk past it before it reaches the marked
            // one.
            fake::add_graphics_output({.name = "plain", .modes = {{640, 480, blt}}});
            fake::add_graphics_output(
                {.name = "console", .modes = {{1024, 768, rgb}, {800, 600, bgr}, {1280, 1024, PixelBitMask, masks_565}},
                 .console_out = true});
            request(option);
        };
        const auto check = [&installed, option](const fake::sweep_step &step) {
            // Either outcome is allowed after a failure, since some calls can fail without losing
            // the picture: a refused SetMode, for instance, still leaves a mode to describe. What
            // must hold is that the returned pointer and the installed table agree.
            if (installed) {
                EXPECT_EQ(fake::installed_table(KOVRA_EFI_FRAMEBUFFER_INFO_GUID), installed) << option;
                EXPECT_EQ(installed->video_type, 0x70) << option;
                fake::keep_installed_tables();
            } else {
                EXPECT_EQ(fake::installed_table(KOVRA_EFI_FRAMEBUFFER_INFO_GUID), nullptr) << option;
                EXPECT_NE(step.failed, nullptr) << option << ": only a failure loses the table";
            }
        };
        const uint32_t total = fake::sweep(prepare, [&installed] { installed = graphics_step(); }, check,
                                           EFI_OUT_OF_RESOURCES);
        // A floor for the number of calls, so that a step which gives up early cannot pass by
        // having hardly anything to fail.
        EXPECT_GE(total, 6u) << option;
    }
    // There is no fixture here whose TearDown would clear the global, so the last option is
    // removed by hand.
    graphics_request = {};
}

} // namespace
