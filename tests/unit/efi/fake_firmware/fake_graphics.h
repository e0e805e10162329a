// The fake's graphics output: handles with EFI_GRAPHICS_OUTPUT_PROTOCOL, each
// with its own list of modes, a current mode, a framebuffer base and,
// optionally, the console-out marker (EFI_CONSOLE_OUT_DEVICE_GUID).
//
//   EFI_HANDLE h = fake::add_graphics_output({.name = "ramfb",
//       .modes = {{1024, 768}, {800, 600, PixelBltOnly}}, .current = 0, .console_out = true});
//   fake::graphics_output_of(h).set_mode_failure = {EFI_DEVICE_ERROR, 1};  // fails, lands in mode 1
//
// QueryMode hands out the mode information in a pool buffer of the ledger
// (EfiBootServicesData, 36 bytes unless the mode says otherwise), which the
// stub must free; it answers EFI_DEVICE_ERROR for a mode marked
// refuses_query and EFI_INVALID_PARAMETER for a number not below MaxMode.  SetMode switches Mode.Mode and Mode.Info
// unless a failure is set up; the framebuffer base stays.  Blt is a trap.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "fake_firmware.h"

namespace fake {

inline constexpr service GopQueryMode{"Gop.QueryMode"};
inline constexpr service GopSetMode{"Gop.SetMode"};

// Not used by the stub itself, so not in efi/firmware.h.
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = 0x80000007u;

struct graphics_mode {
    uint32_t width;
    uint32_t height;
    EFI_GRAPHICS_PIXEL_FORMAT format = PixelRedGreenBlueReserved8BitPerColor;
    EFI_PIXEL_BITMASK masks = {};
    uint32_t pixels_per_scan_line = 0; // 0: the width
    bool refuses_query = false;
    // QueryMode's success: the first info_size bytes of the information in a
    // pool buffer of that size, with info_size as SizeOfInfo; or, without_info,
    // no buffer at all.
    UINTN info_size = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
    bool without_info = false;
};

struct graphics_output_setup {
    std::string name = "graphics";
    std::vector<graphics_mode> modes;
    uint32_t current = 0;
    uint64_t frame_buffer_base = 0x10000000;
    bool console_out = false;
};

// What every SetMode call does instead of switching: it answers `status`
// and, when `leaves_mode` is given, the firmware is left in that mode.
struct set_mode_failure_setup {
    EFI_STATUS status;
    std::optional<uint32_t> leaves_mode;
};

struct graphics_output {
    std::string name;
    EFI_HANDLE handle;
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
    std::vector<graphics_mode> modes;
    // The firmware's own information of each mode; Mode.Info points into it.
    std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> infos;
    std::optional<set_mode_failure_setup> set_mode_failure;
    std::vector<uint32_t> queried;   // the mode number of every QueryMode call
    std::vector<uint32_t> set_modes; // the mode number of every SetMode call
};

struct graphics_state {
    std::deque<graphics_output> outputs;
};

// A new handle with the protocol (and the marker when console_out is set).
EFI_HANDLE add_graphics_output(const graphics_output_setup &setup);
// The output of a handle that add_graphics_output made.
graphics_output &graphics_output_of(EFI_HANDLE handle);

} // namespace fake
