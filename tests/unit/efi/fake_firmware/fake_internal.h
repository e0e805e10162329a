// What the parts of the fake share among themselves.
#pragma once

#include "fake_firmware.h"

namespace fake {

// Each core part sets its services into the tables that start() has filled
// with traps.
void install_memory_services(firmware &fw);
void install_pool_services(firmware &fw);
void install_table_services(firmware &fw);
void install_protocol_services(firmware &fw);
void install_variable_services(firmware &fw);
void install_exit_services(firmware &fw);
void install_console(firmware &fw);

// The ledger's part of stop(): leaks, promises of keeping, the memory.
void check_ledger(firmware &fw);
void release_pool(firmware &fw);
void unmap_ram(firmware &fw);

// The GUID of an installed configuration table that points into
// [start, end) of pool memory or of pages, or null.
enum class memory_kind { pool, pages };
const EFI_GUID *table_pointing_into(uint64_t start, uint64_t end, memory_kind kind);

// A pool buffer in the ledger, as AllocatePool makes it, for a service that
// hands the stub a buffer to free (QueryMode's mode information): no call is
// recorded, counted or failed.
EFI_STATUS hand_out_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer);

// The pool buffer that holds `address` (its guard included), or null.
const void *pool_block_holding(const void *address);

// Under AddressSanitizer, makes [start, start + bytes) of mapped RAM usable
// or poisoned; elsewhere it does nothing.
void set_guest_access(uint64_t start, uint64_t bytes, bool usable);

// Records that GetMemoryMap answered with a map: ExitBootServices checks
// that no call came after it.
void note_map_read(firmware &fw);

std::string describe(const EFI_GUID &guid);

} // namespace fake
