// The choice of the graphics output instance and of its mode, the mode list,
// and the description of the mode that ends up current.
#include "graphics_output.h"

#include "console.h"
#include "console_input.h"
#include "graphics.h"
#include "system_table.h"

namespace {

// How long the mode list waits for a key, and waits when it cannot read one.
constexpr UINTN list_wait_microseconds = 10000000;

// What the choice reads of a mode.
struct mode_summary {
    uint32_t width;
    uint32_t height;
    EFI_GRAPHICS_PIXEL_FORMAT format;
    uint8_t depth; // pixel_depth_of_mode
};

EFI_BOOT_SERVICES *boot_services()
{
    return system_table->BootServices;
}

// PixelBltOnly has no framebuffer to describe; every value beyond it is no
// format at all, those with the top bit set too, which a signed comparison
// would take for one.
bool usable_format(EFI_GRAPHICS_PIXEL_FORMAT format)
{
    return static_cast<uint32_t>(format) <= static_cast<uint32_t>(PixelBitMask);
}

mode_summary summary_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info)
{
    return {info.HorizontalResolution, info.VerticalResolution, info.PixelFormat,
            pixel_depth_of_mode(info.PixelFormat, info.PixelInformation)};
}

// The current mode's information; null when the firmware gives none, or
// less of it than the record holds, which leaves nothing to describe.
const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *current_info(const EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gop->Mode;
    if (!mode || mode->SizeOfInfo < sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION))
        return nullptr;
    return mode->Info;
}

bool current_mode_usable(const EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = current_info(gop);
    return info && usable_format(info->PixelFormat);
}

// QueryMode, with the firmware's information buffer freed as soon as its
// fields are copied.  False when the firmware refuses, or answers without
// information or with less of it than the record holds, which would be read
// past its end.
bool query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t number, mode_summary *mode)
{
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
    if (gop->QueryMode(gop, number, &size, &info) != EFI_SUCCESS || !info)
        return false;
    const bool whole = size >= sizeof *info;
    if (whole)
        *mode = summary_of(*info);
    boot_services()->FreePool(info);
    return whole;
}

// A mode of another number than the current one that QueryMode describes
// and that has a framebuffer.
bool usable_other_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t number, mode_summary *mode)
{
    return number != gop->Mode->Mode && query_mode(gop, number, mode) && usable_format(mode->format);
}

// The first handle, in the firmware's order, whose protocol has a usable
// current mode and that is the console's output device; else the first with
// a usable current mode; null when none has one.
EFI_GRAPHICS_OUTPUT_PROTOCOL *choose_protocol(const EFI_HANDLE *handles, UINTN count, const EFI_GUID *guid)
{
    EFI_GRAPHICS_OUTPUT_PROTOCOL *first_usable = nullptr;
    for (UINTN i = 0; i < count; ++i) {
        void *interface = nullptr;
        if (boot_services()->HandleProtocol(handles[i], guid, &interface) != EFI_SUCCESS || !interface)
            continue;
        EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(interface);
        if (!current_mode_usable(gop))
            continue;
        void *marker;
        if (boot_services()->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &marker) == EFI_SUCCESS)
            return gop;
        if (!first_usable)
            first_usable = gop;
    }
    return first_usable;
}

uint32_t mode_by_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t wanted)
{
    const uint32_t current = gop->Mode->Mode;
    if (wanted == current)
        return current;
    if (wanted >= gop->Mode->MaxMode) {
        log_message("\0013ERROR: Requested mode is invalid\n");
        return current;
    }
    mode_summary mode;
    if (!query_mode(gop, wanted, &mode)) {
        log_message("\0013ERROR: Couldn't get mode information\n");
        return current;
    }
    if (!usable_format(mode.format)) {
        log_message("\0013ERROR: Invalid PixelFormat\n");
        return current;
    }
    return wanted;
}

bool matches_resolution(const mode_summary &mode, const graphics_request_record &request)
{
    return mode.width == request.width && mode.height == request.height &&
           (request.format < 0 || static_cast<int32_t>(mode.format) == request.format) &&
           (request.depth == 0 || request.depth == mode.depth);
}

// The current mode when it matches, else the lowest-numbered usable mode that
// does.
uint32_t mode_by_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, const graphics_request_record &request)
{
    const uint32_t current = gop->Mode->Mode;
    if (matches_resolution(summary_of(*gop->Mode->Info), request))
        return current;
    for (uint32_t number = 0; number < gop->Mode->MaxMode; ++number) {
        mode_summary mode;
        if (usable_other_mode(gop, number, &mode) && matches_resolution(mode, request))
            return number;
    }
    log_message("\0013ERROR: Couldn't find requested mode\n");
    return current;
}

// The largest area wins, the greater depth breaks a tie; among modes equal in
// both, the current one and then the lowest number stay.
uint32_t largest_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    uint32_t best = gop->Mode->Mode;
    const mode_summary current = summary_of(*gop->Mode->Info);
    uint32_t best_area = current.width * current.height;
    uint8_t best_depth = current.depth;
    for (uint32_t number = 0; number < gop->Mode->MaxMode; ++number) {
        mode_summary mode;
        if (!usable_other_mode(gop, number, &mode))
            continue;
        const uint32_t area = mode.width * mode.height;
        if (area > best_area || (area == best_area && mode.depth > best_depth)) {
            best = number;
            best_area = area;
            best_depth = mode.depth;
        }
    }
    return best;
}

// Four bytes a text, so that the texts are one array of characters and no
// table of pointers: the image has no relocations.
constexpr char pixel_format_texts[][4] = {"rgb", "bgr", "", "blt", "xxx"};
constexpr uint32_t unknown_format_text = 4;

const char *pixel_format_text(EFI_GRAPHICS_PIXEL_FORMAT format)
{
    return pixel_format_texts[format < unknown_format_text ? format : unknown_format_text];
}

// One line a mode that QueryMode describes, then a wait for a key so that the
// list can be read.  The lines carry no level: they print at every limit.
void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    const uint32_t count = gop->Mode->MaxMode;
    const uint32_t current = gop->Mode->Mode;
    log_message("Available graphics modes are 0-%u\n", count - 1);
    console_write_utf8("  * = current mode\n  - = unusable mode\n");
    for (uint32_t number = 0; number < count; ++number) {
        mode_summary mode;
        if (!query_mode(gop, number, &mode))
            continue;
        const unsigned listed_depth = mode.format == PixelBitMask ? mode.depth : 0;
        log_message("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", number, number == current ? '*' : ' ',
                    usable_format(mode.format) ? ' ' : '-', mode.width, mode.height, pixel_format_text(mode.format),
                    listed_depth);
    }
    console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");

    EFI_INPUT_KEY key;
    const EFI_STATUS status = read_key_with_timeout(list_wait_microseconds, &key);
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        log_message("\0013ERROR: Unable to read key, continuing in 10 seconds\n");
        boot_services()->Stall(list_wait_microseconds);
    }
}

// The mode the request asks for; the current one when there is no request,
// when the request cannot be met, and after the list.
uint32_t requested_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    const graphics_request_record &request = graphics_request;
    switch (request.kind) {
    case graphics_request_mode:
        return mode_by_number(gop, request.mode);
    case graphics_request_resolution:
        return mode_by_resolution(gop, request);
    case graphics_request_auto:
        return largest_mode(gop);
    case graphics_request_list:
        list_modes(gop);
        break;
    default:
        break;
    }
    return gop->Mode->Mode;
}

// Switches to the requested mode and describes the mode that is current
// afterwards.  A failed SetMode may leave the firmware in any mode, a
// blit-only one among them, which has no framebuffer for the kernel: then
// there is nothing to describe and the table must go.
EFI_STATUS settle_mode_and_describe(screen_description_record *record, EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    const uint32_t target = requested_mode(gop);
    if (target != gop->Mode->Mode && gop->SetMode(gop, target) != EFI_SUCCESS)
        log_message("\0013ERROR: Failed to set requested mode\n");
    if (!current_mode_usable(gop))
        return EFI_NOT_FOUND;
    fill_screen_description_record(record, gop);
    return EFI_SUCCESS;
}

} // namespace

uint8_t pixel_depth_of_mode(EFI_GRAPHICS_PIXEL_FORMAT pixel_format, EFI_PIXEL_BITMASK pixel_information)
{
    if (pixel_format != PixelBitMask)
        return 32;
    uint8_t lowest, span;
    mask_position_and_width(pixel_information.RedMask | pixel_information.GreenMask | pixel_information.BlueMask |
                                pixel_information.ReservedMask,
                            &lowest, &span);
    return span;
}

EFI_STATUS configure_graphics_output(screen_description_record *record, const EFI_GUID *protocol_guid,
                                     UINTN handles_size)
{
    void *buffer;
    EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, handles_size, &buffer);
    if (status != EFI_SUCCESS)
        return status;
    EFI_HANDLE *handles = static_cast<EFI_HANDLE *>(buffer);

    UINTN listed = handles_size;
    status = boot_services()->LocateHandle(ByProtocol, protocol_guid, nullptr, &listed, handles);
    if (status == EFI_SUCCESS) {
        // The firmware's count, but never past the buffer it was given.
        const UINTN count = (listed < handles_size ? listed : handles_size) / sizeof(EFI_HANDLE);
        EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = choose_protocol(handles, count, protocol_guid);
        status = gop ? settle_mode_and_describe(record, gop) : EFI_NOT_FOUND;
    }
    boot_services()->FreePool(buffer);
    return status;
}
