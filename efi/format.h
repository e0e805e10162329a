// The stub's bounded text formatter, of the printf family: it never stores
// more than `size` bytes (terminator included), always returns the length the
// whole text would have had, converts UTF-16 strings to UTF-8 on the way
// ("%ls", "%lc") and prints 64-bit decimals with 32-bit division only, since
// the image has no 64-bit division routine.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// Callers compare the result as unsigned: a result of `size` or more means
// the stored text was cut.
int32_t format_text(char *buffer, uint32_t size, const char *format, ...);
int32_t format_text_va(char *buffer, uint32_t size, const char *format, va_list args);

// A field width or precision at *cursor: a run of decimal digits (wrapping,
// unchecked), or "*" taking the next int argument, or 0 leaving the cursor.
int32_t read_field_number(const char **cursor, va_list *args);

// Writes value % 10000 as four digits into the four bytes before `end` and
// returns value / 10000.
uint32_t split_base_10000(char *end, uint32_t value);

// Writes value (0 to 9999) as exactly four digits before `end`.
void write_four_digits(char *end, uint32_t value);
