// Memory-base lookup in the boot loader's flattened device tree.
//
// Constraints of the moment it runs: MMU and caches as the boot loader left
// them (so no unaligned accesses: every cell is read byte by byte), no globals
// (the address table still holds link addresses), constant strings reached
// relative to the program counter (this file is compiled -fpic and uses no
// GOT word of its own), one pass over the nodes, nothing written to the tree.
#include "memory_base.h"

#include <libfdt.h>
#include <string.h>

namespace {

constexpr uint32_t no_range_seen = 0xffffffff;
constexpr uint32_t base_alignment_mask = 0x1fffff;   // 2 MiB - 1
// The last start whose round-up to 2 MiB stays below 4 GiB.
constexpr uint32_t highest_roundable_start = 0xffe00000;
constexpr uint32_t max_cells = 2;
constexpr uintptr_t fdt_alignment = 8;

// Cell counts and the guess are what every entry of every node is read with.
struct range_reader {
    uint32_t address_cells;
    uint32_t size_cells;
    uint32_t guess;
};

uint32_t load_be32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// libfdt refuses a tree that is not 8-byte aligned, and returns from that
// refusal with `bx lr`, an undefined instruction on ARMv4: the lookup refuses
// such a tree first, with the result libfdt's refusal gives (the guess).
bool is_fdt_aligned(const void *boot_data)
{
    return (reinterpret_cast<uintptr_t>(boot_data) & (fdt_alignment - 1)) == 0;
}

bool begins_with_fdt_magic(const void *boot_data)
{
    const auto *b = static_cast<const uint8_t *>(boot_data);
    return b[0] == 0xd0 && b[1] == 0x0d && b[2] == 0xfe && b[3] == 0xed;
}

bool is_memory_node(const void *dtb, int node)
{
    const auto *type = static_cast<const char *>(fdt_getprop(dtb, node, "device_type", nullptr));
    return type != nullptr && strcmp(type, "memory") == 0;
}

// The node's usable ranges: "kovra,usable-memory" when present (even when it
// is too short to hold an entry, so that "reg" never overrides it), else "reg".
const uint8_t *memory_ranges(const void *dtb, int node, int *len)
{
    const void *value = fdt_getprop(dtb, node, "kovra,usable-memory", len);
    if (value == nullptr)
        value = fdt_getprop(dtb, node, "reg", len);
    return static_cast<const uint8_t *>(value);
}

// One entry: address cells, then size cells.  Only the last address cell is a
// start the 32-bit image can use; a non-zero high address cell means memory
// at or above 4 GiB, which cannot hold the kernel.  Returns true when the
// entry contains the guess; otherwise folds its start into `lowest`.
bool entry_contains_guess(const range_reader &r, const uint8_t *entry, uint32_t *lowest)
{
    const uint8_t *size_cell = entry + 4 * r.address_cells;
    uint64_t size = load_be32(size_cell);
    if (r.size_cells == 2)
        size = (size << 32) | load_be32(size_cell + 4);
    if (size == 0)
        return false;
    if (r.address_cells == 2 && load_be32(entry) != 0)
        return false;
    const uint32_t start = load_be32(size_cell - 4);
    // guess - start < size is start <= guess < start + size without forming
    // the end, which may lie at or beyond 4 GiB.
    if (start <= r.guess && uint64_t{r.guess - start} < size)
        return true;
    if (start <= *lowest)
        *lowest = start;
    return false;
}

// Walks the whole entries of one ranges value; bytes after the last whole
// entry (a truncated entry or a length that is not a multiple of 4) are ignored.
bool ranges_contain_guess(const range_reader &r, const uint8_t *value, int len, uint32_t *lowest)
{
    const uint32_t entry_bytes = 4 * (r.address_cells + r.size_cells);
    const uint32_t usable = static_cast<uint32_t>(len) & ~3u;
    for (uint32_t at = 0; usable - at >= entry_bytes; at += entry_bytes) {
        if (entry_contains_guess(r, value + at, lowest))
            return true;
    }
    return false;
}

bool node_contains_guess(const range_reader &r, const void *dtb, int node, uint32_t *lowest)
{
    if (!is_memory_node(dtb, node))
        return false;
    int len = 0;
    const uint8_t *value = memory_ranges(dtb, node, &len);
    if (value == nullptr || len < 0 || static_cast<uint32_t>(len) / 4 < r.address_cells + r.size_cells)
        return false;
    return ranges_contain_guess(r, value, len, lowest);
}

uint32_t round_up_to_2mib(uint32_t start)
{
    return ((start - 1) | base_alignment_mask) + 1;
}

}   // namespace

extern "C" uint32_t dtb_root_cell_count(const void *dtb, const char *name)
{
    const int root = fdt_path_offset(dtb, "/");
    if (root < 0)
        return 1;
    int len = 0;
    const void *value = fdt_getprop(dtb, root, name, &len);
    if (value == nullptr || len < 4)
        return 1;
    return load_be32(static_cast<const uint8_t *>(value));
}

extern "C" uint32_t pick_memory_base_from_dtb(uint32_t guess, const void *dtb)
{
    if (dtb == nullptr || !is_fdt_aligned(dtb) || !begins_with_fdt_magic(dtb))
        return guess;
    const range_reader r{dtb_root_cell_count(dtb, "#address-cells"),
                         dtb_root_cell_count(dtb, "#size-cells"), guess};
    // A count of 0 would make an entry empty (the walk would never advance)
    // or put its start before the entry; neither describes usable memory.
    if (r.address_cells == 0 || r.size_cells == 0 || r.address_cells > max_cells ||
        r.size_cells > max_cells)
        return guess;

    uint32_t lowest = no_range_seen;
    // A negative offset from the walk, a fault in the tree included, ends it;
    // the ranges seen until then still count.
    for (int node = fdt_next_node(dtb, -1, nullptr); node >= 0;
         node = fdt_next_node(dtb, node, nullptr)) {
        if (node_contains_guess(r, dtb, node, &lowest))
            return guess;
    }
    // Rounding a start in the last 2 MiB below 4 GiB up would wrap to 0.
    if (lowest == no_range_seen || lowest > highest_roundable_start)
        return guess;
    return round_up_to_2mib(lowest);
}
