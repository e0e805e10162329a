// Memory map, page runs and the kernel window.
#include "memory.h"

#include "console.h"
#include "freestanding.h"
#include "system_table.h"

namespace {

// The first guess holds 32 descriptors of the smallest size; every later
// buffer has room for 8 descriptors more than the firmware last reported,
// since the allocation of the buffer itself may add to the map.
constexpr UINTN first_guess_descriptors = 32;
constexpr UINTN spare_descriptors = 8;

// Descriptors are walked by the firmware's stride; one shorter than the
// record the stub reads would make it read past each descriptor, and 0
// would make the walks divide by zero.  A map is refused for it only when it
// is read: the size that comes with EFI_BUFFER_TOO_SMALL describes no map.
constexpr UINTN smallest_descriptor = sizeof(EFI_MEMORY_DESCRIPTOR);

// Addresses are held in 32 bits.
constexpr uint64_t four_gib = 0x100000000ull;

EFI_BOOT_SERVICES *boot_services()
{
    return system_table->BootServices;
}

// ceil(size / 4096) without the overflow of (size + 4095) for sizes near 4 GiB.
UINTN pages_for(uint32_t size)
{
    return size / EFI_PAGE_SIZE + (size % EFI_PAGE_SIZE ? 1 : 0);
}

// size + 8 descriptors of `stride` bytes, false when that passes 4 GiB: a
// wrapped size would give a small buffer, and the firmware would be asked
// again and again.
bool add_spare_room(UINTN &size, UINTN stride)
{
    constexpr UINTN largest = 0xffffffffu;
    if (stride > largest / spare_descriptors || size > largest - spare_descriptors * stride)
        return false;
    size += spare_descriptors * stride;
    return true;
}

// A map that the firmware says it wrote is of use only when it lies in the
// buffer that it was given and has descriptors of at least the record's
// size: a larger size would make every walk, and the runtime map's writes,
// run past the pool buffer.
EFI_STATUS checked_map_answer(EFI_STATUS status, const memory_map_request *request)
{
    if (status == EFI_SUCCESS &&
        (*request->desc_size < smallest_descriptor || *request->map_size > *request->buff_size))
        return EFI_UNSUPPORTED;
    return status;
}

const EFI_MEMORY_DESCRIPTOR *descriptor_at(const EFI_MEMORY_DESCRIPTOR *map, UINTN index, UINTN stride)
{
    return reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<const uint8_t *>(map) +
                                                           index * stride);
}

// The lowest aligned place for `bytes` in a free descriptor at or above min,
// if the run fits the descriptor and lies below 4 GiB.  A descriptor whose
// end would wrap past 2^64 describes no memory: its end would compare low
// and the run would land outside it.  One that starts at or above 4 GiB
// holds no such run, and passing over it keeps the aligned start from
// wrapping too.
bool fitting_place(const EFI_MEMORY_DESCRIPTOR &d, UINTN pages, uint64_t bytes, uint64_t align, uint32_t min,
                   uint64_t &start)
{
    if (d.Type != EfiConventionalMemory || d.NumberOfPages < pages || d.PhysicalStart >= four_gib ||
        d.NumberOfPages > (~uint64_t{0} - d.PhysicalStart) / EFI_PAGE_SIZE)
        return false;
    start = d.PhysicalStart > min ? d.PhysicalStart : min;
    start = (start + align - 1) & ~(align - 1);
    const uint64_t end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
    return start + bytes <= end && start + bytes <= four_gib;
}

} // namespace

EFI_STATUS fetch_memory_map(const memory_map_request *request)
{
    *request->desc_size = smallest_descriptor;
    *request->map_size = first_guess_descriptors * smallest_descriptor;
    *request->buff_size = *request->map_size;
    for (;;) {
        void *buffer;
        EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, *request->map_size, &buffer);
        if (status != EFI_SUCCESS)
            return status;

        UINTN key;
        uint32_t version;
        *request->desc_size = 0;
        status = boot_services()->GetMemoryMap(request->map_size, static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer), &key,
                                               request->desc_size, &version);
        status = checked_map_answer(status, request);
        if (status == EFI_SUCCESS &&
            (*request->buff_size - *request->map_size) / *request->desc_size >= spare_descriptors) {
            *request->map = static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer);
            if (request->map_key)
                *request->map_key = key;
            if (request->desc_ver)
                *request->desc_ver = version;
            return EFI_SUCCESS;
        }

        boot_services()->FreePool(buffer);
        if (status != EFI_SUCCESS && status != EFI_BUFFER_TOO_SMALL)
            return status;
        // Firmware need not report the descriptor size along with
        // EFI_BUFFER_TOO_SMALL; the spare room is then counted in the
        // smallest descriptors the next answer may have.
        const UINTN stride = *request->desc_size > smallest_descriptor ? *request->desc_size : smallest_descriptor;
        if (!add_spare_room(*request->map_size, stride))
            return EFI_OUT_OF_RESOURCES;
        *request->buff_size = *request->map_size;
    }
}

EFI_STATUS refresh_memory_map(const memory_map_request *request)
{
    UINTN key;
    uint32_t version;
    *request->map_size = *request->buff_size;
    EFI_STATUS status =
        boot_services()->GetMemoryMap(request->map_size, *request->map, &key, request->desc_size, &version);
    status = checked_map_answer(status, request);
    if (status != EFI_SUCCESS)
        return status;
    if (request->map_key)
        *request->map_key = key;
    if (request->desc_ver)
        *request->desc_ver = version;
    return EFI_SUCCESS;
}

EFI_STATUS allocate_pages_below(uint32_t size, uint32_t *address, uint32_t max)
{
    // The last byte of the last whole page at or below max.
    const uint32_t limit = ((max + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
    EFI_PHYSICAL_ADDRESS where = limit;
    const EFI_STATUS status = boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages_for(size), &where);
    if (status == EFI_SUCCESS)
        *address = static_cast<uint32_t>(where);
    return status;
}

EFI_STATUS free_page_range(uint32_t size, uint32_t address)
{
    if (size == 0)
        return EFI_SUCCESS;
    return boot_services()->FreePages(address, (size - 1) / EFI_PAGE_SIZE + 1);
}

EFI_STATUS allocate_first_fit_above(uint32_t size, uint32_t align, uint32_t *address, uint32_t min)
{
    EFI_MEMORY_DESCRIPTOR *map;
    UINTN map_size, desc_size, buff_size;
    const memory_map_request request = {&map, &map_size, &desc_size, nullptr, nullptr, &buff_size};
    const EFI_STATUS status = fetch_memory_map(&request);
    if (status != EFI_SUCCESS)
        return status;

    const UINTN pages = pages_for(size);
    const uint64_t bytes = uint64_t{pages} * EFI_PAGE_SIZE;
    const uint64_t effective_align = align >= EFI_PAGE_SIZE ? align : EFI_PAGE_SIZE;
    const UINTN count = map_size / desc_size;
    bool found = false;
    for (UINTN i = 0; i < count && !found; ++i) {
        EFI_PHYSICAL_ADDRESS start;
        if (!fitting_place(*descriptor_at(map, i, desc_size), pages, bytes, effective_align, min, start))
            continue;
        if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &start) == EFI_SUCCESS) {
            *address = static_cast<uint32_t>(start);
            found = true;
        }
    }
    boot_services()->FreePool(map);
    return found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS reserve_kernel_region(uint32_t *run_address, uint32_t *reserve_address, uint32_t *reserve_size)
{
    uint32_t base;
    const EFI_STATUS status = allocate_first_fit_above(kernel_block_size, EFI_PAGE_SIZE, &base, 0);
    if (status != EFI_SUCCESS) {
        log_message("\0013ERROR: Unable to allocate memory for uncompressed kernel.\n");
        return status;
    }

    // The reserved part starts 0x3000 above kernel_base, so a block that
    // starts at most that far past a 2 MiB boundary can keep the boundary
    // below it as kernel_base and still hold the whole window, instead of
    // giving up almost 2 MiB by rounding up.
    constexpr uint32_t alignment_mask = kernel_base_alignment - 1;
    uint32_t kernel_base;
    if ((base & alignment_mask) <= kernel_reserve_offset) {
        kernel_base = base & ~alignment_mask;
    } else {
        kernel_base = (base + alignment_mask) & ~alignment_mask;
        log_message("\0016Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n", base, kernel_base);
    }

    const uint32_t reserve = kernel_base + kernel_reserve_offset;
    const uint32_t window_end = reserve + kernel_reserve_size;
    *reserve_address = reserve;
    *reserve_size = kernel_reserve_size;
    if (reserve > base)
        free_page_range(reserve - base, base);
    free_page_range(base + kernel_block_size - window_end, window_end);

    *run_address = kernel_base + kernel_run_offset;
    log_message("\0017DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n", *run_address, reserve);
    return EFI_SUCCESS;
}

EFI_STATUS relocate_image_block(uint32_t *image_address, uint32_t image_size, uint32_t block_size,
                                uint32_t preferred, uint32_t align, uint32_t min)
{
    if (!image_address || image_size == 0 || block_size == 0 || image_size > block_size)
        return EFI_INVALID_PARAMETER;

    EFI_PHYSICAL_ADDRESS where = preferred;
    uint32_t block;
    EFI_STATUS status = boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages_for(block_size), &where);
    if (status == EFI_SUCCESS)
        block = static_cast<uint32_t>(where);
    else
        status = allocate_first_fit_above(block_size, align, &block, min);
    if (status != EFI_SUCCESS) {
        log_message("\0013ERROR: Failed to allocate usable memory for kernel.\n");
        return status;
    }

    memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(block)),
           reinterpret_cast<const void *>(static_cast<uintptr_t>(*image_address)), image_size);
    *image_address = block;
    return EFI_SUCCESS;
}
