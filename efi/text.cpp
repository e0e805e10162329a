// The character classes, compares, searches and number routines of the
// stub's text library.
#include "text.h"

#include "freestanding.h"

namespace {

constexpr bool in(unsigned c, unsigned first, unsigned last)
{
    return c >= first && c <= last;
}

// The Latin-1 classes of one byte value.
constexpr uint8_t classes_of(unsigned c)
{
    if (in(c, 0x00, 0x08) || in(c, 0x0e, 0x1f) || c == 0x7f)
        return char_class_control;
    if (in(c, 0x09, 0x0d))
        return char_class_control | char_class_space;
    if (c == 0x20 || c == 0xa0)
        return char_class_space | char_class_hard_space;
    // 0xd7 and 0xf7 are the multiplication and division signs, which sit in the middle of the
    // Latin-1 letters; the letter ranges below leave them out.
    if (in(c, 0x21, 0x2f) || in(c, 0x3a, 0x40) || in(c, 0x5b, 0x60) || in(c, 0x7b, 0x7e) || in(c, 0xa1, 0xbf) ||
        c == 0xd7 || c == 0xf7)
        return char_class_punctuation;
    if (in(c, 0x30, 0x39))
        return char_class_digit;
    // A to F are kept apart from the other capitals only to carry the hex bit as well.
    if (in(c, 0x41, 0x46))
        return char_class_upper | char_class_hex_letter;
    if (in(c, 0x47, 0x5a) || in(c, 0xc0, 0xd6) || in(c, 0xd8, 0xde))
        return char_class_upper;
    if (in(c, 0x61, 0x66))
        return char_class_lower | char_class_hex_letter;
    if (in(c, 0x67, 0x7a) || in(c, 0xdf, 0xf6) || in(c, 0xf8, 0xff))
        return char_class_lower;
    return 0; // 0x80-0x9f
}

constexpr char_classes build_char_classes()
{
    char_classes table = {};
    for (unsigned c = 0; c < 256; ++c)
        table.of[c] = classes_of(c);
    return table;
}

uint8_t class_of(char c)
{
    // Where char is signed, a byte such as 0xa0 would be a negative index without the cast.
    return char_class_table.of[static_cast<uint8_t>(c)];
}

bool is_hex_digit(char c)
{
    return class_of(c) & (char_class_digit | char_class_hex_letter);
}

// Meaningful only for a character that passed is_hex_digit. Setting bit 0x20 folds the case: "F"
// becomes "f", worth 15.
uint32_t digit_worth(char c)
{
    return (class_of(c) & char_class_digit) ? static_cast<uint32_t>(c - '0')
                                            : static_cast<uint32_t>((c | 0x20) - 'a' + 10);
}

bool has_hex_prefix(const char *text)
{
    return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

} // namespace

// constinit makes the compiler build the table, so no start-up code has to run before the first
// lookup.
extern constinit const char_classes char_class_table = build_char_classes();

bool is_blank_char(char c)
{
    return class_of(c) & char_class_space;
}

// Stops at the terminator as well, since 0 is in the control class but not in the space class.
char *skip_blank_chars(char *cursor)
{
    while (is_blank_char(*cursor))
        ++cursor;
    return cursor;
}

// Matches whole elements only: "nochunk" is not found in "nochunk2,debug". The character after the
// match is read only once the item's full length has compared equal, so the read stays within the
// string.
int comma_list_contains(const char *list, const char *item)
{
    const size_t length = strlen(item);
    for (const char *element = list; *element;) {
        if (compare_bounded(element, item, length) == 0 && (element[length] == ',' || element[length] == 0))
            return 1;
        while (*element && *element != ',')
            ++element;
        if (!*element)
            break;
        ++element;
    }
    return 0;
}

const char *find_substring(const char *text, const char *pattern)
{
    const size_t length = strlen(pattern);
    if (length == 0)
        return text;
    const size_t text_length = strlen(text);
    // Written as a sum because text_length - length would wrap round for a pattern longer than the
    // text.
    for (size_t at = 0; at + length <= text_length; ++at)
        if (memcmp(text + at, pattern, length) == 0)
            return text + at;
    return nullptr;
}

int compare_bounded(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        // Compared as unsigned bytes, so that the order of characters from 0x80 up does not depend
        // on the sign of char.
        const uint8_t x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            return 0;
    }
    return 0;
}

// Base 0 picks the base from the text: "0x1f" is 31, "017" is 15, and "0xg" is an octal 0 with the
// end at "x". There is no overflow report; the value wraps at 64 bits.
uint64_t parse_unsigned_number(const char *text, const char **end, uint32_t base)
{
    if (base == 0) {
        if (has_hex_prefix(text) && is_hex_digit(text[2])) {
            base = 16;
            text += 2;
        } else {
            base = text[0] == '0' ? 8 : 10;
        }
    } else if (base == 16 && has_hex_prefix(text)) {
        text += 2;
    }

    uint64_t value = 0;
    // A digit too large for the base ends the number: "089" yields 0 and stops at "8".
    for (; is_hex_digit(*text) && digit_worth(*text) < base; ++text)
        value = value * base + digit_worth(*text);
    if (end)
        *end = text;
    return value;
}

int32_t parse_signed_number(const char *text, const char **end, uint32_t base)
{
    // Negated as unsigned, where wrapping is defined. For a lone "-" the end lands just after the
    // sign, which take_list_integer relies on to see that no digit came.
    if (*text == '-')
        return static_cast<int32_t>(0u - static_cast<uint32_t>(parse_unsigned_number(text + 1, end, base)));
    return static_cast<int32_t>(static_cast<uint32_t>(parse_unsigned_number(text, end, base)));
}

// Returns 0 for no number, with the cursor unmoved, 1 for a plain number, 2 when a comma followed
// and was skipped, and 3 when a "-" follows, on which the cursor then stays.
int take_list_integer(const char **cursor, int32_t *value)
{
    if (!cursor || !*cursor || !**cursor)
        return 0;
    const char *const start = *cursor;
    const char *end;
    const int32_t number = parse_signed_number(start, &end, 0);
    if (end == start + (*start == '-' ? 1 : 0))
        return 0;
    if (value)
        *value = number;
    *cursor = end;
    if (*end == ',') {
        ++*cursor;
        return 2;
    }
    return *end == '-' ? 3 : 1;
}

// values[0] receives how many numbers were taken and the numbers follow it, so count includes that
// slot. Example: "1,3-5" with count 10 stores 4, 1, 3, 4, 5. With a count of 0 or less the numbers
// are only counted, and values[0] alone is written.
const char *collect_integer_list(const char *text, int32_t count, int32_t *values)
{
    const int64_t room = count > 0 ? count - 1 : INT64_MAX;
    int64_t taken = 0;
    const char *cursor = text;
    while (taken < room) {
        int32_t first;
        const int kind = take_list_integer(&cursor, &first);
        if (kind == 0)
            break;
        int32_t last = first;
        int after = kind;
        if (kind == 3) {
            // Parsed through a copy, so a range without an end, or a falling one such as "7-3",
            // leaves the cursor on its "-" and adds nothing.
            const char *range_end = cursor + 1;
            after = take_list_integer(&range_end, &last);
            if (after == 0 || last < first)
                break;
            cursor = range_end;
        }
        // In 64 bits, because the span between two int32_t values may not fit in 32.
        int64_t wanted = int64_t{last} - first + 1;
        // A range is cut to the room left: "1-9" with count 4 stores 3, 1, 2, 3, though the cursor
        // is already past the whole range.
        if (wanted > room - taken)
            wanted = room - taken;
        for (int64_t i = 0; count > 0 && i < wanted; ++i)
            values[1 + taken + i] = static_cast<int32_t>(first + i);
        taken += wanted;
        if (after != 2)
            break;
    }
    values[0] = static_cast<int32_t>(taken);
    return cursor;
}

uint64_t parse_scaled_size(const char *text, const char **end)
{
    const char *cursor;
    uint64_t value = parse_unsigned_number(text, &cursor, 0);
    uint32_t shift = 0;
    // Bit 0x20 folds the suffix to lower case, and each case falls through to add its own 10 bits:
    // "2M" passes two of them, shifts by 20 and gives 2097152. In "0x1e" the "e" was already taken
    // as a digit.
    switch (*cursor | 0x20) {
    case 'e': shift += 10; [[fallthrough]];
    case 'p': shift += 10; [[fallthrough]];
    case 't': shift += 10; [[fallthrough]];
    case 'g': shift += 10; [[fallthrough]];
    case 'm': shift += 10; [[fallthrough]];
    case 'k':
        shift += 10;
        value <<= shift;
        ++cursor;
        break;
    default:
        break;
    }
    if (end)
        *end = cursor;
    return value;
}
