// The bounded formatter.  One pass over the format; every produced character
// advances the position whether or not it was stored, so the result is the
// length of the whole text and the stored part is always its prefix.
#include "format.h"

#include "freestanding.h"
#include "utf16.h"

namespace {

constexpr uint32_t flag_left = 1u << 0;
constexpr uint32_t flag_plus = 1u << 1;
constexpr uint32_t flag_space = 1u << 2;
constexpr uint32_t flag_alternate = 1u << 3;
constexpr uint32_t flag_zero = 1u << 4;
constexpr uint32_t flag_signed = 1u << 5;
constexpr uint32_t flag_lower = 1u << 6;
constexpr uint32_t flag_wide = 1u << 7;

enum class length_modifier { none, hh, h, l, ll };

struct text_output {
    char *buffer;
    uint32_t size;
    uint32_t position;
};

struct conversion_spec {
    uint32_t flags;
    uint32_t width;    // after a negative "*" width has turned into left-justify
    int32_t precision; // negative: none
    length_modifier length;
    char conversion;
};

constexpr char hex_digits[] = "0123456789ABCDEF";
constexpr uint32_t unbounded_precision = 0x7fffffff;

// Octal needs 22 digits for 2^64 - 1; decimal 20, hexadecimal 16.
constexpr uint32_t digit_scratch_size = 22;

void put_char(text_output &out, char c)
{
    if (out.position < out.size)
        out.buffer[out.position] = c;
    ++out.position;
}

void put_repeated(text_output &out, char c, uint32_t count)
{
    for (; count; --count)
        put_char(out, c);
}

void put_bytes(text_output &out, const char *text, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i)
        put_char(out, text[i]);
}

uint32_t padding_for(uint32_t width, uint32_t body)
{
    return width > body ? width - body : 0;
}

bool is_decimal_digit(char c)
{
    return c >= '0' && c <= '9';
}

// ---- UTF-16 to UTF-8.

struct wide_char {
    uint32_t code_point;
    uint32_t units; // UTF-16 units consumed
    uint32_t bytes; // UTF-8 bytes produced
};

// The next whole character of a UTF-16 string if it fits in `remaining`
// bytes.  No unit is read once nothing remains, and a high surrogate is never
// looked past when three bytes or fewer remain, so a precision keeps the walk
// inside a string that has no terminator (the load options).  Lone
// surrogates stand for U+FFFD.
bool next_wide_char(const char16_t *text, uint32_t remaining, wide_char &c)
{
    if (remaining == 0 || text[0] == 0)
        return false;
    const char16_t unit = text[0];
    c = {unit, 1, 3};
    if (unit <= 0x7f) {
        c.bytes = 1;
    } else if (unit <= 0x7ff) {
        c.bytes = 2;
    } else if (is_high_surrogate(unit)) {
        if (remaining <= 3)
            return false;
        if (is_low_surrogate(text[1])) {
            c = {0x10000 + ((unit - 0xd800u) << 10) + (text[1] - 0xdc00u), 2, 4};
        } else {
            c.code_point = 0xfffd;
        }
    } else if (is_low_surrogate(unit)) {
        c.code_point = 0xfffd;
    }
    return c.bytes <= remaining;
}

uint32_t measure_wide(const char16_t *text, uint32_t limit)
{
    uint32_t length = 0;
    wide_char c;
    while (next_wide_char(text, limit - length, c)) {
        length += c.bytes;
        text += c.units;
    }
    return length;
}

// A character of two to four bytes is stored only whole and with room left
// for the terminator; otherwise the text is ended right there, so the stored
// text never ends inside a character.
void put_encoded(text_output &out, const wide_char &c)
{
    static constexpr uint8_t lead_bits[] = {0, 0, 0xc0, 0xe0, 0xf0};
    char encoded[4];
    uint32_t value = c.code_point;
    for (uint32_t i = c.bytes - 1; i > 0; --i) {
        encoded[i] = static_cast<char>(0x80 | (value & 0x3f));
        value >>= 6;
    }
    encoded[0] = static_cast<char>(lead_bits[c.bytes] | value);

    if (out.position < out.size && out.size - out.position > c.bytes)
        memcpy(out.buffer + out.position, encoded, c.bytes);
    else if (out.position < out.size)
        out.buffer[out.position] = 0;
    out.position += c.bytes;
}

// Walks the characters that measure_wide(text, limit) counted: the same walk
// under the same limit, up to the length it gave.
void put_wide(text_output &out, const char16_t *text, uint32_t limit, uint32_t length)
{
    wide_char c;
    for (uint32_t produced = 0; produced < length && next_wide_char(text, limit - produced, c);
         produced += c.bytes) {
        if (c.bytes == 1)
            put_char(out, static_cast<char>(c.code_point));
        else
            put_encoded(out, c);
        text += c.units;
    }
}

// ---- Strings and characters.

void put_string(text_output &out, const conversion_spec &spec, const void *argument)
{
    const uint32_t limit = spec.precision >= 0 ? static_cast<uint32_t>(spec.precision) : unbounded_precision;
    const bool wide = (spec.flags & flag_wide) && argument;
    if (!argument)
        argument = (spec.precision < 0 || spec.precision >= 6) ? "(null)" : "";

    const char16_t *wide_text = static_cast<const char16_t *>(argument);
    const char *text = static_cast<const char *>(argument);
    const uint32_t length = wide ? measure_wide(wide_text, limit) : strnlen(text, limit);
    const uint32_t padding = padding_for(spec.width, length);

    if (!(spec.flags & flag_left))
        put_repeated(out, ' ', padding);
    if (wide)
        put_wide(out, wide_text, limit, length);
    else
        put_bytes(out, text, length);
    if (spec.flags & flag_left)
        put_repeated(out, ' ', padding);
}

void put_character(text_output &out, conversion_spec spec, uint32_t argument)
{
    if (spec.flags & flag_wide) {
        const char16_t unit[2] = {static_cast<char16_t>(argument), 0};
        spec.precision = -1;
        put_string(out, spec, unit);
        return;
    }
    const uint32_t padding = padding_for(spec.width, 1);
    if (!(spec.flags & flag_left))
        put_repeated(out, ' ', padding);
    put_char(out, static_cast<char>(argument));
    if (spec.flags & flag_left)
        put_repeated(out, ' ', padding);
}

// ---- Integers.

// Twenty decimal digits of a 64-bit value ending at `end`, leading zeros
// included.  The value is taken in 16-bit parts a0..a3 and each power of
// 2^16 is written in base 10^4:
//   2^16 = 6*10^4 + 5536
//   2^32 = 42*10^8 + 9496*10^4 + 7296
//   2^48 = 281*10^12 + 4749*10^8 + 7671*10^4 + 656
// so each group of four digits is a small sum of parts times constants plus
// the carry of the group below; no sum reaches 2^32.
char *write_decimal_digits(char *end, uint64_t value)
{
    const uint32_t a0 = static_cast<uint32_t>(value) & 0xffff;
    const uint32_t a1 = static_cast<uint32_t>(value) >> 16;
    const uint32_t a2 = static_cast<uint32_t>(value >> 32) & 0xffff;
    const uint32_t a3 = static_cast<uint32_t>(value >> 48);

    uint32_t carry = split_base_10000(end, a0 + 5536 * a1 + 7296 * a2 + 656 * a3);
    carry = split_base_10000(end -= 4, 6 * a1 + 9496 * a2 + 7671 * a3 + carry);
    carry = split_base_10000(end -= 4, 42 * a2 + 4749 * a3 + carry);
    carry = split_base_10000(end -= 4, 281 * a3 + carry);
    write_four_digits(end -= 4, carry);
    return end - 4;
}

// The significant digits of value, least significant last, ending at `end`;
// the value 0 has none.
char *write_digits(char *end, uint64_t value, uint32_t base, uint32_t lower)
{
    char *digits = end;
    if (base == 10) {
        digits = write_decimal_digits(end, value);
        while (digits < end && *digits == '0')
            ++digits;
        return digits;
    }
    const uint32_t shift = base == 8 ? 3 : 4;
    for (; value; value >>= shift)
        *--digits = static_cast<char>(hex_digits[value & (base - 1)] | lower);
    return digits;
}

uint64_t fetch_integer(va_list *args, const conversion_spec &spec)
{
    if (spec.length == length_modifier::ll)
        return va_arg(*args, unsigned long long);
    const uint32_t word = va_arg(*args, unsigned int);
    const bool is_signed = spec.flags & flag_signed;
    switch (spec.length) {
    case length_modifier::hh:
        return is_signed ? static_cast<uint64_t>(static_cast<int8_t>(word)) : static_cast<uint8_t>(word);
    case length_modifier::h:
        return is_signed ? static_cast<uint64_t>(static_cast<int16_t>(word)) : static_cast<uint16_t>(word);
    default:
        return is_signed ? static_cast<uint64_t>(static_cast<int32_t>(word)) : word;
    }
}

void put_integer(text_output &out, const conversion_spec &spec, uint64_t value, uint32_t base)
{
    char sign = 0;
    if (spec.flags & flag_signed) {
        if (static_cast<int64_t>(value) < 0) {
            sign = '-';
            value = 0 - value;
        } else if (spec.flags & flag_plus) {
            sign = '+';
        } else if (spec.flags & flag_space) {
            sign = ' ';
        }
    }

    char scratch[digit_scratch_size];
    char *const end = scratch + digit_scratch_size;
    const char *digits = write_digits(end, value, base, spec.flags & flag_lower ? 0x20 : 0);
    const uint32_t digit_count = static_cast<uint32_t>(end - digits);

    uint32_t minimum = spec.precision >= 0 ? static_cast<uint32_t>(spec.precision)
                                           : (spec.conversion == 'p' ? 8 : 1);
    if (minimum < digit_count)
        minimum = digit_count;

    const char *prefix = "";
    if (spec.flags & flag_alternate) {
        if (base == 8 && digit_count == minimum)
            ++minimum;
        else if (base == 16 && minimum > 0)
            prefix = spec.conversion == 'X' ? "0X" : "0x";
    }
    const uint32_t prefix_length = strnlen(prefix, 2);
    const uint32_t lead = (sign ? 1 : 0) + prefix_length;

    if ((spec.flags & flag_zero) && spec.width > lead + minimum)
        minimum = spec.width - lead;
    const uint32_t padding = padding_for(spec.width, lead + minimum);

    if (!(spec.flags & flag_left))
        put_repeated(out, ' ', padding);
    if (sign)
        put_char(out, sign);
    put_bytes(out, prefix, prefix_length);
    put_repeated(out, '0', minimum - digit_count);
    put_bytes(out, digits, digit_count);
    if (spec.flags & flag_left)
        put_repeated(out, ' ', padding);
}

// ---- What follows "%": flags, width, precision, length, conversion.

const char *read_flags(const char *cursor, uint32_t &flags)
{
    for (;; ++cursor) {
        switch (*cursor) {
        case '-': flags |= flag_left; break;
        case '+': flags |= flag_plus; break;
        case ' ': flags |= flag_space; break;
        case '#': flags |= flag_alternate; break;
        case '0': flags |= flag_zero; break;
        default: return cursor;
        }
    }
}

const char *read_length(const char *cursor, length_modifier &length)
{
    length = length_modifier::none;
    const char first = *cursor;
    if (first != 'h' && first != 'l')
        return cursor;
    ++cursor;
    const bool doubled = *cursor == first;
    if (doubled)
        ++cursor;
    if (first == 'h')
        length = doubled ? length_modifier::hh : length_modifier::h;
    else
        length = doubled ? length_modifier::ll : length_modifier::l;
    return cursor;
}

const char *read_spec(const char *cursor, va_list *args, conversion_spec &spec)
{
    spec.flags = 0;
    cursor = read_flags(cursor, spec.flags);

    const int32_t width = read_field_number(&cursor, args);
    spec.width = static_cast<uint32_t>(width);
    if (width < 0) {
        spec.flags |= flag_left;
        spec.width = 0u - spec.width;
    }
    if (spec.flags & flag_left)
        spec.flags &= ~flag_zero;

    spec.precision = -1;
    if (*cursor == '.') {
        ++cursor;
        spec.precision = read_field_number(&cursor, args);
        if (spec.precision >= 0)
            spec.flags &= ~flag_zero;
    }

    cursor = read_length(cursor, spec.length);
    spec.conversion = *cursor;
    return *cursor ? cursor + 1 : cursor;
}

// Produces one conversion; false for a conversion character it does not know,
// which ends the whole output.
bool put_conversion(text_output &out, conversion_spec &spec, va_list *args)
{
    const bool has_l = spec.length == length_modifier::l;
    switch (spec.conversion) {
    case 'd':
    case 'i':
        spec.flags |= flag_signed;
        put_integer(out, spec, fetch_integer(args, spec), 10);
        return true;
    case 'u':
        put_integer(out, spec, fetch_integer(args, spec), 10);
        return true;
    case 'o':
        put_integer(out, spec, fetch_integer(args, spec), 8);
        return true;
    case 'x':
        spec.flags |= flag_lower;
        put_integer(out, spec, fetch_integer(args, spec), 16);
        return true;
    case 'X':
        put_integer(out, spec, fetch_integer(args, spec), 16);
        return true;
    case 'p':
        spec.flags |= flag_lower;
        // Addresses are 32 bits wide on the target; a wider host pointer is cut.
        put_integer(out, spec, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(*args, const void *))), 16);
        return true;
    case 'c':
        spec.flags = (spec.flags & flag_left) | (has_l ? flag_wide : 0);
        put_character(out, spec, va_arg(*args, unsigned int));
        return true;
    case 's':
        spec.flags = (spec.flags & flag_left) | (has_l ? flag_wide : 0);
        put_string(out, spec, va_arg(*args, const void *));
        return true;
    default:
        return false;
    }
}

} // namespace

int32_t read_field_number(const char **cursor, va_list *args)
{
    const char *p = *cursor;
    if (*p == '*') {
        *cursor = p + 1;
        return static_cast<int32_t>(va_arg(*args, int));
    }
    uint32_t value = 0;
    for (; is_decimal_digit(*p); ++p)
        value = value * 10 + static_cast<uint32_t>(*p - '0');
    *cursor = p;
    return static_cast<int32_t>(value);
}

void write_four_digits(char *end, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

uint32_t split_base_10000(char *end, uint32_t value)
{
    const uint32_t quotient = value / 10000;
    write_four_digits(end, value - quotient * 10000);
    return quotient;
}

int32_t format_text_va(char *buffer, uint32_t size, const char *format, va_list args)
{
    text_output out = {buffer, size, 0};
    va_list ap;
    va_copy(ap, args);

    for (const char *cursor = format; *cursor;) {
        if (*cursor != '%') {
            put_char(out, *cursor++);
            continue;
        }
        if (cursor[1] == '%') {
            put_char(out, '%');
            cursor += 2;
            continue;
        }
        conversion_spec spec;
        cursor = read_spec(cursor + 1, &ap, spec);
        if (!put_conversion(out, spec, &ap))
            break;
    }
    va_end(ap);

    if (size != 0)
        buffer[out.position < size ? out.position : size - 1] = 0;
    return static_cast<int32_t>(out.position);
}

int32_t format_text(char *buffer, uint32_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int32_t length = format_text_va(buffer, size, format, args);
    va_end(args);
    return length;
}
