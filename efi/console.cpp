// Levelled messages and the UTF-8 to UTF-16 walk in front of the firmware's
// text output.  Nothing is allocated: the message and the staging buffer live
// on the stack, and text of any length passes through in chunks.
#include "console.h"

#include <stdarg.h>

#include "format.h"

int32_t message_level_limit = 7;

namespace {

// One character adds at most two units (CR LF, or a surrogate pair), so
// flushing once more than 125 units wait keeps every chunk within 127 units
// and its terminator.
constexpr uint32_t staging_capacity = 130;
constexpr uint32_t flush_above = 125;

constexpr uint32_t message_capacity = 256;

uint32_t leading_ones(uint8_t byte)
{
    uint32_t count = 0;
    while (count < 8 && (byte & (0x80u >> count)))
        ++count;
    return count;
}

// The value of a `length`-byte sequence at `text`, or 0 when it is not valid
// UTF-8: a byte that does not continue it (the terminating NUL never does, so
// the walk stops there), a value beyond U+10FFFF, a surrogate, or an overlong
// form.
uint32_t decode_sequence(const uint8_t *text, uint32_t length, uint32_t &value)
{
    static constexpr uint32_t shortest_form_minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    value = text[0] & (0x7fu >> length);
    for (uint32_t i = 1; i < length; ++i) {
        if ((text[i] & 0xc0) != 0x80)
            return 0;
        value = value << 6 | (text[i] & 0x3f);
    }
    if (value >= 0x110000 || (value >= 0xd800 && value <= 0xdfff) || value < shortest_form_minimum[length])
        return 0;
    return length;
}

// Appends the units of the character at `text` and returns the bytes it used.
uint32_t stage_character(const uint8_t *text, char16_t *units, uint32_t &count)
{
    if (*text == '\n')
        units[count++] = u'\r';

    const uint32_t length = leading_ones(*text);
    uint32_t value = 0;
    if (length < 2 || length > 4 || !decode_sequence(text, length, value)) {
        units[count++] = *text;
        return 1;
    }
    if (value < 0x10000) {
        units[count++] = static_cast<char16_t>(value);
    } else {
        units[count++] = static_cast<char16_t>(0xd800 + ((value - 0x10000) >> 10));
        units[count++] = static_cast<char16_t>(0xdc00 + (value & 0x3ff));
    }
    return length;
}

} // namespace

void console_write_utf8(const char *text)
{
    char16_t units[staging_capacity];
    uint32_t count = 0;
    const uint8_t *cursor = reinterpret_cast<const uint8_t *>(text);
    while (*cursor) {
        cursor += stage_character(cursor, units, count);
        if (count > flush_above || !*cursor) {
            units[count] = 0;
            console_write_wide(units);
            count = 0;
        }
    }
}

int32_t log_message(const char *format, ...)
{
    const int32_t limit = message_level_limit;
    const bool has_header = format[0] == '\001';
    const char *body = format;
    if (has_header && format[1] >= '0' && format[1] <= '7') {
        if (format[1] - '0' >= limit)
            return 0;
        console_write_utf8("EFI stub: ");
        body += 2;
    } else if (limit < 0) {
        return 0;
    } else if (has_header && format[1] == 'c') {
        body += 2;
    }

    char message[message_capacity];
    va_list args;
    va_start(args, format);
    const uint32_t length = static_cast<uint32_t>(format_text_va(message, message_capacity, body, args));
    va_end(args);

    console_write_utf8(message);
    if (length < message_capacity)
        return static_cast<int32_t>(length);
    console_write_utf8("[Message truncated]\n");
    return -1;
}
