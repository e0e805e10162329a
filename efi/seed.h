// The random seed the stub hands to the kernel as a configuration table.
#pragma once

#include "firmware.h"

constexpr EFI_GUID KOVRA_EFI_BOOT_SEED_GUID = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

// Pool memory of type EfiACPIReclaimMemory, exactly 4 + size bytes.  A record
// that a loader installed before the stub has the same layout.
struct boot_seed_record {
    uint32_t size; // seed bytes that follow
    uint8_t seed[];
};
static_assert(offsetof(boot_seed_record, seed) == 4 && sizeof(boot_seed_record) == 4);

// Bytes the stub takes fresh from the firmware, ahead of what it carries over.
constexpr uint32_t boot_seed_fresh_bytes = 32;
// An earlier record's bytes are carried over only up to this size.
constexpr uint32_t boot_seed_largest_carried = 512;

// Installs a new record: 32 bytes from EFI_RNG_PROTOCOL (its raw algorithm,
// or its default one when the raw one is unsupported), then the seed of an
// earlier record of at most 512 bytes, which is then cleared and freed.
// EFI_SUCCESS once installed; else the failing step's status, with warnings
// from the allocation on, and an earlier table left as it was.  Without the
// protocol nothing happens.  Every record freed here was cleared first.
EFI_STATUS install_random_seed_table();

// `size` bytes from EFI_RNG_PROTOCOL's default algorithm into `buffer`: the
// status of LocateProtocol when it fails, else that of GetRNG.
[[nodiscard]] EFI_STATUS read_random_bytes(UINTN size, uint8_t *buffer);
