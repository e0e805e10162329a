// The accounts of what the EFI stub hands over besides the tree: the final
// memory map and the system table with its configuration tables.  Every
// address comes from outside, so each read is preceded by is_readable over
// the whole extent that a size, already checked, gives.
#pragma once

#include "test_kernel.h"

// The final memory map as far as it could be checked.
struct memory_map_view {
    const uint8_t *base;  // null when the map is missing or broken
    uint32_t size;
    uint32_t desc_size;
};

// Memory descriptor fields (byte offsets; the stride is the firmware's
// descriptor size, at least the 40 bytes that these cover).
inline constexpr uint32_t descriptor_type = 0;
inline constexpr uint32_t descriptor_physical_start = 8;
inline constexpr uint32_t descriptor_virtual_start = 16;
inline constexpr uint32_t descriptor_pages = 24;
inline constexpr uint32_t descriptor_attribute = 32;
inline constexpr uint32_t descriptor_min_size = 40;
inline constexpr uint64_t memory_runtime = uint64_t{1} << 63;
inline constexpr uint32_t page_shift = 12;

// "key=error=what": an account that cannot start says why.
void report_key_error(report_buffer &r, const char *key, const char *what);
// A /chosen value of one or two cells (4 or 8 bytes); false for other lengths.
[[nodiscard]] bool read_cell_value(const byte_span &p, uint64_t &value);

void report_memory_map(report_buffer &r, const tree_facts &facts, const handoff_places &places,
                       memory_map_view &map);
// A firmware pointer as a physical address: SetVirtualAddressMap may have
// turned it into a virtual one, which the runtime descriptors translate back.
uint64_t physical_address_of(const memory_map_view &map, uint32_t pointer);

void report_system_table(report_buffer &r, const tree_facts &facts, const memory_map_view &map);

// The configuration tables the kernel knows, by GUID.
enum class table_kind : uint8_t {
    reserved_ranges,
    cpu_state,
    screen,
    boot_seed,
    tpm_log,
    firmware_fdt,
    properties,
    rt_properties,
    unknown,
};
table_kind kind_of_table(const uint8_t *guid);
void report_guid(report_buffer &r, const uint8_t *guid);
// "uefi.table.NAME=ADDRESS fields..." for one table of a known kind.
void report_known_table(report_buffer &r, const tree_facts &facts, table_kind kind, uint32_t address);
