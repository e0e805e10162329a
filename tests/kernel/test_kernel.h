// The test kernel: a small position-independent program that a boot image
// unpacks and enters like a real kernel.  It reports what it was given (its
// registers, processor mode and state, the device tree at r2, and on the UEFI
// road the firmware tables and memory map that the tree names) over
// semihosting as key=value lines, checks that every one of its own bytes
// arrived intact, and ends the emulator.
//
// Constraints: no globals and no tables of pointers (the program runs wherever
// it lands, with nothing relocated), the MMU may be off (so no unaligned
// accesses: the tree is read byte by byte), ARMv4 instructions except on paths
// that first check for the processor feature.
#pragma once

#include <stddef.h>
#include <stdint.h>

// What kernel_entry stored before it called kernel_main, lowest address first.
struct entry_record {
    uint32_t r0;
    uint32_t r1;
    uint32_t r2;
    uint32_t cpsr;
    uint32_t base;       // address of the first byte of the kernel
    uint32_t image_crc;  // CRC-32 of the code and stack area, taken at entry
    uint32_t sp;         // the stack pointer it was entered with
    uint32_t counter_low;   // CNTVCT at entry, where has_counter says so
    uint32_t counter_high;
    uint32_t has_counter;
};
static_assert(offsetof(entry_record, r0) == 0);
static_assert(offsetof(entry_record, cpsr) == 12);
static_assert(offsetof(entry_record, base) == 16);
static_assert(offsetof(entry_record, image_crc) == 20);
static_assert(offsetof(entry_record, sp) == 24);
static_assert(offsetof(entry_record, counter_low) == 28);
static_assert(offsetof(entry_record, counter_high) == 32);
static_assert(offsetof(entry_record, has_counter) == 36);
static_assert(sizeof(entry_record) == 40);

// Header words behind the first branch, written by make_kernel.py.
inline constexpr uint32_t header_magic_offset = 0x04;
inline constexpr uint32_t header_crc_offset = 0x08;
inline constexpr uint32_t header_filler_size_offset = 0x0c;
inline constexpr uint32_t header_filler_seed_offset = 0x10;
inline constexpr uint32_t header_magic = 0x314b544b;  // "KTK1"

// The report is built in a buffer on the stack that goes out with one
// semihosting call each time it fills and once at the end, so that the
// report's length has no limit while the kernel stays small.
struct report_buffer {
    char text[4096];
    uint32_t length;  // below sizeof(text): the terminating NUL always fits
};

void report_text(report_buffer &r, const char *text);
void report_bytes(report_buffer &r, const char *text, uint32_t count);
void report_hex(report_buffer &r, uint32_t value);         // 0x and 8 digits
void report_hex_digits(report_buffer &r, uint32_t value);  // the 8 digits only
void report_hex_width(report_buffer &r, uint32_t value, uint32_t digits);  // low digits, no 0x
// As report_hex, with the high word's 8 digits in front only when it is not 0.
void report_hex64(report_buffer &r, uint64_t value);
void report_key(report_buffer &r, const char *key);  // starts "key="
void report_key_hex(report_buffer &r, const char *key, uint32_t value);
void report_key_text(report_buffer &r, const char *key, const char *value);
void report_end_line(report_buffer &r);
// " name=value" inside a line; an account that gives up says why with the
// field "error", which ends its line.
void report_field_hex(report_buffer &r, const char *name, uint32_t value);
void report_field_hex64(report_buffer &r, const char *name, uint64_t value);
void report_field_text(report_buffer &r, const char *name, const char *value);
void report_error(report_buffer &r, const char *what);

// What the account of the device tree keeps for the accounts that follow it.
struct byte_span {
    const uint8_t *data;  // null when absent
    uint32_t length;
};

struct memory_range {
    uint64_t start;
    uint64_t size;
};
inline constexpr uint32_t max_memory_ranges = 8;

// The /chosen properties of the UEFI road, in the order of chosen_names.
enum class chosen_value : uint8_t {
    initrd_start,
    initrd_end,
    system_table,
    mmap_start,
    mmap_size,
    mmap_desc_size,
    mmap_desc_ver,
    count,
};
inline constexpr uint32_t chosen_value_count = static_cast<uint32_t>(chosen_value::count);

struct tree_facts {
    bool sound;  // the tree's header and structure could be read
    uint32_t address_cells;  // of the root
    uint32_t size_cells;
    memory_range memory[max_memory_ranges];  // "reg" of the memory nodes
    uint32_t memory_count;
    byte_span chosen[chosen_value_count];
    // The first PCI host bridge with a generic ECAM window.
    byte_span ecam_reg;
    byte_span ecam_bus_range;

    const byte_span &operator[](chosen_value v) const { return chosen[static_cast<uint32_t>(v)]; }
};

// Whether [address, address + length) is inside one of the tree's memory
// ranges (or, for a tree without any, at least below 4 GiB): the only
// memory read through a pointer that the kernel was given.
bool is_readable(const tree_facts &facts, uint64_t address, uint64_t length);

// CRC-32 (reflected, polynomial 0xedb88320), as zlib computes it.
uint32_t crc32_of(const uint8_t *data, uint32_t size);

void report_cpu_state(report_buffer &r, const entry_record &entry);
void report_device_tree(report_buffer &r, uint32_t address, tree_facts &facts);
// Where the kernel and its tree lie, which the final memory map must hold.
struct handoff_places {
    uint32_t kernel;  // the kernel's first byte
    uint32_t tree;    // r2
};

// The initial RAM disk, the final memory map and the system table that
// /chosen names on the UEFI road; nothing when the tree names none of them.
void report_uefi_handoff(report_buffer &r, const tree_facts &facts, const handoff_places &places);
// The devices on the first two buses of the tree's PCI host bridge.
void report_pci(report_buffer &r, const tree_facts &facts);
// Returns whether every byte of the kernel is as built.
bool report_self_check(report_buffer &r, const entry_record &entry, uint32_t image_end);

// Writes out what the buffer holds.
void report_flush(report_buffer &r);
// Writes out the rest of the report and ends the emulator.
[[noreturn]] void semihost_finish(report_buffer &r, bool success);

extern "C" [[noreturn]] void kernel_main(const entry_record *entry, uint32_t image_end);
