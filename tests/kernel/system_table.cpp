// The system table at "kovra,uefi-system-table" and its configuration
// tables.  After SetVirtualAddressMap the firmware has turned the table's own
// pointers (ConfigurationTable, RuntimeServices) into virtual addresses, while
// the table itself and each VendorTable stay physical; the kernel runs with
// the MMU off, so those pointers are translated through the final memory map
// before anything is read through them.
#include "bytes.h"
#include "uefi.h"

namespace {

// EFI_SYSTEM_TABLE, 32-bit layout.
constexpr uint32_t systab_signature = 0;
constexpr uint32_t systab_revision = 8;
constexpr uint32_t systab_runtime_services = 56;
constexpr uint32_t systab_table_count = 64;
constexpr uint32_t systab_tables = 68;
constexpr uint32_t systab_size = 72;
constexpr uint64_t system_table_signature = 0x5453595320494249;   // "IBI SYST"
constexpr uint64_t runtime_services_signature = 0x56524553544e5552;  // "RUNTSERV"

// EFI_CONFIGURATION_TABLE: a GUID and a 32-bit VendorTable pointer.
constexpr uint32_t entry_guid = 0;
constexpr uint32_t entry_table = 16;
constexpr uint32_t entry_size = 20;
constexpr uint32_t table_count_limit = 256;

// "name=RAW->PHYSICAL", the pointer as the table holds it and as it is read.
void report_translated(report_buffer &r, const char *name, uint32_t raw, uint64_t physical)
{
    report_field_hex(r, name, raw);
    report_text(r, "->");
    report_hex64(r, physical);
}

const char *runtime_services_state(const tree_facts &facts, uint64_t physical)
{
    if (!is_readable(facts, physical, 8))
        return "unreadable";
    return read_le64(bytes_at(static_cast<uint32_t>(physical))) == runtime_services_signature ? "ok"
                                                                                                : "bad";
}

// Whether an entry is the first of a known kind: that one gets its own line,
// the rest (unknown GUIDs and repeats) are listed by GUID.
bool first_of_kind(table_kind kind, uint32_t &seen)
{
    if (kind == table_kind::unknown)
        return false;
    uint32_t bit = 1u << static_cast<uint32_t>(kind);
    bool first = (seen & bit) == 0;
    seen |= bit;
    return first;
}

void report_tables(report_buffer &r, const tree_facts &facts, const uint8_t *entries, uint32_t count)
{
    uint32_t seen = 0;
    bool others = false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *e = entries + i * entry_size;
        table_kind kind = kind_of_table(e + entry_guid);
        if (first_of_kind(kind, seen))
            report_known_table(r, facts, kind, read_le32(e + entry_table));
        else
            others = true;
    }
    if (!others)
        return;
    report_key(r, "uefi.table.other");
    seen = 0;
    bool first = true;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *e = entries + i * entry_size;
        if (first_of_kind(kind_of_table(e + entry_guid), seen))
            continue;
        report_text(r, first ? "" : ",");
        first = false;
        report_guid(r, e + entry_guid);
    }
    report_end_line(r);
}

} // namespace

void report_system_table(report_buffer &r, const tree_facts &facts, const memory_map_view &map)
{
    const byte_span &value = facts[chosen_value::system_table];
    uint64_t address;
    if (value.data == nullptr) {
        report_key_error(r, "uefi.systab", "missing");
        return;
    }
    if (!read_cell_value(value, address)) {
        report_key_error(r, "uefi.systab", "length");
        return;
    }
    report_key(r, "uefi.systab");
    report_hex64(r, address);
    if (!is_readable(facts, address, systab_size)) {
        report_error(r, "range");
        return;
    }
    const uint8_t *systab = bytes_at(static_cast<uint32_t>(address));
    if (read_le64(systab + systab_signature) != system_table_signature) {
        report_error(r, "signature");
        return;
    }
    report_field_hex(r, "revision", read_le32(systab + systab_revision));
    uint32_t count = read_le32(systab + systab_table_count);
    uint32_t tables = read_le32(systab + systab_tables);
    uint32_t runtime = read_le32(systab + systab_runtime_services);
    uint64_t tables_physical = physical_address_of(map, tables);
    uint64_t runtime_physical = physical_address_of(map, runtime);
    report_field_hex(r, "tables", count);
    report_translated(r, "config", tables, tables_physical);
    report_translated(r, "runtime", runtime, runtime_physical);
    report_field_text(r, "runtime-sig", runtime_services_state(facts, runtime_physical));
    if (count > table_count_limit) {
        report_error(r, "count");
        return;
    }
    if (!is_readable(facts, tables_physical, count * entry_size)) {
        report_error(r, "config-range");
        return;
    }
    report_end_line(r);
    report_tables(r, facts, bytes_at(static_cast<uint32_t>(tables_physical)), count);
}
