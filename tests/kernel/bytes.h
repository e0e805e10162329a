// Byte-wise reads of numbers in memory the kernel did not lay out: the device
// tree (big-endian) and the firmware's tables (little-endian) may sit at any
// address, and with the MMU off an unaligned word access may fault.
#pragma once

#include <stdint.h>

inline uint32_t read_be32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline uint64_t read_be64(const uint8_t *p)
{
    return uint64_t{read_be32(p)} << 32 | read_be32(p + 4);
}

// One or two big-endian cells of a device-tree value as one number.
inline uint64_t read_be_cells(const uint8_t *p, uint32_t cells)
{
    return cells == 2 ? read_be64(p) : read_be32(p);
}

inline uint32_t read_le16(const uint8_t *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8;
}

inline uint32_t read_le32(const uint8_t *p)
{
    return read_le16(p) | read_le16(p + 2) << 16;
}

inline uint64_t read_le64(const uint8_t *p)
{
    return read_le32(p) | uint64_t{read_le32(p + 4)} << 32;
}

// The bytes at a physical address below 4 GiB.
inline const uint8_t *bytes_at(uint32_t address)
{
    return reinterpret_cast<const uint8_t *>(address);
}
