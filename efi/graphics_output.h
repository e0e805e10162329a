// The firmware's graphics output: which instance the kernel is told about,
// the mode the "video=efifb:" option asks for (graphics.h), the mode list,
// and the screen description of the mode finally current.
#pragma once

#include "firmware.h"
#include "screen_description.h"

// Chooses a graphics output instance among the handles with protocol_guid
// (the first whose current mode is usable and that carries the console-out
// marker, else the first usable one), switches it to the requested mode,
// and fills the record from the mode that is current afterwards.
// handles_size is the byte size that the caller's LocateHandle probe
// reported with EFI_BUFFER_TOO_SMALL.  Problems with the requested mode are
// printed and the boot goes on with the current one; a failure (the
// handle buffer's allocation or LocateHandle's status, or EFI_NOT_FOUND when
// no instance has a usable current mode, also when a failed SetMode leaves
// the chosen one in an unusable mode) means that the record was not filled
// and that its table is to be dropped.
[[nodiscard]] EFI_STATUS configure_graphics_output(screen_description_record *record, const EFI_GUID *protocol_guid,
                                                   UINTN handles_size);

// The bits per pixel by which modes are selected and listed: 32 for every
// format but PixelBitMask; for that one the span from the lowest to the
// highest bit set in any of the four masks (0 when none is).
uint8_t pixel_depth_of_mode(EFI_GRAPHICS_PIXEL_FORMAT pixel_format, EFI_PIXEL_BITMASK pixel_information);
