// The stub's only output: levelled messages on the firmware's text console.
// Usable only while the boot services are there.
#pragma once

#include <stdint.h>

// Messages whose level digit is not below this limit are dropped; a negative
// limit silences everything.  The options set it to 4 ("quiet") or 10 (efi
// "debug"); log_message reads it afresh at every call.
// Hidden, like every global of the stub: rule before_fixup_hidden_data in
// cmake/tree_image.cmake.
#pragma GCC visibility push(hidden)
extern int32_t message_level_limit;
#pragma GCC visibility pop

// A format may begin with a header: the byte 0x01 and a level digit "0" to "7"
// (the message gets the prefix "EFI stub: "), or 0x01 and "c" (a continuation,
// no prefix).  Anything else is plain text, printed whole without a prefix.
// Returns 0 for a dropped message, -1 for one cut to 255 bytes, else the
// length of the formatted text without the prefix.
int32_t log_message(const char *format, ...);

// Writes 8-bit text, read as UTF-8, in chunks of at most 127 UTF-16 units.
// A line feed becomes CR LF; a byte that does not start a valid sequence is
// shown as the character of the same value.  An empty text makes no call.
void console_write_utf8(const char *text);

// One OutputString call on the system table's ConOut.  Nobody looks at the
// status: a failing console loses the text.
uint32_t console_write_wide(const char16_t *text);
