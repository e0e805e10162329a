// The fake's graphics output handles.
#include "fake_graphics.h"

#include <algorithm>
#include <cstdlib>

#include "fake_internal.h"

namespace fake {

namespace {

constexpr const char *gop_names[] = {"QueryMode", "SetMode", "Blt", nullptr};
constexpr slot_names gop_slots{"EFI_GRAPHICS_OUTPUT_PROTOCOL", 0, gop_names, std::size(gop_names)};
// Breaks the build if the name list and the protocol get out of step: four names of 4 bytes each
// make 16. The nullptr entry stands for Mode, which is data and not a method.
static_assert(4 * gop_slots.count == sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL));

// Any word the handle's registry entry can point to: the interface is a
// marker only.
int console_out_marker;

graphics_state &graphics()
{
    return extension<graphics_state>();
}

// The output whose protocol a method was called on; any other instance fails
// the test.
graphics_output *called_output(const service &which, EFI_GRAPHICS_OUTPUT_PROTOCOL *self)
{
    for (graphics_output &out : graphics().outputs)
        if (&out.protocol == self)
            return &out;
    // Records the failure but lets the test run on; the callers turn the null into
    // EFI_INVALID_PARAMETER.
    ADD_FAILURE() << which.name << " called on " << self << ", which is no graphics output of this firmware";
    return nullptr;
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_of(const graphics_mode &m)
{
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    info.HorizontalResolution = m.width;
    info.VerticalResolution = m.height;
    info.PixelFormat = m.format;
    info.PixelInformation = m.masks;
    info.PixelsPerScanLine = m.pixels_per_scan_line ? m.pixels_per_scan_line : m.width;
    return info;
}

void make_current(graphics_output &out, uint32_t number)
{
    out.mode.Mode = number;
    // A number past the last mode is accepted: Mode keeps it, Info becomes null and the size 0.
    // Otherwise the size takes 4 bytes per pixel whatever the format, so 1024 pixels per line and
    // 768 lines give 3145728.
    out.mode.Info = number < out.infos.size() ? &out.infos[number] : nullptr;
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = out.mode.Info;
    out.mode.FrameBufferSize = info ? info->PixelsPerScanLine * info->VerticalResolution * 4 : 0;
}

EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, uint32_t number, UINTN *size,
                      EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info)
{
    EFI_STATUS status;
    // Injected failures come first, so a call that fails this way is not entered in queried.
    if (intercept(GopQueryMode, status, {.handle = self}))
        return status;
    graphics_output *out = called_output(GopQueryMode, self);
    if (!out)
        return EFI_INVALID_PARAMETER;
    // Entered before the checks, so a number out of range is recorded too.
    out->queried.push_back(number);
    if (!size || !info || number >= out->mode.MaxMode)
        return EFI_INVALID_PARAMETER;
    const graphics_mode &mode = out->modes[number];
    if (mode.refuses_query)
        return EFI_DEVICE_ERROR;
    if (mode.without_info) {
        *size = 0;
        *info = nullptr;
        return EFI_SUCCESS;
    }
    void *buffer;
    status = hand_out_pool(EfiBootServicesData, mode.info_size, &buffer);
    if (status != EFI_SUCCESS)
        return status;
    // The setup may choose an info_size other than that of the structure. A smaller one cuts the
    // copy short; with a larger one only the structure is copied, while the caller is still told
    // the full info_size.
    const size_t copied = std::min<size_t>(mode.info_size, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
    std::memcpy(buffer, &out->infos[number], copied);
    *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(buffer);
    *size = mode.info_size;
    return EFI_SUCCESS;
}

EFI_STATUS set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, uint32_t number)
{
    EFI_STATUS status;
    if (intercept(GopSetMode, status, {.handle = self}))
        return status;
    graphics_output *out = called_output(GopSetMode, self);
    if (!out)
        return EFI_INVALID_PARAMETER;
    out->set_modes.push_back(number);
    // A failure from the setup wins over the range check and stays in force for later calls. With
    // leaves_mode it also changes the current mode, although the call returns an error.
    if (out->set_mode_failure) {
        if (out->set_mode_failure->leaves_mode)
            make_current(*out, *out->set_mode_failure->leaves_mode);
        return out->set_mode_failure->status;
    }
    if (number >= out->mode.MaxMode)
        return EFI_UNSUPPORTED;
    make_current(*out, number);
    return EFI_SUCCESS;
}

} // namespace

EFI_HANDLE add_graphics_output(const graphics_output_setup &setup)
{
    // The registry and protocol.Mode will point into this element, so outputs must not move its
    // elements when another is added.
    graphics_output &out = graphics().outputs.emplace_back();
    out.name = setup.name;
    out.handle = add_handle(setup.name);
    out.modes = setup.modes;
    for (const graphics_mode &m : setup.modes)
        out.infos.push_back(info_of(m));

    // The traps go in first, since they would overwrite the real methods. Blt keeps its trap.
    fill_with_traps<gop_slots>(&out.protocol);
    out.protocol.QueryMode = query_mode;
    out.protocol.SetMode = set_mode;
    out.protocol.Mode = &out.mode;
    out.mode.MaxMode = static_cast<uint32_t>(setup.modes.size());
    out.mode.SizeOfInfo = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
    out.mode.FrameBufferBase = setup.frame_buffer_base;
    // Must follow the filling of infos: it stores a pointer to one of the entries, which a later
    // push_back could move.
    make_current(out, setup.current);

    install_protocol(out.handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &out.protocol);
    if (setup.console_out)
        install_protocol(out.handle, EFI_CONSOLE_OUT_DEVICE_GUID, &console_out_marker);
    return out.handle;
}

graphics_output &graphics_output_of(EFI_HANDLE handle)
{
    for (graphics_output &out : graphics().outputs)
        if (out.handle == handle)
            return out;
    ADD_FAILURE() << "graphics_output_of " << handle << ", which add_graphics_output did not make";
    // The function returns a reference, so without a match it has nothing to return and cannot go
    // on.
    std::abort();
}

} // namespace fake
