// The screen description table: one 64-byte record, installed as a
// configuration table under KOVRA_EFI_FRAMEBUFFER_INFO_GUID, from which the
// kernel learns where the firmware's framebuffer lies and how its pixels are
// laid out.  The boot flow installs it all zero once the firmware reports
// graphics output, has it filled when the mode is settled, and removes it
// again when the graphics step or a later step of the boot fails; otherwise
// it stays with the firmware, pool memory included, for the kernel.
#pragma once

#include "firmware.h"

// Little-endian, no padding.  capabilities and base_high sit at 0x36 and
// 0x3a, two bytes off a word boundary: they are byte arrays, read and written
// a byte at a time, so that no access to them needs the MMU (which may be off
// under the firmware) to allow unaligned words.  Every byte that no field
// names stays 0.
struct screen_description_record {
    uint8_t reserved_00[15];
    uint8_t video_type;
    uint8_t reserved_10[2];
    uint16_t width;  // HorizontalResolution, low 16 bits
    uint16_t height; // VerticalResolution, low 16 bits
    uint16_t depth;  // bits per pixel
    uint32_t base_low;
    uint32_t size; // line_length * height, as stored here
    uint8_t reserved_20[4];
    uint16_t line_length; // bytes per scan line, low 16 bits
    uint8_t red_width;
    uint8_t red_position;
    uint8_t green_width;
    uint8_t green_position;
    uint8_t blue_width;
    uint8_t blue_position;
    uint8_t reserved_width;
    uint8_t reserved_position;
    uint8_t reserved_2e[4];
    uint16_t pages;
    uint8_t reserved_34[2];
    uint8_t capabilities[4]; // little-endian u32
    uint8_t base_high[4];    // little-endian u32: FrameBufferBase bits 32 to 63
    uint8_t reserved_3e[2];
};
static_assert(sizeof(screen_description_record) == 64 && alignof(screen_description_record) == 4);
static_assert(offsetof(screen_description_record, video_type) == 0x0f &&
              offsetof(screen_description_record, width) == 0x12 &&
              offsetof(screen_description_record, height) == 0x14 &&
              offsetof(screen_description_record, depth) == 0x16 &&
              offsetof(screen_description_record, base_low) == 0x18 &&
              offsetof(screen_description_record, size) == 0x1c &&
              offsetof(screen_description_record, line_length) == 0x24 &&
              offsetof(screen_description_record, red_width) == 0x26 &&
              offsetof(screen_description_record, red_position) == 0x27 &&
              offsetof(screen_description_record, green_width) == 0x28 &&
              offsetof(screen_description_record, green_position) == 0x29 &&
              offsetof(screen_description_record, blue_width) == 0x2a &&
              offsetof(screen_description_record, blue_position) == 0x2b &&
              offsetof(screen_description_record, reserved_width) == 0x2c &&
              offsetof(screen_description_record, reserved_position) == 0x2d &&
              offsetof(screen_description_record, pages) == 0x32 &&
              offsetof(screen_description_record, capabilities) == 0x36 &&
              offsetof(screen_description_record, base_high) == 0x3a &&
              offsetof(screen_description_record, reserved_3e) == 0x3e);

// The framebuffer kind the kernel expects here: the firmware's own.
constexpr uint8_t screen_video_type_firmware = 0x70;
// capabilities: bit 0 is always set; bit 1 says that base_high counts.
constexpr uint32_t screen_capability_always = 0x1;
constexpr uint32_t screen_capability_64bit_base = 0x2;

// A zeroed record in pool memory of type EfiRuntimeServicesData, installed
// as the table; null, with nothing left installed or allocated, when the
// allocation or the installation fails.  Prints nothing.
[[nodiscard]] screen_description_record *create_screen_description_table();

// Describes the protocol's current mode (Mode and Mode->Info as they are
// now; Info must not be null) in the record.  The firmware's FrameBufferSize
// is not used: size is computed from what the record holds.
void fill_screen_description_record(screen_description_record *record, const EFI_GRAPHICS_OUTPUT_PROTOCOL *gop);

// Removes the table and frees the record; nothing for null.  The removal's
// status is not looked at.
void drop_screen_description_table(screen_description_record *record);

// The index of the lowest set bit of mask, and the span from it to the
// highest set bit; 0 and 0 for a mask of 0.  Found by loops: ARMv4 has no
// count-leading-zeros instruction.
void mask_position_and_width(uint32_t mask, uint8_t *position, uint8_t *width);
