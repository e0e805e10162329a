// CRC-32 by nibbles: a 16-word table of constants is small enough to keep in
// the code, and twice the table lookups of a byte table cost nothing here.
#include "test_kernel.h"

namespace {

constexpr uint32_t crc_polynomial = 0xedb88320;

struct nibble_table {
    uint32_t entry[16];
};

constexpr nibble_table make_nibble_table()
{
    nibble_table t{};
    for (uint32_t n = 0; n < 16; ++n) {
        uint32_t c = n;
        for (int bit = 0; bit < 4; ++bit)
            c = (c & 1) != 0 ? (c >> 1) ^ crc_polynomial : c >> 1;
        t.entry[n] = c;
    }
    return t;
}

constexpr nibble_table crc_nibbles = make_nibble_table();
static_assert(crc_nibbles.entry[1] == 0x1db71064 && crc_nibbles.entry[8] == 0xedb88320);

} // namespace

uint32_t crc32_of(const uint8_t *data, uint32_t size)
{
    uint32_t c = ~0u;
    for (uint32_t i = 0; i < size; ++i) {
        c ^= data[i];
        c = (c >> 4) ^ crc_nibbles.entry[c & 0xf];
        c = (c >> 4) ^ crc_nibbles.entry[c & 0xf];
    }
    return ~c;
}
