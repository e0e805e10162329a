// The table lives in the zero-initialised data and is rebuilt at every decode
// rather than kept as constant data: it costs 256 x 8 steps and keeps 1 KiB out
// of the image file.
#include "crc32.h"

#include "decoder_globals.h"

uint32_t crc32_table[256];

namespace {

constexpr uint32_t crc32_polynomial = 0xedb88320u;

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
    for (uint32_t i = 0; i < count; ++i)
        r = crc32_table[(r ^ bytes[i]) & 0xff] ^ (r >> 8);
    return ~r;
}
