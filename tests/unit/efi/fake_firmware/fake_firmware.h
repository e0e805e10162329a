// A firmware of the tests' own for the EFI stub: a system table, the boot
// services the stub calls and a text console, as plain functions over one
// plain record, with the 32-bit layouts of efi/firmware.h.
//
// - Every pool buffer and every page handed out is in a ledger.  A buffer or
//   page still allocated when the fake stops, a second free, a free of memory
//   it never handed out and a write past the end of a pool buffer each fail
//   the running test.
// - Any service can be made to fail on its Nth call from now.
// - Every OutputString call is recorded as the UTF-16 units it was given.
// - Memory is a list of descriptors in map order, which GetMemoryMap reports
//   (version 1, 48-byte descriptors unless a test sets 40, a map key that
//   changes with every change of the map).  Ranges added with
//   map_ram() are real memory mapped at their guest address (low 4 GiB), so
//   that the stub can write where it allocated; ranges added with
//   add_memory() are only described, for tests of address choices.
//
// One fake at a time: the services reach it through a global, as firmware
// services take no context.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "firmware.h"

namespace fake {

enum class service : uint32_t {
    allocate_pages,
    free_pages,
    get_memory_map,
    allocate_pool,
    free_pool,
    output_string,
    count,
};

struct injected_failure {
    uint32_t countdown; // 0: none armed
    EFI_STATUS status;
};

struct pool_block {
    size_t size;
    EFI_MEMORY_TYPE type;
};

// One descriptor of the memory model.  `handed_out` marks pages that
// AllocatePages gave away and that only FreePages may take back.
struct memory_range {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
    bool handed_out;
};

struct page_run {
    uint64_t start;
    uint64_t pages;
    bool operator==(const page_run &) const = default;
};

struct mapped_ram {
    void *address;
    size_t size;
};

// How GetMemoryMap answers.  Firmware may make descriptors longer than the
// 40 bytes of the record; the quirks stand for firmware that misreports.
struct memory_map_behaviour {
    UINTN descriptor_size = 48;
    bool misreport_descriptor_size = false;
    UINTN reported_descriptor_size = 0;
    UINTN needed_size_once = 0; // reported with the next EFI_BUFFER_TOO_SMALL instead of the real need
};

struct firmware {
    EFI_SYSTEM_TABLE system_table;
    EFI_BOOT_SERVICES boot_services;
    EFI_RUNTIME_SERVICES runtime_services;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;

    std::vector<std::u16string> console; // one entry per OutputString call
    uint32_t calls[static_cast<uint32_t>(service::count)];
    injected_failure failures[static_cast<uint32_t>(service::count)];

    std::map<const void *, pool_block> pool;
    std::vector<size_t> pool_requests; // the size of every AllocatePool call, in order
    std::vector<memory_range> memory;
    std::vector<page_run> page_frees; // every successful FreePages call, in order
    std::vector<mapped_ram> ram;
    memory_map_behaviour map_behaviour;
    UINTN map_key;
};

// Builds a fresh fake and points the stub's system_table at it.
firmware &start();
// Fails the test for every leak, releases all memory, clears system_table.
void stop();
firmware &current();

// The Nth call of `which` from now (1: the next one) returns `status` and
// does nothing else.
void fail_call(service which, uint32_t nth, EFI_STATUS status);
uint32_t calls(service which);

// Maps `size` bytes of real memory at guest address `base` and describes them
// as conventional memory.  False when the address range is taken.
[[nodiscard]] bool map_ram(uint64_t base, uint64_t size);
void add_memory(uint32_t type, uint64_t start, uint64_t pages);

// The runs AllocatePages has handed out and nobody has freed, in address order.
std::vector<page_run> pages_in_use();

// The firmware's own entry points, for tests that call it directly.
EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer);
EFI_STATUS free_pool(void *buffer);
EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                          EFI_PHYSICAL_ADDRESS *memory);
EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
EFI_STATUS get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key, UINTN *descriptor_size,
                          uint32_t *descriptor_version);

} // namespace fake

// A fixture that runs each test against a fresh fake.
class FakeFirmwareTest : public ::testing::Test {
protected:
    void SetUp() override { fw = &fake::start(); }
    void TearDown() override { fake::stop(); }
    fake::firmware *fw = nullptr;
};
