// The table lives in the zero-initialised data and is rebuilt at every decode
// rather than kept as constant data: it costs 256 x 8 steps and keeps 1 KiB out
// of the image file.
//
// The byte step is one table lookup whose result feeds the next step, so a
// single running register waits on every load.  Long runs (the block check
// covers the whole kernel) are therefore split into four quarters whose
// registers advance side by side, and the quarters are joined afterwards:
// running n more bytes through a register multiplies its old contents by
// x^(8n) modulo the polynomial, so each partial register is carried over the
// bytes after it with one multiplication.
#include "crc32.h"

#include "decoder_globals.h"

uint32_t crc32_table[256];

namespace {

constexpr uint32_t crc32_polynomial = 0xedb88320u;
constexpr uint32_t lane_count = 4;
// Below this the joins cost more than the side-by-side steps save.
constexpr uint32_t lanes_worth_it = 1024;

uint32_t step(uint32_t r, uint8_t byte) { return crc32_table[(r ^ byte) & 0xff] ^ (r >> 8); }

uint32_t run_bytes(uint32_t r, const uint8_t *bytes, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        r = step(r, bytes[i]);
    return r;
}

// Product of two polynomials modulo the CRC polynomial, in the reflected bit
// order of the register (bit 31 is x^0).
uint32_t multiply_modulo(uint32_t a, uint32_t b)
{
    uint32_t product = 0;
    for (uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
        if (a & bit)
            product ^= b;
        b = (b & 1) ? (b >> 1) ^ crc32_polynomial : b >> 1;
    }
    return product;
}

// x^(8 * count) modulo the polynomial: what `count` bytes do to a register.
uint32_t bytes_factor(uint32_t count)
{
    uint32_t factor = 1u << 31;   // x^0
    uint32_t power = 1u << 23;    // x^8, one byte
    for (; count != 0; count >>= 1) {
        if (count & 1)
            factor = multiply_modulo(factor, power);
        power = multiply_modulo(power, power);
    }
    return factor;
}

} // namespace

void crc32_build_table()
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit)
            r = (r >> 1) ^ ((r & 1) ? crc32_polynomial : 0);
        crc32_table[i] = r;
    }
}

uint32_t crc32_update(uint32_t crc, const uint8_t *bytes, uint32_t count)
{
    uint32_t r = ~crc;
    if (count < lanes_worth_it)
        return ~run_bytes(r, bytes, count);

    const uint32_t quarter = count / lane_count;
    const uint8_t *p = bytes;
    uint32_t r1 = 0, r2 = 0, r3 = 0;
    for (uint32_t i = 0; i < quarter; ++i) {
        r = step(r, p[i]);
        r1 = step(r1, p[quarter + i]);
        r2 = step(r2, p[2 * quarter + i]);
        r3 = step(r3, p[3 * quarter + i]);
    }
    // The bytes stepped from a zero register add their own part; the register
    // before them is carried over them by the factor.
    const uint32_t factor = bytes_factor(quarter);
    r = multiply_modulo(r, factor) ^ r1;
    r = multiply_modulo(r, factor) ^ r2;
    r = multiply_modulo(r, factor) ^ r3;
    return ~run_bytes(r, p + lane_count * quarter, count - lane_count * quarter);
}
