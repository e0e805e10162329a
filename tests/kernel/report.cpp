// The key=value report and the semihosting calls that carry it out of the
// emulator.
#include "test_kernel.h"

namespace {

constexpr uint32_t semihost_write0 = 0x04;
constexpr uint32_t semihost_exit = 0x18;
// Reasons for SYS_EXIT: the emulator exits with status 0 for the first and
// with a failure status for any other.
constexpr uint32_t exit_application_done = 0x20026;
constexpr uint32_t exit_runtime_error = 0x20023;

uint32_t semihost_call(uint32_t operation, const void *argument)
{
    // Semihosting takes the operation in r0 and its argument in r1; r0 also brings back the
    // result.
    register uint32_t r0 asm("r0") = operation;
    register const void *r1 asm("r1") = argument;
    // The "memory" clobber makes the compiler store the buffer's text before the trap, as the
    // operands show it only a pointer.
    asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

} // namespace

// The terminator needs a free byte, which report_bytes keeps by stopping at sizeof(r.text) - 1.
void report_flush(report_buffer &r)
{
    r.text[r.length] = '\0';
    semihost_call(semihost_write0, r.text);
    r.length = 0;
}

void report_bytes(report_buffer &r, const char *text, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        // Flushing just before a byte is stored means that long text goes out in several writes,
        // split at any point, and nothing is dropped.
        if (r.length == sizeof(r.text) - 1)
            report_flush(r);
        r.text[r.length++] = text[i];
    }
}

void report_text(report_buffer &r, const char *text)
{
    uint32_t count = 0;
    while (text[count] != '\0')
        ++count;
    report_bytes(r, text, count);
}

// Digits above the asked width are lost: 0x1234 at width 2 gives "34". More than 8 digits are cut
// to 8.
void report_hex_width(report_buffer &r, uint32_t value, uint32_t digits)
{
    char text[8];
    if (digits > sizeof(text))
        digits = sizeof(text);
    for (uint32_t i = 0; i < digits; ++i) {
        // The highest nibble comes first: 0x2f at width 2 shifts by 4 for '2', then by 0 for 15,
        // which is 'f'.
        uint32_t nibble = (value >> (4 * (digits - 1 - i))) & 0xf;
        text[i] = static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
    }
    report_bytes(r, text, digits);
}

void report_hex_digits(report_buffer &r, uint32_t value)
{
    report_hex_width(r, value, 8);
}

void report_hex(report_buffer &r, uint32_t value)
{
    report_text(r, "0x");
    report_hex_digits(r, value);
}

// Prints 8 digits when the high half is zero, else all 16: 4 GiB becomes 0x0000000100000000.
void report_hex64(report_buffer &r, uint64_t value)
{
    uint32_t high = static_cast<uint32_t>(value >> 32);
    report_text(r, "0x");
    if (high != 0)
        report_hex_digits(r, high);
    report_hex_digits(r, static_cast<uint32_t>(value));
}

void report_key(report_buffer &r, const char *key)
{
    report_text(r, key);
    report_text(r, "=");
}

void report_end_line(report_buffer &r)
{
    report_text(r, "\n");
}

// An empty value leaves the field open, so that the caller can append a number in its own format.
void report_field_text(report_buffer &r, const char *name, const char *value)
{
    report_text(r, " ");
    report_key(r, name);
    report_text(r, value);
}

void report_field_hex(report_buffer &r, const char *name, uint32_t value)
{
    report_field_text(r, name, "");
    report_hex(r, value);
}

void report_field_hex64(report_buffer &r, const char *name, uint64_t value)
{
    report_field_text(r, name, "");
    report_hex64(r, value);
}

// Ends the line as well, so the caller must add no more fields to it.
void report_error(report_buffer &r, const char *what)
{
    report_field_text(r, "error", what);
    report_end_line(r);
}

void report_key_hex(report_buffer &r, const char *key, uint32_t value)
{
    report_key(r, key);
    report_hex(r, value);
    report_end_line(r);
}

void report_key_text(report_buffer &r, const char *key, const char *value)
{
    report_key(r, key);
    report_text(r, value);
    report_end_line(r);
}

// Flushes first, since text still in the buffer would be lost at exit. The reason travels in r1 as
// a plain value, not as an address. The loop keeps control from ever returning to the caller.
void semihost_finish(report_buffer &r, bool success)
{
    report_flush(r);
    for (;;)
        semihost_call(semihost_exit,
                      reinterpret_cast<const void *>(success ? exit_application_done
                                                             : exit_runtime_error));
}
