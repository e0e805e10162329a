// The stub's command line: the load options of its own image as 8-bit
// UTF-8 text, and the reading of the options the stub itself acts on.
#pragma once

#include "firmware.h"

// The load options converted into a pool buffer (EfiLoaderData) of exactly
// the counted length plus one byte, cut at a line feed or a 0 unit, and cut
// to at most 1023 bytes before a blank outside quotes when longer (with an
// error message).  *size receives the counted length plus one.  Null, with
// *size untouched, when the pool allocation fails.
char *command_line_from_load_options(const EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t *size);

// Acts on the options of a pool copy of at most 1023 bytes of the line, which
// itself stays as it is (it goes to the kernel whole).  A null line changes
// nothing.  Only a failed allocation of the copy fails.
EFI_STATUS parse_boot_options(const char *line);
