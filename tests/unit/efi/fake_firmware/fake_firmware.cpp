// The fake's core: the tables, failure injection, the console and the pool.
#include "fake_firmware.h"

#include <cstdlib>
#include <cstring>

#include "fake_internal.h"
#include "system_table.h"

namespace fake {

namespace {

firmware *active;

// Bytes behind every pool buffer that the stub must never touch, and the
// pattern fresh pool memory is filled with, so that code relying on zeroed
// memory shows itself.
constexpr size_t guard_size = 16;
constexpr uint8_t guard_byte = 0xfd;
constexpr uint8_t fresh_byte = 0xa5;

bool guard_intact(const void *buffer, size_t size)
{
    const uint8_t *guard = static_cast<const uint8_t *>(buffer) + size;
    for (size_t i = 0; i < guard_size; ++i)
        if (guard[i] != guard_byte)
            return false;
    return true;
}

void release_pool_block(const void *buffer, const pool_block &block)
{
    if (!guard_intact(buffer, block.size))
        ADD_FAILURE() << "the stub wrote past the end of a pool buffer of " << block.size << " bytes";
    std::free(const_cast<void *>(buffer));
}

EFI_STATUS output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text)
{
    EFI_STATUS status;
    if (injected(service::output_string, status))
        return status;
    EXPECT_EQ(self, &active->con_out) << "OutputString called on another protocol instance";
    active->console.emplace_back(text);
    return EFI_SUCCESS;
}

void build_tables(firmware &fw)
{
    fw.boot_services.Hdr.Signature = 0x56524553544f4f42ull; // "BOOTSERV"
    fw.boot_services.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
    fw.boot_services.AllocatePages = allocate_pages;
    fw.boot_services.FreePages = free_pages;
    fw.boot_services.GetMemoryMap = get_memory_map;
    fw.boot_services.AllocatePool = allocate_pool;
    fw.boot_services.FreePool = free_pool;

    fw.runtime_services.Hdr.Signature = 0x56524553544e5552ull; // "RUNTSERV"
    fw.runtime_services.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);

    fw.con_out.OutputString = output_string;

    fw.system_table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    fw.system_table.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
    fw.system_table.ConOut = &fw.con_out;
    fw.system_table.StdErr = &fw.con_out;
    fw.system_table.BootServices = &fw.boot_services;
    fw.system_table.RuntimeServices = &fw.runtime_services;
}

} // namespace

bool injected(service which, EFI_STATUS &status)
{
    const uint32_t i = static_cast<uint32_t>(which);
    ++active->calls[i];
    injected_failure &failure = active->failures[i];
    if (failure.countdown == 0 || --failure.countdown != 0)
        return false;
    status = failure.status;
    return true;
}

firmware &start()
{
    if (active)
        stop();
    active = new firmware{};
    build_tables(*active);
    system_table = &active->system_table;
    return *active;
}

void stop()
{
    if (!active)
        return;
    for (const auto &[buffer, block] : active->pool) {
        ADD_FAILURE() << "pool buffer of " << block.size << " bytes (type " << block.type << ") leaked";
        release_pool_block(buffer, block);
    }
    report_page_leaks(*active);
    unmap_ram(*active);
    delete active;
    active = nullptr;
    system_table = nullptr;
}

firmware &current()
{
    return *active;
}

void fail_call(service which, uint32_t nth, EFI_STATUS status)
{
    active->failures[static_cast<uint32_t>(which)] = {nth, status};
}

uint32_t calls(service which)
{
    return active->calls[static_cast<uint32_t>(which)];
}

EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
    EFI_STATUS status;
    if (injected(service::allocate_pool, status))
        return status;
    active->pool_requests.push_back(size);
    if (!buffer)
        return EFI_INVALID_PARAMETER;
    uint8_t *block = static_cast<uint8_t *>(std::malloc(size + guard_size));
    if (!block)
        return EFI_OUT_OF_RESOURCES;
    std::memset(block, fresh_byte, size);
    std::memset(block + size, guard_byte, guard_size);
    active->pool[block] = {size, type};
    *buffer = block;
    return EFI_SUCCESS;
}

EFI_STATUS free_pool(void *buffer)
{
    EFI_STATUS status;
    if (injected(service::free_pool, status))
        return status;
    const auto found = active->pool.find(buffer);
    if (found == active->pool.end()) {
        ADD_FAILURE() << "FreePool of " << buffer << ", which is not an allocated pool buffer (double free?)";
        return EFI_INVALID_PARAMETER;
    }
    release_pool_block(found->first, found->second);
    active->pool.erase(found);
    return EFI_SUCCESS;
}

} // namespace fake
