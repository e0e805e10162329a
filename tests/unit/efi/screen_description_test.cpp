// The screen description record as the kernel reads it: every byte at its
// offset, built here from the field table rather than from the record type.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "fake_firmware/fake_firmware.h"
#include "screen_description.h"
#include "system_table.h"

namespace {

using record_bytes = std::array<uint8_t, 64>;

// The copy takes the array's 64 bytes, so the record must be at least that long, and a field added
// past byte 63 would go unchecked. Going through memcpy lets the test look at raw offsets without
// naming a field.
record_bytes bytes_of(const screen_description_record &record)
{
    record_bytes bytes;
    std::memcpy(bytes.data(), &record, bytes.size());
    return bytes;
}

// Stores the low `size` bytes of the value, lowest byte first, whatever the byte order of the
// host. put(bytes, 0x12, 2, 1920) writes 0x780 as 0x80 at 0x12 and 0x07 at 0x13. The size must be
// at most 4, since a 32-bit value cannot be shifted by 32, and the offset is not checked.
void put(record_bytes &bytes, size_t offset, size_t size, uint32_t value)
{
    for (size_t i = 0; i < size; ++i)
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// What a case expects, already cut to the widths of the record's fields; expected_bytes gives the
// values their offsets. The cases fill the members by position, so their order must not change
// alone.
struct described {
    uint16_t width, height, depth;
    uint32_t base_low, size;
    uint16_t line_length;
    uint8_t colours[8]; // red, green, blue, reserved: width then position each
    uint32_t capabilities, base_high;
};

// The record the kernel should find, every other byte 0.
record_bytes expected_bytes(const described &d)
{
    record_bytes bytes{};
    // This byte and the 1 at 0x32 do not depend on the case.
    put(bytes, 0x0f, 1, 0x70);
    put(bytes, 0x12, 2, d.width);
    put(bytes, 0x14, 2, d.height);
    put(bytes, 0x16, 2, d.depth);
    put(bytes, 0x18, 4, d.base_low);
    put(bytes, 0x1c, 4, d.size);
    put(bytes, 0x24, 2, d.line_length);
    for (size_t i = 0; i < 8; ++i)
        put(bytes, 0x26 + i, 1, d.colours[i]);
    put(bytes, 0x32, 2, 1);
    put(bytes, 0x36, 4, d.capabilities);
    // The upper half of the base address: 0x812345000 is split into 0x12345000 at 0x18 and 8 here.
    // That case also expects capabilities of 3, where the bases below 4 GiB expect 1.
    put(bytes, 0x3a, 4, d.base_high);
    return bytes;
}

struct mode_case {
    const char *name;
    uint32_t width, height, pixels_per_scan_line;
    // A plain integer, so that a case can hold a value such as 7; the constructor of
    // one_mode_protocol casts it.
    uint32_t format;
    EFI_PIXEL_BITMASK masks;
    uint64_t base;
    described want;
};

// A graphics protocol whose current mode is the case's.
struct one_mode_protocol {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
    EFI_GRAPHICS_OUTPUT_PROTOCOL gop{};

    explicit one_mode_protocol(const mode_case &c)
    {
        info.HorizontalResolution = c.width;
        info.VerticalResolution = c.height;
        info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(c.format);
        info.PixelInformation = c.masks;
        info.PixelsPerScanLine = c.pixels_per_scan_line;
        mode.MaxMode = 1;
        // The object points into itself: gop.Mode to mode, and mode.Info to info. A copy would
        // still point at the members of the object it came from, so use it where it was built and
        // keep it alive during the fill.
        mode.Info = &info;
        mode.SizeOfInfo = sizeof info;
        mode.FrameBufferBase = c.base;
        mode.FrameBufferSize = 0x12345; // never used: the record computes its own
        gop.Mode = &mode;
    }
};

class ScreenDescriptionTable : public FakeFirmwareTest {};

// The fill reads only the protocol's records: no firmware call.
TEST_F(ScreenDescriptionTable, RecordDescribesTheCurrentMode)
{
    // The line length is pixels per scan line x depth / 8, and the size is line length x height:
    // 1280 x 32 / 8 = 5120, and 5120 x 768 = 3932160. In the 70000-pixel case the size follows
    // from the line length after its cut to 16 bits: 17856 x 2 = 35712.
    const mode_case cases[] = {
        {"RGB 1920x1080 below 4 GiB", 1920, 1080, 1920, PixelRedGreenBlueReserved8BitPerColor, {}, 0x80000000,
         {1920, 1080, 32, 0x80000000, 8294400, 7680, {8, 0, 8, 8, 8, 16, 8, 24}, 1, 0}},
        {"BGR with a longer scan line", 1024, 768, 1280, PixelBlueGreenRedReserved8BitPerColor, {}, 0x3f000000,
         {1024, 768, 32, 0x3f000000, 3932160, 5120, {8, 16, 8, 8, 8, 0, 8, 24}, 1, 0}},
        {"any other format is described as BGR", 640, 480, 640, 7, {0xff, 0, 0, 0}, 0x1000,
         {640, 480, 32, 0x1000, 1228800, 2560, {8, 16, 8, 8, 8, 0, 8, 24}, 1, 0}},
        {"bit masks 565", 800, 600, 816, PixelBitMask, {0xf800, 0x07e0, 0x001f, 0}, 0x20000000,
         {800, 600, 16, 0x20000000, 979200, 1632, {5, 11, 6, 5, 5, 0, 0, 0}, 1, 0}},
        // Widths 4, 4, 4 and 0 leave a gap: the depth is their sum, 12, and
        // 1001 pixels of 12 bits are 1501.5 bytes, cut to 1501.
        {"bit masks with a gap", 1001, 10, 1001, PixelBitMask, {0xf000, 0x00f0, 0x000f, 0}, 0x30000000,
         {1001, 10, 12, 0x30000000, 15010, 1501, {4, 12, 4, 4, 4, 0, 0, 0}, 1, 0}},
        {"bit masks 10-10-10-2", 320, 200, 320, PixelBitMask, {0x3ff00000, 0x000ffc00, 0x000003ff, 0xc0000000},
         0x30000000, {320, 200, 32, 0x30000000, 256000, 1280, {10, 20, 10, 10, 10, 0, 2, 30}, 1, 0}},
        {"all masks 0", 800, 600, 800, PixelBitMask, {0, 0, 0, 0}, 0x20000000,
         {800, 600, 0, 0x20000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 1, 0}},
        {"framebuffer above 4 GiB", 1024, 768, 1024, PixelRedGreenBlueReserved8BitPerColor, {}, 0x812345000ull,
         {1024, 768, 32, 0x12345000, 3145728, 4096, {8, 0, 8, 8, 8, 16, 8, 24}, 3, 8}},
        // 70000 = 0x11170 keeps 0x1170; 70000 x 4 = 0x445c0 keeps 0x45c0 = 17856.
        {"wider than 65535 pixels", 70000, 2, 70000, PixelRedGreenBlueReserved8BitPerColor, {}, 0x40000000,
         {4464, 2, 32, 0x40000000, 35712, 17856, {8, 0, 8, 8, 8, 16, 8, 24}, 1, 0}},
    };
    for (const mode_case &c : cases) {
        one_mode_protocol protocol(c);
        // Zeroed first, so a byte that differs outside the expected fields was written by the fill
        // and not left over.
        screen_description_record record{};
        fill_screen_description_record(&record, &protocol.gop);
        const record_bytes got = bytes_of(record), want = expected_bytes(c.want);
        // Comparing byte by byte makes a failure name the offset, which can be looked up in
        // expected_bytes.
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], want[i]) << c.name << ": byte 0x" << std::hex << i;
    }
    EXPECT_TRUE(fake::call_names().empty());
}

TEST(ScreenDescription, MaskPositionAndWidth)
{
    struct mask_case {
        uint32_t mask;
        uint8_t position, width;
    };
    // The position is the lowest set bit, and the width reaches from there to the highest set bit,
    // holes included: 0x101 has bits 0 and 8, so its width is 9. A mask of 0 gives 0 for both.
    const mask_case cases[] = {
        {0, 0, 0},           {1, 0, 1},           {0x80000000, 31, 1}, {0xffffffff, 0, 32}, {0xf800, 11, 5},
        {0x07e0, 5, 6},      {0x001f, 0, 5},      {0xff000000, 24, 8}, {0x00000101, 0, 9},  {0x80000001, 0, 32},
        {0x00f00000, 20, 4},
    };
    for (const mask_case &c : cases) {
        // Neither value is expected by a case, so an output left unwritten shows up, above all for
        // the mask 0.
        uint8_t position = 0xee, width = 0xee;
        mask_position_and_width(c.mask, &position, &width);
        EXPECT_EQ(position, c.position) << std::hex << c.mask;
        EXPECT_EQ(width, c.width) << std::hex << c.mask;
    }
}

TEST_F(ScreenDescriptionTable, CreatedZeroedInRuntimeMemoryAndDropped)
{
    screen_description_record *record = create_screen_description_table();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(fake::installed_table(KOVRA_EFI_FRAMEBUFFER_INFO_GUID), record);
    ASSERT_EQ(fw->pool.count(record), 1u);
    EXPECT_EQ(fw->pool.at(record).size, 64u);
    EXPECT_EQ(fw->pool.at(record).type, EfiRuntimeServicesData) << "the kernel reads it after the exit";
    EXPECT_EQ(bytes_of(*record), record_bytes{}) << "fresh pool memory is not zero in this fake";

    // The record is freed here, so the checks after this line must not read through the pointer.
    // The call list below fixes the order: the table entry goes before the memory does, so the
    // table never points at freed memory.
    drop_screen_description_table(record);
    EXPECT_EQ(fake::installed_table(KOVRA_EFI_FRAMEBUFFER_INFO_GUID), nullptr);
    EXPECT_TRUE(fw->pool.empty());
    EXPECT_EQ(fake::call_names(), (std::vector<std::string>{"AllocatePool", "InstallConfigurationTable",
                                                            "InstallConfigurationTable", "FreePool"}));
}

TEST_F(ScreenDescriptionTable, FailedCreationLeavesNoTable)
{
    const fake::service *failing[] = {&fake::AllocatePool, &fake::InstallConfigurationTable};
    // When AllocatePool fails there is nothing to give back; when InstallConfigurationTable fails
    // the record already exists, and the empty pool shows that it was freed.
    for (const fake::service *service : failing) {
        fake::start();
        // Taken again after the restart, so that the pool checked below is the one of this round.
        fw = &fake::current();
        fake::fail(*service, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(create_screen_description_table(), nullptr) << service->name;
        EXPECT_EQ(fake::installed_table(KOVRA_EFI_FRAMEBUFFER_INFO_GUID), nullptr) << service->name;
        EXPECT_TRUE(fw->pool.empty()) << service->name;
    }
}

TEST_F(ScreenDescriptionTable, DroppingNoRecordCallsNothing)
{
    drop_screen_description_table(nullptr);
    EXPECT_TRUE(fake::call_names().empty());
}

// A record that stays installed is the kernel's: the ledger keeps it.
TEST_F(ScreenDescriptionTable, FilledRecordStaysInstalled)
{
    screen_description_record *record = create_screen_description_table();
    ASSERT_NE(record, nullptr);
    const mode_case c = {"", 1280, 800, 1280, PixelBlueGreenRedReserved8BitPerColor, {}, 0x10000000, {}};
    one_mode_protocol protocol(c);
    fill_screen_description_record(record, &protocol.gop);
    const auto *installed = static_cast<const uint8_t *>(fake::installed_table(KOVRA_EFI_FRAMEBUFFER_INFO_GUID));
    ASSERT_EQ(installed, reinterpret_cast<const uint8_t *>(record));
    EXPECT_EQ(installed[0x0f], 0x70);
    // Read through the installed pointer: 1280 is 0x500, so 0x00 at 0x12 and 0x05 at 0x13.
    EXPECT_EQ(installed[0x12] | installed[0x13] << 8, 1280);
    fake::keep_installed_tables();
}

} // namespace
