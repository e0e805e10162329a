// The initial RAM disk, offered by whoever started the image through
// LoadFile2 on a handle whose device path is one fixed vendor media node.
#pragma once

#include "firmware.h"

// The vendor media node with KOVRA_EFI_INITRD_MEDIA_GUID, then the end of
// the path.
struct initrd_media_path {
    VENDOR_DEVICE_PATH vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(initrd_media_path) == 24 && offsetof(initrd_media_path, vendor) == 0 &&
              offsetof(initrd_media_path, end) == 20);

// Read-only data.  Hidden, like every global of the stub: rule
// before_fixup_hidden_data in cmake/tree_image.cmake.
#pragma GCC visibility push(hidden)
extern const initrd_media_path initrd_media_device_path;
#pragma GCC visibility pop

// Finds the LoadFile2 handle on initrd_media_device_path, asks it for the
// size and loads the RAM disk into EfiLoaderData pages at or below
// hard_limit, which the caller then owns.  On success *load_address,
// *load_size (the byte count the transfer reports) and *allocated_size (the
// size the query reported, which the pages were allocated for and which
// releasing them needs: a transfer may report fewer bytes) are set and a
// line says where it came from.  No handle on the path, no LoadFile2 on it
// (or one without an interface) or no pages below the limit (EFI_NOT_FOUND
// each) mean no RAM disk: every output 0 and EFI_SUCCESS, silently.  Other
// failures of those steps give their status; a size query that does not
// answer EFI_BUFFER_TOO_SMALL, and a transfer that fails or claims more bytes
// than the query reported, give EFI_LOAD_ERROR.
// Every failure leaves the outputs untouched and nothing allocated; a null
// output gives EFI_INVALID_PARAMETER.  `image` and soft_limit are not read.
[[nodiscard]] EFI_STATUS load_initrd_from_media_path(const EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t *load_address,
                                                     uint32_t *load_size, uint32_t *allocated_size, uint32_t soft_limit,
                                                     uint32_t hard_limit);
