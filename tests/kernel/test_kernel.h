// The test kernel: a small position-independent program that a boot image
// unpacks and enters like a real kernel.  It reports what it was given (its
// registers, processor mode and state, the device tree at r2) over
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

// The report is built in one buffer and written with one semihosting call.
// The body stops short of the end so that the closing lines always fit.
struct report_buffer {
    char text[4096];
    uint32_t length;
    uint32_t limit;  // bytes that appends may fill
    bool truncated;
};
inline constexpr uint32_t report_closing_room = 96;

void report_text(report_buffer &r, const char *text);
void report_bytes(report_buffer &r, const char *text, uint32_t count);
void report_hex(report_buffer &r, uint32_t value);         // 0x and 8 digits
void report_hex_digits(report_buffer &r, uint32_t value);  // the 8 digits only
void report_key(report_buffer &r, const char *key);  // starts "key="
void report_key_hex(report_buffer &r, const char *key, uint32_t value);
void report_key_text(report_buffer &r, const char *key, const char *value);
void report_end_line(report_buffer &r);

void report_cpu_state(report_buffer &r, const entry_record &entry);
void report_device_tree(report_buffer &r, uint32_t address);
// Returns whether every byte of the kernel is as built.
bool report_self_check(report_buffer &r, const entry_record &entry, uint32_t image_end);

[[noreturn]] void semihost_finish(const char *text, bool success);

extern "C" [[noreturn]] void kernel_main(const entry_record *entry, uint32_t image_end);
