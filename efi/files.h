// Files named in the image's load options after an option word ("dtb="),
// read from the volume the image was loaded from into one block of pages.
#pragma once

#include "firmware.h"

// The file information as the stub asks for it: the fixed part, then room
// for a name of 255 units and its terminator.  The name of the file to open
// is built in the name field; GetInfo then overwrites it with the file's own.
struct file_info_record {
    EFI_FILE_INFO info;
    CHAR16 name[256];
};
static_assert(sizeof(file_info_record) == 592 && offsetof(file_info_record, name) == 80);

// Every occurrence of `option` (UTF-16, `option_size` bytes, no terminator)
// in the load options names one file: the units after it, past any "/" or
// "\", up to a 0, line feed or blank (consumed) or 255 units, with "/" made
// "\".  The option may start anywhere, inside a word too, but needs at least
// one unit after it.  The files are read from the image's own volume and
// laid back to back, in the order they are named, into one block of
// EfiLoaderData pages, allocated below soft_limit when that is below
// hard_limit (and below hard_limit when that finds nothing), else below
// hard_limit; the caller owns the block.
//
// On success *load_address is the block (0 when no byte was loaded) and
// *load_size the sum of the file sizes.  On failure both are untouched,
// nothing stays allocated or open, a message says which step failed and its
// status is given; a null output gives EFI_INVALID_PARAMETER.  Files that
// would not fit whole pages below 4 GiB fail as an allocation would, with
// EFI_OUT_OF_RESOURCES; a read that gives no byte, or more than it was
// asked for, fails with EFI_LOAD_ERROR; a file system found without an
// interface, or a volume opened without a root, with EFI_NOT_FOUND.
[[nodiscard]] EFI_STATUS load_files_named_in_options(const EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option,
                                                     uint32_t option_size, uint32_t soft_limit, uint32_t hard_limit,
                                                     uint32_t *load_address, uint32_t *load_size);
