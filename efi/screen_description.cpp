// The screen description table: its record, how each field follows from the
// graphics mode, and its installation and removal.
#include "screen_description.h"

#include "freestanding.h"
#include "system_table.h"

namespace {

constexpr uint32_t record_size = sizeof(screen_description_record);

EFI_BOOT_SERVICES *boot_services()
{
    return system_table->BootServices;
}

// Byte by byte: the field may lie on any boundary.
void store_le32(uint8_t (&field)[4], uint32_t value)
{
    field[0] = static_cast<uint8_t>(value);
    field[1] = static_cast<uint8_t>(value >> 8);
    field[2] = static_cast<uint8_t>(value >> 16);
    field[3] = static_cast<uint8_t>(value >> 24);
}

// The index of a colour's lowest bit and the number of bits it spans, as the record stores them.
struct colour_field {
    uint8_t position, width;
};

struct colour_layout {
    colour_field red, green, blue, reserved;
};

// Eight bits per colour, red lowest or blue lowest, the reserved byte on top.
constexpr colour_layout rgb_layout = {{0, 8}, {8, 8}, {16, 8}, {24, 8}};
constexpr colour_layout bgr_layout = {{16, 8}, {8, 8}, {0, 8}, {24, 8}};

colour_field field_of_mask(uint32_t mask)
{
    colour_field field;
    mask_position_and_width(mask, &field.position, &field.width);
    return field;
}

// The reserved mask is measured like the colours, because its width counts towards the depth.
colour_layout bit_mask_layout(const EFI_PIXEL_BITMASK &masks)
{
    return {field_of_mask(masks.RedMask), field_of_mask(masks.GreenMask), field_of_mask(masks.BlueMask),
            field_of_mask(masks.ReservedMask)};
}

void store_layout(screen_description_record *record, const colour_layout &layout)
{
    record->red_width = layout.red.width;
    record->red_position = layout.red.position;
    record->green_width = layout.green.width;
    record->green_position = layout.green.position;
    record->blue_width = layout.blue.width;
    record->blue_position = layout.blue.position;
    record->reserved_width = layout.reserved.width;
    record->reserved_position = layout.reserved.position;
}

} // namespace

// Example: 0xf800 gives position 11 and width 5. Gaps inside the mask count too: 0x5 gives 0 and
// 3.
void mask_position_and_width(uint32_t mask, uint8_t *position, uint8_t *width)
{
    // With no bit set, the loops below would find nothing to stop at and shift beyond the 32 bits.
    if (mask == 0) {
        *position = 0;
        *width = 0;
        return;
    }
    uint8_t lowest = 0;
    while (!(mask >> lowest & 1))
        ++lowest;
    uint8_t highest = 31;
    while (!(mask >> highest & 1))
        --highest;
    *position = lowest;
    *width = static_cast<uint8_t>(highest + 1 - lowest);
}

screen_description_record *create_screen_description_table()
{
    void *buffer;
    if (boot_services()->AllocatePool(EfiRuntimeServicesData, record_size, &buffer) != EFI_SUCCESS)
        return nullptr;
    // AllocatePool does not clear what it returns, and the reserved bytes are not written later.
    // Clearing before the installation also means the table never shows stale bytes.
    memset(buffer, 0, record_size);
    if (boot_services()->InstallConfigurationTable(&KOVRA_EFI_FRAMEBUFFER_INFO_GUID, buffer) != EFI_SUCCESS) {
        // A failed installation leaves the buffer with the stub, so it is freed here before the
        // pointer is lost.
        boot_services()->FreePool(buffer);
        return nullptr;
    }
    return static_cast<screen_description_record *>(buffer);
}

// The order matters towards the end: the depth feeds the bit mask line length, and size is
// computed from the stored line length and height. Fields not assigned here rely on the zeroing at
// creation.
void fill_screen_description_record(screen_description_record *record, const EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE &mode = *gop->Mode;
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info = *mode.Info;
    // The 64-bit address is split in two: 0x180000000 gives base_high 1 and base_low 0x80000000,
    // and capabilities then becomes 3 instead of 1.
    const uint32_t base_high = static_cast<uint32_t>(mode.FrameBufferBase >> 32);

    record->video_type = screen_video_type_firmware;
    record->width = static_cast<uint16_t>(info.HorizontalResolution);
    record->height = static_cast<uint16_t>(info.VerticalResolution);
    store_le32(record->base_high, base_high);
    record->base_low = static_cast<uint32_t>(mode.FrameBufferBase);
    record->pages = 1;

    uint32_t line_length;
    // PixelInformation holds meaningful masks only for this format, so it is read in this branch
    // alone.
    if (info.PixelFormat == PixelBitMask) {
        const colour_layout layout = bit_mask_layout(info.PixelInformation);
        store_layout(record, layout);
        // Masks of 0xf800, 0x07e0, 0x001f and 0 give 5 + 6 + 5 + 0 = 16 bits; 1024 pixels per scan
        // line then take 1024 * 16 / 8 = 2048 bytes.
        record->depth = static_cast<uint16_t>(layout.red.width + layout.green.width + layout.blue.width +
                                              layout.reserved.width);
        line_length = info.PixelsPerScanLine * record->depth / 8;
    } else {
        // Every format but the bit masks is described as four bytes a pixel,
        // red first only for the RGB format.
        store_layout(record, info.PixelFormat == PixelRedGreenBlueReserved8BitPerColor ? rgb_layout : bgr_layout);
        record->depth = 32;
        line_length = info.PixelsPerScanLine * 4;
    }
    record->line_length = static_cast<uint16_t>(line_length);
    // Widened first, because two 16-bit factors would be multiplied as signed int and could
    // overflow it. Example: 1920 pixels at four bytes give 7680, and 7680 * 1080 is 8294400.
    record->size = uint32_t{record->line_length} * record->height;
    store_le32(record->capabilities,
               screen_capability_always | (base_high != 0 ? screen_capability_64bit_base : 0));
}

void drop_screen_description_table(screen_description_record *record)
{
    if (!record)
        return;
    // A null table pointer removes the entry. This comes before the free, so that the firmware's
    // list never points at released memory.
    boot_services()->InstallConfigurationTable(&KOVRA_EFI_FRAMEBUFFER_INFO_GUID, nullptr);
    boot_services()->FreePool(record);
}
