// The fake's pool: AllocatePool and FreePool over the C library's heap, with
// guard bytes behind every buffer.
#include <cstdlib>

#include "fake_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace fake {

namespace {

// Bytes behind every pool buffer that the stub must never touch, and the
// pattern fresh pool memory is filled with, so that code relying on zeroed
// memory shows itself.  Under AddressSanitizer the guard is poisoned too, so
// that the stub's write there is reported where it happens.
constexpr size_t guard_size = 16;
constexpr uint8_t guard_byte = 0xfd;
constexpr uint8_t fresh_byte = 0xa5;

// Without AddressSanitizer this does nothing, and only the byte pattern reveals an overrun, once
// the buffer is released.
void protect_guard(uint8_t *guard, bool on)
{
#if defined(__SANITIZE_ADDRESS__)
    if (on)
        ASAN_POISON_MEMORY_REGION(guard, guard_size);
    else
        ASAN_UNPOISON_MEMORY_REGION(guard, guard_size);
#else
    (void)guard;
    (void)on;
#endif
}

// For a 10-byte buffer this checks bytes 10 to 25. The poison has to be lifted before the fake
// itself may read them, and it stays lifted, so call this only on a block about to be freed.
bool guard_intact(const void *buffer, size_t size)
{
    uint8_t *guard = static_cast<uint8_t *>(const_cast<void *>(buffer)) + size;
    protect_guard(guard, false);
    for (size_t i = 0; i < guard_size; ++i)
        if (guard[i] != guard_byte)
            return false;
    return true;
}

// Frees the memory but leaves the entry in the pool map; the caller removes it afterwards.
void release_pool_block(const void *buffer, const pool_block &block)
{
    if (!guard_intact(buffer, block.size))
        ADD_FAILURE() << "the stub wrote past the end of a pool buffer of " << block.size << " bytes";
    std::free(const_cast<void *>(buffer));
}

bool valid_pool_type(EFI_MEMORY_TYPE type)
{
    return type <= EfiPersistentMemory && type != EfiConventionalMemory;
}

} // namespace

EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
    EFI_STATUS status;
    if (intercept(AllocatePool, status))
        return status;
    // Logged before the arguments are checked, so refused requests show up too, but intercepted
    // ones do not.
    current().pool_requests.push_back(size);
    if (!buffer || !valid_pool_type(type))
        return EFI_INVALID_PARAMETER;
    return hand_out_pool(type, size, buffer);
}

// The allocation itself, without the interception and the request log of allocate_pool, and
// without its argument checks: the buffer pointer must not be null.
EFI_STATUS hand_out_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
    firmware &fw = current();
    // Adding the guard must not wrap to a tiny allocation, so sizes within 16 bytes of SIZE_MAX
    // count as out of resources. A size of 0 still gets a block, made of the guard alone.
    uint8_t *block = size <= SIZE_MAX - guard_size ? static_cast<uint8_t *>(std::malloc(size + guard_size)) : nullptr;
    if (!block)
        return EFI_OUT_OF_RESOURCES;
    // Both patterns must be written before the guard is poisoned.
    std::memset(block, fresh_byte, size);
    std::memset(block + size, guard_byte, guard_size);
    protect_guard(block + size, true);
    // Records the requested size without the guard, since every later bounds check starts from it.
    fw.pool[block] = {size, type};
    // The pool may grow by pages of the map.
    ++fw.map_key;
    *buffer = block;
    return EFI_SUCCESS;
}

EFI_STATUS free_pool(void *buffer)
{
    EFI_STATUS status;
    if (intercept(FreePool, status))
        return status;
    firmware &fw = current();
    // Only the exact start of a buffer is accepted; a pointer into its middle is reported like a
    // double free.
    const auto found = fw.pool.find(buffer);
    if (found == fw.pool.end()) {
        ADD_FAILURE() << "FreePool of " << buffer << ", which is not an allocated pool buffer (double free?)";
        return EFI_INVALID_PARAMETER;
    }
    const uint64_t start = reinterpret_cast<uintptr_t>(buffer);
    // A table left pointing into the buffer fails the test, but the buffer is freed all the same.
    if (const EFI_GUID *table = table_pointing_into(start, start + found->second.size, memory_kind::pool))
        ADD_FAILURE() << "FreePool of " << buffer << ", which configuration table " << describe(*table)
                      << " still points into";
    // The entry is erased last because the release still reads its address and size.
    release_pool_block(found->first, found->second);
    fw.pool.erase(found);
    ++fw.map_key;
    return EFI_SUCCESS;
}

// The last block starting at or before the address is the only one that can hold it. The guard
// counts as part of the block, so a pointer just past the end is still matched: 32 bytes at 0x1000
// cover 0x1000 to 0x102f.
const void *pool_block_holding(const void *address)
{
    const firmware &fw = current();
    auto block = fw.pool.upper_bound(address);
    if (!address || block == fw.pool.begin())
        return nullptr;
    --block;
    const uint8_t *start = static_cast<const uint8_t *>(block->first);
    return static_cast<const uint8_t *>(address) < start + block->second.size + guard_size ? start : nullptr;
}

// Compares the claim with what is left from `buffer` on, not with the whole block: 8 bytes into a
// 32-byte buffer, a claim of 24 passes and 25 fails. It only reports; the caller carries on.
void check_output_buffer(const service &which, const void *buffer, uint64_t claimed)
{
    const uint8_t *start = static_cast<const uint8_t *>(pool_block_holding(buffer));
    if (!start)
        return;
    const uint8_t *at = static_cast<const uint8_t *>(buffer);
    const uint8_t *end = start + current().pool.at(start).size;
    if (at + claimed > end)
        ADD_FAILURE() << which.name << " was told that the buffer at " << buffer << " holds " << claimed
                      << " bytes, but the pool buffer there has " << (end > at ? end - at : 0);
}

void release_pool(firmware &fw)
{
    // Buffers that were never freed get the same guard check here.
    for (const auto &[buffer, block] : fw.pool)
        release_pool_block(buffer, block);
    fw.pool.clear();
}

void install_pool_services(firmware &fw)
{
    fw.boot_services.AllocatePool = allocate_pool;
    fw.boot_services.FreePool = free_pool;
}

} // namespace fake
