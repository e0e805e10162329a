// The parser of the "video=efifb:" value.
#include "graphics.h"

#include "freestanding.h"
#include "text.h"

// Splits the option text at commas and records the accepted tokens in one shared request, from
// which graphics_output.cpp picks the mode. The parse loop offers a token to the takers in turn:
// one that accepts it writes the request and hands back where the next token starts, one that
// refuses leaves both untouched. A later accepted token replaces the kind set earlier, so
// "mode=3,auto" ends as auto.
graphics_request_record graphics_request = {};

namespace {

bool is_decimal_digit(char c)
{
    // Without the cast, bytes from 0x80 up would be negative indexes where char is signed.
    return char_class_table.of[static_cast<uint8_t>(c)] & char_class_digit;
}

bool ends_token(char c)
{
    return c == 0 || c == ',';
}

const char *past_separator(const char *cursor)
{
    // Stays on the terminating zero, so that the parse loop sees it and stops.
    return *cursor == ',' ? cursor + 1 : cursor;
}

// "mode=N", N in any base parse_unsigned_number knows.
bool take_mode_number(const char *token, const char **next)
{
    if (!string_has_prefix(token, "mode="))
        return false;
    const char *end;
    const uint64_t mode = parse_unsigned_number(token + 5, &end, 0);
    if (!ends_token(*end))
        return false;
    graphics_request.kind = graphics_request_mode;
    graphics_request.mode = static_cast<uint32_t>(mode);
    *next = past_separator(end);
    return true;
}

// "WxH" with a lower-case x, then optionally "-rgb", "-bgr" or "-DEPTH".
bool take_resolution(const char *token, const char **next)
{
    if (!is_decimal_digit(*token))
        return false;
    const char *cursor;
    const uint64_t width = parse_unsigned_number(token, &cursor, 10);
    // cursor[1] is read only after an 'x', hence never past the terminator.
    if (*cursor != 'x' || !is_decimal_digit(cursor[1]))
        return false;
    const uint64_t height = parse_unsigned_number(cursor + 1, &cursor, 10);

    // -1 and 0 match any format and any depth in matches_resolution; "1024x768-32" leaves format
    // at -1 and sets depth to 32.
    int32_t format = -1;
    uint8_t depth = 0;
    if (*cursor == '-') {
        ++cursor;
        if (string_has_prefix(cursor, "rgb")) {
            format = 0;
            cursor += 3;
        } else if (string_has_prefix(cursor, "bgr")) {
            format = 1;
            cursor += 3;
        } else if (is_decimal_digit(*cursor)) {
            depth = static_cast<uint8_t>(parse_unsigned_number(cursor, &cursor, 10));
        } else {
            return false;
        }
    }
    if (!ends_token(*cursor))
        return false;
    graphics_request.kind = graphics_request_resolution;
    graphics_request.width = static_cast<uint32_t>(width);
    graphics_request.height = static_cast<uint32_t>(height);
    graphics_request.format = format;
    graphics_request.depth = depth;
    *next = past_separator(cursor);
    return true;
}

bool take_keyword(const char *token, const char *word, graphics_request_kind kind, const char **next)
{
    const size_t length = strlen(word);
    // The end check refuses longer words such as "automatic".
    if (!string_has_prefix(token, word) || !ends_token(token[length]))
        return false;
    graphics_request.kind = kind;
    *next = past_separator(token + length);
    return true;
}

} // namespace

int string_has_prefix(const char *text, const char *prefix)
{
    return compare_bounded(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

void parse_framebuffer_options(const char *text)
{
    const char *cursor = text;
    while (*cursor) {
        const char *next = cursor;
        if (!take_mode_number(cursor, &next) && !take_resolution(cursor, &next) &&
            !take_keyword(cursor, "auto", graphics_request_auto, &next) &&
            !take_keyword(cursor, "list", graphics_request_list, &next)) {
            // next still equals cursor here, since no taker accepted. An empty token stops at its
            // comma at once, and past_separator then guarantees progress.
            while (!ends_token(*next))
                ++next;
            next = past_separator(next);
        }
        cursor = next;
    }
}
