// CRC-32 of ISO-HDLC / IEEE 802.3 (reflected polynomial 0xEDB88320), used by
// every integrity field of the container.
#pragma once

#include <stdint.h>

// Fills crc32_table; must run before the first crc32_update.
void crc32_build_table();

// Continues a CRC: crc32_update(0, bytes) is the CRC of the bytes, and
// crc32_update(crc32_update(0, a), b) that of a followed by b.
[[nodiscard]] uint32_t crc32_update(uint32_t crc, const uint8_t *bytes, uint32_t count);
