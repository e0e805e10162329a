// A compact account of the device tree at r2: where it is, how many memory
// reservations it carries, the ranges of its memory nodes and the properties
// of /chosen.  Only a blob that begins with the magic is read, and every read
// stays inside the size its header gives: a broken tree ends the account with
// "dtb-error" instead of a wild read.  What the later accounts need (memory
// ranges, the UEFI road's /chosen values, the PCI host bridge) is kept in the
// caller's tree_facts.
#include "bytes.h"
#include "test_kernel.h"

namespace {

constexpr uint32_t fdt_magic = 0xd00dfeed;
constexpr uint32_t fdt_begin_node = 1;
constexpr uint32_t fdt_end_node = 2;
constexpr uint32_t fdt_prop = 3;
constexpr uint32_t fdt_nop = 4;
constexpr uint32_t fdt_end = 9;
constexpr uint32_t fdt_header_size = 40;
constexpr uint32_t fdt_reservation_size = 16;  // address and size, 64 bits each
constexpr uint32_t fdt_size_limit = 0x1000000;  // more than any tree a loader passes
constexpr uint32_t chosen_text_limit = 200;

struct fdt_view {
    const uint8_t *base;
    uint32_t size;
    uint32_t struct_offset;
    uint32_t struct_end;
    uint32_t strings_offset;
    uint32_t strings_size;
    uint32_t reservations_offset;
};

bool open_tree(uint32_t address, fdt_view &tree)
{
    const uint8_t *base = reinterpret_cast<const uint8_t *>(address);
    if (address == 0 || (address & 3) != 0 || read_be32(base) != fdt_magic)
        return false;
    tree.base = base;
    tree.size = read_be32(base + 4);
    tree.struct_offset = read_be32(base + 8);
    tree.strings_offset = read_be32(base + 12);
    tree.strings_size = read_be32(base + 32);
    tree.struct_end = tree.struct_offset + read_be32(base + 36);
    tree.reservations_offset = read_be32(base + 16);
    return true;
}

bool tree_is_sane(const fdt_view &t)
{
    return t.size >= fdt_header_size && t.size <= fdt_size_limit &&
           t.struct_offset <= t.struct_end && t.struct_end <= t.size &&
           t.strings_offset <= t.size && t.strings_size <= t.size - t.strings_offset;
}

bool names_equal(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// A property name: NUL-terminated inside the strings block, or null.
const char *property_name(const fdt_view &t, uint32_t name_offset)
{
    if (name_offset >= t.strings_size)
        return nullptr;
    const char *name = reinterpret_cast<const char *>(t.base + t.strings_offset + name_offset);
    for (uint32_t i = 0; name_offset + i < t.strings_size; ++i) {
        if (name[i] == '\0')
            return name;
    }
    return nullptr;
}

struct property {
    const char *name;
    const uint8_t *value;
    uint32_t length;
};

// Whether a string-list property holds `wanted` as one of its strings.
bool list_holds(const property &p, const char *wanted)
{
    uint32_t at = 0;
    while (at < p.length) {
        const char *entry = reinterpret_cast<const char *>(p.value + at);
        uint32_t length = 0;
        while (at + length < p.length && entry[length] != '\0')
            ++length;
        if (at + length == p.length)
            return false;  // not terminated inside the value
        if (names_equal(entry, wanted))
            return true;
        at += length + 1;
    }
    return false;
}

// The three accounts that a walk of the tree gives, one per walk, so that
// each is one line or one group of lines.
enum class account { memory_reg, memory_usable, chosen };

// What the walk keeps of the current child of the root.
struct node_scan {
    bool is_chosen;
    bool is_memory;  // device_type is exactly "memory"
    bool is_ecam;    // compatible with "pci-host-ecam-generic"
    property ranges; // "reg" or "kovra,usable-memory", as the account asks
    property reg;
    property bus_range;
};

struct walk_state {
    fdt_view tree;
    account what;
    tree_facts &facts;
    uint32_t offset;  // next token in the structure block
    uint32_t depth;   // 1 inside the root node
    uint32_t address_cells;
    uint32_t size_cells;
    node_scan node;
    bool line_started;
};

void keep_memory_range(tree_facts &facts, const uint8_t *entry, uint32_t ac, uint32_t sc)
{
    if (facts.memory_count == max_memory_ranges)
        return;
    facts.memory[facts.memory_count++] = {read_be_cells(entry, ac), read_be_cells(entry + 4 * ac, sc)};
}

// Appends "base+size" for each whole entry of a reg-style property, after the
// key when this is the first range of the line.
void report_ranges(report_buffer &r, walk_state &w, const property &p)
{
    uint32_t ac = w.address_cells;
    uint32_t sc = w.size_cells;
    if (ac == 0 || ac > 2 || sc == 0 || sc > 2)
        return;
    uint32_t entry = 4 * (ac + sc);
    for (uint32_t at = 0; at + entry <= p.length; at += entry) {
        if (!w.line_started)
            report_key(r, w.what == account::memory_reg ? "memory" : "usable-memory");
        report_text(r, w.line_started ? "," : "");
        w.line_started = true;
        report_hex64(r, read_be_cells(p.value + at, ac));
        report_text(r, "+");
        report_hex64(r, read_be_cells(p.value + at + 4 * ac, sc));
        if (w.what == account::memory_reg)
            keep_memory_range(w.facts, p.value + at, ac, sc);
    }
}

bool is_printable_string(const property &p)
{
    if (p.length == 0 || p.value[p.length - 1] != '\0')
        return false;
    for (uint32_t i = 0; i + 1 < p.length; ++i) {
        if (p.value[i] < 0x20 || p.value[i] > 0x7e)
            return false;
    }
    return true;
}

void report_chosen_property(report_buffer &r, const property &p)
{
    report_text(r, "chosen.");
    report_key(r, p.name);
    if (is_printable_string(p)) {
        uint32_t shown = p.length - 1 < chosen_text_limit ? p.length - 1 : chosen_text_limit;
        report_bytes(r, reinterpret_cast<const char *>(p.value), shown);
        if (shown < p.length - 1)
            report_text(r, "...");
    } else if (p.length % 4 == 0 && p.length <= 16) {
        for (uint32_t at = 0; at < p.length; at += 4) {
            report_text(r, at == 0 ? "" : " ");
            report_hex(r, read_be32(p.value + at));
        }
    } else {
        report_text(r, "bytes:");
        report_hex(r, p.length);
    }
    report_end_line(r);
}

// The /chosen values that the UEFI road's account reads, by chosen_value.
constexpr char chosen_names[chosen_value_count][28] = {
    "kovra,initrd-start",    "kovra,initrd-end",          "kovra,uefi-system-table",
    "kovra,uefi-mmap-start", "kovra,uefi-mmap-size",      "kovra,uefi-mmap-desc-size",
    "kovra,uefi-mmap-desc-ver",
};

void keep_chosen_property(tree_facts &facts, const property &p)
{
    for (uint32_t i = 0; i < chosen_value_count; ++i) {
        if (names_equal(p.name, chosen_names[i]))
            facts.chosen[i] = {p.value, p.length};
    }
}

bool read_token(walk_state &w, uint32_t &token)
{
    if (w.offset + 4 > w.tree.struct_end)
        return false;
    token = read_be32(w.tree.base + w.offset);
    w.offset += 4;
    return true;
}

bool begin_node(walk_state &w)
{
    const char *name = reinterpret_cast<const char *>(w.tree.base + w.offset);
    uint32_t length = 0;
    while (w.offset + length < w.tree.struct_end && name[length] != '\0')
        ++length;
    if (w.offset + length >= w.tree.struct_end)
        return false;
    w.offset += (length + 1 + 3) & ~3u;
    ++w.depth;
    if (w.depth == 2)
        w.node = node_scan{names_equal(name, "chosen"), false, false, {}, {}, {}};
    return true;
}

bool end_node(report_buffer &r, walk_state &w)
{
    if (w.depth == 0)
        return false;
    if (w.depth == 2 && w.node.is_memory && w.node.ranges.value != nullptr)
        report_ranges(r, w, w.node.ranges);
    if (w.depth == 2 && w.node.is_ecam && w.what == account::chosen &&
        w.facts.ecam_reg.data == nullptr && w.node.reg.value != nullptr) {
        w.facts.ecam_reg = {w.node.reg.value, w.node.reg.length};
        if (w.node.bus_range.value != nullptr)
            w.facts.ecam_bus_range = {w.node.bus_range.value, w.node.bus_range.length};
    }
    --w.depth;
    return true;
}

void take_property(report_buffer &r, walk_state &w, const property &p)
{
    if (w.depth == 1) {
        if (names_equal(p.name, "#address-cells") && p.length == 4)
            w.address_cells = read_be32(p.value);
        if (names_equal(p.name, "#size-cells") && p.length == 4)
            w.size_cells = read_be32(p.value);
        return;
    }
    if (w.depth != 2)
        return;
    if (w.node.is_chosen && w.what == account::chosen) {
        report_chosen_property(r, p);
        keep_chosen_property(w.facts, p);
    }
    if (names_equal(p.name, "device_type"))
        w.node.is_memory = p.length == 7 && names_equal(reinterpret_cast<const char *>(p.value), "memory");
    if (names_equal(p.name, "compatible") && list_holds(p, "pci-host-ecam-generic"))
        w.node.is_ecam = true;
    if (names_equal(p.name, "reg"))
        w.node.reg = p;
    if (names_equal(p.name, "bus-range"))
        w.node.bus_range = p;
    if (w.what == account::chosen)
        return;
    const char *wanted = w.what == account::memory_reg ? "reg" : "kovra,usable-memory";
    if (names_equal(p.name, wanted))
        w.node.ranges = p;
}

bool read_property(walk_state &w, property &p)
{
    if (w.offset + 8 > w.tree.struct_end)
        return false;
    p.length = read_be32(w.tree.base + w.offset);
    p.name = property_name(w.tree, read_be32(w.tree.base + w.offset + 4));
    w.offset += 8;
    if (p.name == nullptr || p.length > w.tree.struct_end - w.offset)
        return false;
    p.value = w.tree.base + w.offset;
    w.offset += (p.length + 3) & ~3u;
    return true;
}

bool walk_tokens(report_buffer &r, walk_state &w)
{
    for (;;) {
        uint32_t token;
        property p;
        if (!read_token(w, token))
            return false;
        switch (token) {
        case fdt_begin_node:
            if (!begin_node(w))
                return false;
            break;
        case fdt_end_node:
            if (!end_node(r, w))
                return false;
            break;
        case fdt_prop:
            if (!read_property(w, p))
                return false;
            take_property(r, w, p);
            break;
        case fdt_nop:
            break;
        case fdt_end:
            return w.depth == 0;
        default:
            return false;
        }
    }
}

// One pass over the structure block; false when the block is malformed.
bool walk_tree(report_buffer &r, const fdt_view &tree, account what, tree_facts &facts)
{
    // Root cell counts default to the values the device-tree format gives
    // when the properties are absent.
    walk_state w{tree, what, facts, tree.struct_offset, 0, 2, 1, {}, false};
    bool ok = walk_tokens(r, w);
    if (w.line_started)
        report_end_line(r);
    facts.address_cells = w.address_cells;
    facts.size_cells = w.size_cells;
    return ok;
}

// The reservation block: entries up to the one of all zeros, all inside the
// tree.  A tree handed over by the EFI stub must have none.
void report_reservations(report_buffer &r, const fdt_view &tree)
{
    report_key(r, "dtb-reservations");
    uint32_t count = 0;
    for (uint32_t at = tree.reservations_offset;
         at <= tree.size && tree.size - at >= fdt_reservation_size; at += fdt_reservation_size) {
        const uint8_t *entry = tree.base + at;
        if (read_be64(entry) == 0 && read_be64(entry + 8) == 0) {
            report_hex(r, count);
            report_end_line(r);
            return;
        }
        ++count;
    }
    report_text(r, "error=unterminated");
    report_end_line(r);
}

} // namespace

void report_device_tree(report_buffer &r, uint32_t address, tree_facts &facts)
{
    fdt_view tree{};
    if (!open_tree(address, tree)) {
        report_key_text(r, "dtb", "none");
        return;
    }
    report_key(r, "dtb");
    report_hex(r, address);
    report_text(r, "+");
    report_hex(r, tree.size);
    report_end_line(r);
    if (!tree_is_sane(tree)) {
        report_key_text(r, "dtb-error", "header");
        return;
    }
    report_reservations(r, tree);
    constexpr account accounts[] = {account::memory_reg, account::memory_usable, account::chosen};
    for (account what : accounts) {
        if (!walk_tree(r, tree, what, facts)) {
            report_key_text(r, "dtb-error", "structure");
            return;
        }
    }
    facts.sound = true;
}
