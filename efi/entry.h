// The UEFI road: the image's PE entry point, which runs the stub's steps in
// their order and either returns a status to the firmware or, once the boot
// services are gone, enters the start-up path.
#pragma once

#include "firmware.h"

// The memory-reservation table the kernel looks for: the head of a list of
// reserved ranges.  The stub installs it empty (every field 0), so that the
// kernel may add its own entries later.  16 bytes of pool (EfiLoaderData).
struct memreserve_record {
    int32_t size;  // entry slots that follow the head
    int32_t count; // slots in use
    uint64_t next; // the next record of the list, 0 for none
};
static_assert(sizeof(memreserve_record) == 16 && offsetof(memreserve_record, size) == 0 &&
              offsetof(memreserve_record, count) == 4 && offsetof(memreserve_record, next) == 8);

constexpr EFI_GUID KOVRA_EFI_RESERVED_RANGES_GUID = {
    0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};

// The highest address at which the initial RAM disk may lie for a kernel
// that runs at run_address: 512 MiB above the run address rounded down to
// 4 MiB, the part of memory the kernel reaches it in early; the whole 32-bit
// space when that passes 4 GiB.
[[nodiscard]] uint32_t initrd_address_limit(uint32_t run_address);

extern "C" {

// Called by the firmware with the image's handle and the system table, under
// the procedure-call standard (the caller may be Thumb code).  Returns only
// when a step fails while the boot services are still there: the status is
// the failed step's (EFI_INVALID_PARAMETER, silently, for a table without the
// system table's signature), its messages have been printed, and what the
// flow allocated is freed again, except for the configuration tables already
// installed (processor state, TPM log, random seed, memory reservations).
// Otherwise the boot services are left, and the start-up path takes the
// processor with the kernel's run address and the tree built for it.
EFI_STATUS uefi_image_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *table);
}
