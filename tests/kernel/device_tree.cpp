// A compact account of the device tree at r2: where it is, the ranges of its
// memory nodes and the properties of /chosen.  Only a blob that begins with the
// magic is read, and every read stays inside the size its header gives: a
// broken tree ends the account with "dtb-error" instead of a wild read.
#include "test_kernel.h"

namespace {

constexpr uint32_t fdt_magic = 0xd00dfeed;
constexpr uint32_t fdt_begin_node = 1;
constexpr uint32_t fdt_end_node = 2;
constexpr uint32_t fdt_prop = 3;
constexpr uint32_t fdt_nop = 4;
constexpr uint32_t fdt_end = 9;
constexpr uint32_t fdt_header_size = 40;
constexpr uint32_t fdt_size_limit = 0x1000000;  // more than any tree a loader passes
constexpr uint32_t chosen_text_limit = 200;

struct fdt_view {
    const uint8_t *base;
    uint32_t size;
    uint32_t struct_offset;
    uint32_t struct_end;
    uint32_t strings_offset;
    uint32_t strings_size;
};

// Byte reads only: the tree may sit at any address and the MMU may be off.
uint32_t read_be32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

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

// The three accounts that a walk of the tree gives, one per walk, so that
// each is one line or one group of lines.
enum class account { memory_reg, memory_usable, chosen };

// What the walk keeps of the current child of the root.
struct node_scan {
    bool is_chosen;
    bool is_memory;  // device_type is exactly "memory"
    property ranges; // "reg" or "kovra,usable-memory", as the account asks
};

struct walk_state {
    fdt_view tree;
    account what;
    uint32_t offset;  // next token in the structure block
    uint32_t depth;   // 1 inside the root node
    uint32_t address_cells;
    uint32_t size_cells;
    node_scan node;
    bool line_started;
};

// One or two cells as one number; a zero high cell is left out.
void report_cells(report_buffer &r, const uint8_t *p, uint32_t cells)
{
    if (cells == 2 && read_be32(p) != 0) {
        report_hex(r, read_be32(p));
        report_hex_digits(r, read_be32(p + 4));
        return;
    }
    report_hex(r, read_be32(p + 4 * (cells - 1)));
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
        report_cells(r, p.value + at, ac);
        report_text(r, "+");
        report_cells(r, p.value + at + 4 * ac, sc);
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
        w.node = node_scan{names_equal(name, "chosen"), false, {}};
    return true;
}

bool end_node(report_buffer &r, walk_state &w)
{
    if (w.depth == 0)
        return false;
    if (w.depth == 2 && w.node.is_memory && w.node.ranges.value != nullptr)
        report_ranges(r, w, w.node.ranges);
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
    if (w.node.is_chosen && w.what == account::chosen)
        report_chosen_property(r, p);
    if (names_equal(p.name, "device_type"))
        w.node.is_memory = p.length == 7 && names_equal(reinterpret_cast<const char *>(p.value), "memory");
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
bool walk_tree(report_buffer &r, const fdt_view &tree, account what)
{
    // Root cell counts default to the values the device-tree format gives
    // when the properties are absent.
    walk_state w{tree, what, tree.struct_offset, 0, 2, 1, {}, false};
    bool ok = walk_tokens(r, w);
    if (w.line_started)
        report_end_line(r);
    return ok;
}

} // namespace

void report_device_tree(report_buffer &r, uint32_t address)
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
    constexpr account accounts[] = {account::memory_reg, account::memory_usable, account::chosen};
    for (account what : accounts) {
        if (!walk_tree(r, tree, what)) {
            report_key_text(r, "dtb-error", "structure");
            return;
        }
    }
}
