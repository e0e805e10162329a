// The stub's text library: the Latin-1 character classes, bounded compares,
// substring and list searches, and number parsing.  The option parser, the
// command line, the graphics options and the boot flow read text with these.
// Nothing here calls the firmware, so it is the same code in every tree.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Bits of char_class_table, the Latin-1 classification of every byte value.
constexpr uint8_t char_class_upper = 0x01;
constexpr uint8_t char_class_lower = 0x02;
constexpr uint8_t char_class_digit = 0x04;
constexpr uint8_t char_class_control = 0x08;
constexpr uint8_t char_class_punctuation = 0x10;
constexpr uint8_t char_class_space = 0x20;
constexpr uint8_t char_class_hex_letter = 0x40;
constexpr uint8_t char_class_hard_space = 0x80;

struct char_classes {
    uint8_t of[256];
};

// Hidden, like every global of the stub: rule before_fixup_hidden_data in
// cmake/tree_image.cmake.
#pragma GCC visibility push(hidden)
extern const char_classes char_class_table;
#pragma GCC visibility pop

// White space: 0x09-0x0d, the blank and the hard space 0xa0.
bool is_blank_char(char c);

// The first byte at or after `cursor` that is not white space.
char *skip_blank_chars(char *cursor);

// 1 when one element of the comma-separated list equals `item` exactly.
int comma_list_contains(const char *list, const char *item);

// The first place `pattern` occurs in `text`; `text` for an empty pattern.
const char *find_substring(const char *text, const char *pattern);

// At most n bytes compared as unsigned values, stopping after a shared NUL:
// -1, 0 or 1.
int compare_bounded(const char *a, const char *b, size_t n);

// Digits in `base` (0: a "0x" prefix before a hex digit gives 16, a leading
// 0 gives 8, else 10), modulo 2^64; no blanks, no sign.  *end (when end is
// not null) receives the first byte not used.
uint64_t parse_unsigned_number(const char *text, const char **end, uint32_t base);
// As above with an optional leading "-"; the low 32 bits.
int32_t parse_signed_number(const char *text, const char **end, uint32_t base);

// Helpers no road of the boot flow calls.
//
// One integer of a list at *cursor (optional "-", then base 0), stored in
// *value when value is not null: 0 when there is none, 2 when a comma follows
// (and is passed), 3 when a "-" follows (a range; the cursor stays on it),
// 1 otherwise.
int take_list_integer(const char **cursor, int32_t *value);
// A comma-separated list of integers and ranges a-b into values[1] onward,
// at most count - 1 of them; values[0] receives how many were taken.  With
// count 0 nothing but the number of values is stored, still in values[0], so
// the array always needs that element.  Returns where reading stopped.
const char *collect_integer_list(const char *text, int32_t count, int32_t *values);
// A base-0 number with an optional K, M, G, T, P or E suffix (either case).
uint64_t parse_scaled_size(const char *text, const char **end);
