// The table lives in the zero-initialised data and is rebuilt at every decode
// rather than kept as constant data: it costs 256 x 8 steps and keeps 1 KiB out
// of the image file.
//
// Each step is one table lookup whose result feeds the next step, so a single
// running register waits on every load.  Long runs (the block check covers
// the whole kernel) are therefore taken in blocks of eight lanes of 1 KiB
// whose registers advance side by side, a word at a time, and the lanes of a
// block are joined at its end: running n more bytes through a register
// multiplies its old contents by x^(8n) modulo the polynomial, so each lane's
// register is carried over the lane after it by one multiplication with the
// constant x^(8 * 1024).  A word step is the four byte steps of its bytes in
// memory order, with one load and one XOR for all four.
#include "crc32.h"

#include "decoder_globals.h"

uint32_t crc32_table[256];

namespace {

constexpr uint32_t crc32_polynomial = 0xedb88320u;
constexpr uint32_t lane_count = 8;
constexpr uint32_t lane_bytes = 1024;
constexpr uint32_t block_bytes = lane_count * lane_bytes;

// A word loaded from memory holds its first byte in its low bits.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

uint32_t step(uint32_t r, uint8_t byte) { return crc32_table[(r ^ byte) & 0xff] ^ (r >> 8); }

[[gnu::always_inline]] inline uint32_t step_shifted(uint32_t r) { return crc32_table[r & 0xff] ^ (r >> 8); }

// The four bytes at p, which is 4-byte aligned.
[[gnu::always_inline]] inline uint32_t step_word(uint32_t r, const uint8_t *p)
{
    uint32_t word;
    __builtin_memcpy(&word, __builtin_assume_aligned(p, 4), 4);
    r ^= word;
    r = step_shifted(r);
    r = step_shifted(r);
    r = step_shifted(r);
    return step_shifted(r);
}

uint32_t run_bytes(uint32_t r, const uint8_t *bytes, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        r = step(r, bytes[i]);
    return r;
}

// Product of two polynomials modulo the CRC polynomial, in the reflected bit
// order of the register (bit 31 is x^0): b times each power of x that a holds,
// lowest first, until no higher power is left.
constexpr uint32_t multiply_modulo(uint32_t a, uint32_t b)
{
    uint32_t product = 0;
    for (; a != 0; a <<= 1) {
        if (a & 0x80000000u)
            product ^= b;
        b = (b >> 1) ^ ((b & 1) ? crc32_polynomial : 0);
    }
    return product;
}

// x^(8 * count) modulo the polynomial: what `count` bytes do to a register.
constexpr uint32_t bytes_factor(uint32_t count)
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

constexpr uint32_t lane_factor = bytes_factor(lane_bytes);
// One byte is x^8; four are x^32, which the polynomial reduces to its lower terms.
static_assert(bytes_factor(1) == 1u << 23 && bytes_factor(4) == crc32_polynomial);

// One block of block_bytes at the 4-byte aligned p.
uint32_t run_block(uint32_t r, const uint8_t *p)
{
    uint32_t lanes[lane_count] = {r};
    for (uint32_t i = 0; i < lane_bytes; i += 4) {
#pragma GCC unroll 8
        for (uint32_t k = 0; k < lane_count; ++k)
            lanes[k] = step_word(lanes[k], p + k * lane_bytes + i);
    }
    // The lanes after the first started from a zero register: each adds its
    // own part once the register before it is carried over its bytes.
    r = lanes[0];
    for (uint32_t k = 1; k < lane_count; ++k)
        r = multiply_modulo(r, lane_factor) ^ lanes[k];
    return r;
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
    // Words are read aligned: the bytes before the first word boundary go
    // one at a time.
    const uint32_t head = (0u - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bytes))) & 3;
    if (count < head + 4)
        return ~run_bytes(r, bytes, count);
    r = run_bytes(r, bytes, head);
    const uint8_t *p = bytes + head;
    uint32_t left = count - head;
    for (; left >= block_bytes; left -= block_bytes, p += block_bytes)
        r = run_block(r, p);
    for (; left >= 4; left -= 4, p += 4)
        r = step_word(r, p);
    return ~run_bytes(r, p, left);
}
