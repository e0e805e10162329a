// The final memory map that the four "kovra,uefi-mmap-*" properties describe,
// and the runtime regions in it: one line per runtime descriptor, in map
// order, with its physical and virtual start, so that a test can recompute
// the virtual addresses that the EFI stub should have given them.  Then the
// descriptors that hold the kernel's first byte and the tree: the EFI stub
// allocated both before it read the final map, so that map must list them.
#include "bytes.h"
#include "uefi.h"

namespace {

constexpr uint32_t map_size_limit = 0x100000;
constexpr uint32_t desc_size_limit = 0x1000;
constexpr uint32_t runtime_lines_limit = 64;

bool is_placeholder(const byte_span &p)
{
    for (uint32_t i = 0; i < p.length; ++i) {
        if (p.data[i] != 0xff)
            return false;
    }
    return true;
}

// The four map properties, in the order of chosen_value from mmap_start.
struct map_properties {
    uint64_t value[4];
    uint64_t start() const { return value[0]; }
    uint64_t size() const { return value[1]; }
    uint64_t desc_size() const { return value[2]; }
    uint64_t desc_ver() const { return value[3]; }
};
constexpr uint32_t first_map_value = static_cast<uint32_t>(chosen_value::mmap_start);
static_assert(chosen_value_count - first_map_value == 4);

// The four properties read and checked in turn, each check over all of them
// before the next; null when all hold, else the reason to give up.
const char *read_map_properties(const tree_facts &facts, map_properties &p)
{
    const byte_span *spans = facts.chosen + first_map_value;
    for (uint32_t i = 0; i < 4; ++i) {
        if (spans[i].data == nullptr)
            return "missing";
    }
    for (uint32_t i = 0; i < 4; ++i) {
        if (!read_cell_value(spans[i], p.value[i]))
            return "length";
    }
    for (uint32_t i = 0; i < 4; ++i) {
        if (is_placeholder(spans[i]))
            return "placeholder";
    }
    return nullptr;
}

bool is_runtime(const uint8_t *descriptor)
{
    return (read_le64(descriptor + descriptor_attribute) & memory_runtime) != 0;
}

void report_runtime_region(report_buffer &r, const uint8_t *descriptor, uint32_t index)
{
    report_text(r, "uefi.rt.");
    report_hex_width(r, index, 2);
    report_text(r, "=type=");
    report_hex(r, read_le32(descriptor + descriptor_type));
    report_field_hex64(r, "phys", read_le64(descriptor + descriptor_physical_start));
    report_field_hex64(r, "pages", read_le64(descriptor + descriptor_pages));
    report_field_hex64(r, "virt", read_le64(descriptor + descriptor_virtual_start));
    report_end_line(r);
}

// "key=type=T phys=P pages=N" of the first descriptor whose pages hold the
// address, or "key=none".
void report_descriptor_holding(report_buffer &r, const memory_map_view &map, const char *key,
                               uint32_t address)
{
    for (uint32_t at = 0; at + descriptor_min_size <= map.size; at += map.desc_size) {
        const uint8_t *d = map.base + at;
        uint64_t start = read_le64(d + descriptor_physical_start);
        uint64_t pages = read_le64(d + descriptor_pages);
        if (address < start || pages > (~uint64_t{0} >> page_shift) ||
            address - start >= pages << page_shift)
            continue;
        report_key(r, key);
        report_text(r, "type=");
        report_hex(r, read_le32(d + descriptor_type));
        report_field_hex64(r, "phys", start);
        report_field_hex64(r, "pages", pages);
        report_end_line(r);
        return;
    }
    report_key_text(r, key, "none");
}

} // namespace

void report_memory_map(report_buffer &r, const tree_facts &facts, const handoff_places &places,
                       memory_map_view &map)
{
    map_properties p{};
    const char *problem = read_map_properties(facts, p);
    if (problem != nullptr) {
        report_key_error(r, "uefi.mmap", problem);
        return;
    }
    report_key(r, "uefi.mmap");
    report_hex64(r, p.start());
    report_field_hex64(r, "size", p.size());
    report_field_hex64(r, "desc-size", p.desc_size());
    report_field_hex64(r, "desc-ver", p.desc_ver());
    if (p.desc_size() < descriptor_min_size || p.desc_size() > desc_size_limit) {
        report_error(r, "desc-size");
        return;
    }
    if (p.size() > map_size_limit) {
        report_error(r, "size");
        return;
    }
    if (!is_readable(facts, p.start(), p.size())) {
        report_error(r, "range");
        return;
    }
    map = {bytes_at(static_cast<uint32_t>(p.start())), static_cast<uint32_t>(p.size()),
           static_cast<uint32_t>(p.desc_size())};
    uint32_t count = 0;
    uint32_t runtime = 0;
    for (uint32_t at = 0; at + descriptor_min_size <= map.size; at += map.desc_size) {
        ++count;
        runtime += is_runtime(map.base + at) ? 1 : 0;
    }
    report_field_hex(r, "count", count);
    report_field_hex(r, "runtime", runtime);
    report_end_line(r);
    uint32_t index = 0;
    for (uint32_t at = 0; at + descriptor_min_size <= map.size && index < runtime_lines_limit;
         at += map.desc_size) {
        if (is_runtime(map.base + at))
            report_runtime_region(r, map.base + at, index++);
    }
    report_descriptor_holding(r, map, "uefi.mmap.kernel", places.kernel);
    report_descriptor_holding(r, map, "uefi.mmap.dtb", places.tree);
}

uint64_t physical_address_of(const memory_map_view &map, uint32_t pointer)
{
    if (map.base == nullptr)
        return pointer;
    for (uint32_t at = 0; at + descriptor_min_size <= map.size; at += map.desc_size) {
        const uint8_t *d = map.base + at;
        // A region whose virtual start is 0 was never mapped (no virtual map,
        // or a failed SetVirtualAddressMap): its pointers stayed physical.
        uint64_t virt = read_le64(d + descriptor_virtual_start);
        uint64_t pages = read_le64(d + descriptor_pages);
        if (!is_runtime(d) || virt == 0 || pages > (~uint64_t{0} >> page_shift))
            continue;
        uint64_t size = pages << page_shift;
        if (pointer >= virt && pointer - virt < size)
            return read_le64(d + descriptor_physical_start) + (pointer - virt);
    }
    return pointer;
}
