// What /chosen names on the UEFI road: the initial RAM disk (checked by its
// CRC-32, so that a test that knows the file can compare), the final memory
// map and the system table.  The memory-map properties are written twice by
// the EFI stub, first as placeholders of all ones; one left so is reported.
#include "bytes.h"
#include "uefi.h"

namespace {

constexpr uint64_t four_gib = uint64_t{1} << 32;
constexpr uint64_t initrd_size_limit = 0x10000000;

// Each check rests on those before it, and a failed one ends the line, so the CRC is taken only
// over a range that passed them all.
void report_initrd(report_buffer &r, const tree_facts &facts)
{
    const byte_span &start_value = facts[chosen_value::initrd_start];
    const byte_span &end_value = facts[chosen_value::initrd_end];
    // No initial RAM disk is a valid hand-off and prints nothing; just one of the two properties
    // is an error.
    if (start_value.data == nullptr && end_value.data == nullptr)
        return;
    if (start_value.data == nullptr || end_value.data == nullptr) {
        report_key_error(r, "initrd", "missing");
        return;
    }
    uint64_t start;
    uint64_t end;
    if (!read_cell_value(start_value, start) || !read_cell_value(end_value, end)) {
        report_key_error(r, "initrd", "length");
        return;
    }
    report_key(r, "initrd");
    report_hex64(r, start);
    if (end < start) {
        report_field_hex64(r, "end", end);
        report_error(r, "order");
        return;
    }
    report_field_hex64(r, "size", end - start);
    // The end is exclusive, so exactly 4 GiB still passes.
    if (end > four_gib) {
        report_error(r, "above-4g");
        return;
    }
    if (end - start > initrd_size_limit) {
        report_error(r, "size");
        return;
    }
    if (!is_readable(facts, start, end - start)) {
        report_error(r, "range");
        return;
    }
    // Neither cast loses bits: the size is at most 0x10000000, and is_readable refused a start at
    // or above 4 GiB.
    uint32_t size = static_cast<uint32_t>(end - start);
    report_field_hex(r, "crc32", crc32_of(bytes_at(static_cast<uint32_t>(start)), size));
    report_end_line(r);
}

} // namespace

// Writes a whole line, such as "initrd=error=length", so it must come before the key has been
// started.
void report_key_error(report_buffer &r, const char *key, const char *what)
{
    report_key(r, key);
    report_key_text(r, "error", what);
}

bool read_cell_value(const byte_span &p, uint64_t &value)
{
    if (p.length == 4)
        value = read_be32(p.data);
    else if (p.length == 8)
        value = read_be64(p.data);
    else
        return false;
    return true;
}

bool is_readable(const tree_facts &facts, uint64_t address, uint64_t length)
{
    // Subtracting instead of adding keeps a huge length from wrapping past the test.
    if (address >= four_gib || length > four_gib - address)
        return false;
    uint64_t end = address + length;
    // With no memory ranges recorded, the 4 GiB bound is the only check.
    if (facts.memory_count == 0)
        return true;
    for (uint32_t i = 0; i < facts.memory_count; ++i) {
        const memory_range &m = facts.memory[i];
        // One entry must hold the whole range; a range across two adjoining entries is refused.
        // The middle test keeps the sum from wrapping.
        if (address >= m.start && m.size <= ~uint64_t{0} - m.start && end <= m.start + m.size)
            return true;
    }
    return false;
}

void report_uefi_handoff(report_buffer &r, const tree_facts &facts, const handoff_places &places)
{
    if (!facts.sound)
        return;
    report_initrd(r, facts);
    bool uefi_road = false;
    // One property is enough, so that an incomplete set still gets reported.
    for (uint32_t i = static_cast<uint32_t>(chosen_value::system_table); i < chosen_value_count; ++i)
        uefi_road = uefi_road || facts.chosen[i].data != nullptr;
    if (!uefi_road)
        return;
    // Stays empty unless report_memory_map accepts the properties, and must be filled before
    // report_system_table uses it.
    memory_map_view map{};
    report_memory_map(r, facts, places, map);
    report_system_table(r, facts, map);
}
