// The exit from the boot services, the final memory map in the tree, and the
// runtime services' virtual address map.
#include "exit.h"

// <libfdt.h> brings <string.h> for memcpy and strlen: in the image that is
// include/image_libc/string.h, the freestanding routines.
#include <libfdt.h>

#include "options.h"
#include "pci.h"
#include "system_table.h"

uint64_t runtime_va_base = 0x20000000;
uint8_t flat_va_mapping = 0;

namespace {

// A region of at least 2 MiB that starts on 2 MiB keeps that alignment in
// the window, so that the kernel can map it with large blocks; every other
// region goes on 64 KiB with its offset within 64 KiB kept, so that large
// pages still fit it.
constexpr uint64_t section_alignment = 0x200000;
constexpr uint64_t page_alignment = 0x10000;

EFI_BOOT_SERVICES *boot_services()
{
    return system_table->BootServices;
}

EFI_MEMORY_DESCRIPTOR *descriptor_at(EFI_MEMORY_DESCRIPTOR *map, UINTN offset)
{
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<uint8_t *>(map) + offset);
}

bool is_runtime(const EFI_MEMORY_DESCRIPTOR &d)
{
    return (d.Attribute & EFI_MEMORY_RUNTIME) != 0;
}

// The virtual window ends at 4 GiB: the kernel maps its runtime regions
// with 32-bit addresses.
constexpr uint64_t window_end = 0x100000000ull;

// The virtual address of one region, moving the running base past it; false
// when the region would pass the window's end.  The base and the page count
// are bounded first, so that neither the product nor the sums can wrap.
bool place_region(const EFI_MEMORY_DESCRIPTOR &d, uint64_t &base, uint64_t &virtual_start)
{
    if (base > window_end || d.NumberOfPages > window_end / EFI_PAGE_SIZE)
        return false;
    const uint64_t offset = d.PhysicalStart % page_alignment;
    const uint64_t size = d.NumberOfPages * EFI_PAGE_SIZE + offset;
    const bool sections = d.PhysicalStart % section_alignment == 0 && size >= section_alignment;
    const uint64_t alignment = sections ? section_alignment : page_alignment;
    base = (base + alignment - 1) & ~(alignment - 1);
    virtual_start = base + offset;
    base += size;
    return base <= window_end;
}

// Checked before anything is written: the final map may hold more runtime
// descriptors than the first map's buffer has room for, or regions that
// would not fit the window.  Only whole descriptors count: a remainder of
// the map size describes nothing, and reading it would reach past the map.
bool runtime_copies_fit(EFI_MEMORY_DESCRIPTOR *map, UINTN map_size, UINTN desc_size, UINTN runtime_capacity)
{
    UINTN count = 0;
    uint64_t base = runtime_va_base, virtual_start;
    for (UINTN at = 0; map_size - at >= desc_size; at += desc_size) {
        const EFI_MEMORY_DESCRIPTOR &d = *descriptor_at(map, at);
        if (!is_runtime(d))
            continue;
        ++count;
        if (!flat_va_mapping && !place_region(d, base, virtual_start))
            return false;
    }
    return count <= runtime_capacity / desc_size;
}

// The four memory-map properties, rewritten over their placeholders.
bool write_map_properties(void *fdt, int chosen, const memory_map_request *request)
{
    const fdt64_t start = cpu_to_fdt64(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(*request->map)));
    const fdt32_t size = cpu_to_fdt32(*request->map_size);
    const fdt32_t desc_size = cpu_to_fdt32(*request->desc_size);
    const fdt32_t desc_ver = cpu_to_fdt32(*request->desc_ver);
    return fdt_setprop_inplace(fdt, chosen, "kovra,uefi-mmap-start", &start, sizeof start) == 0 &&
           fdt_setprop_inplace(fdt, chosen, "kovra,uefi-mmap-size", &size, sizeof size) == 0 &&
           fdt_setprop_inplace(fdt, chosen, "kovra,uefi-mmap-desc-size", &desc_size, sizeof desc_size) == 0 &&
           fdt_setprop_inplace(fdt, chosen, "kovra,uefi-mmap-desc-ver", &desc_ver, sizeof desc_ver) == 0;
}

} // namespace

EFI_STATUS exit_boot_services_with_retry(EFI_HANDLE image, const memory_map_request *request, void *context,
                                         exit_hook hook)
{
    if (opt_disable_early_pci_dma)
        quiesce_pci_devices();

    EFI_STATUS status = fetch_memory_map(request);
    if (status != EFI_SUCCESS)
        return status;
    status = hook(request, context);
    if (status == EFI_SUCCESS) {
        status = boot_services()->ExitBootServices(image, *request->map_key);
        // Firmware events may have changed the map since it was read: read
        // it again into the same buffer (allocating would change it once
        // more) and try once more.  Only the firmware's answer means a stale
        // key; the same status from the hook is a refusal of the map.
        if (status == EFI_INVALID_PARAMETER) {
            status = refresh_memory_map(request);
            if (status == EFI_SUCCESS)
                status = hook(request, context);
            if (status == EFI_SUCCESS)
                status = boot_services()->ExitBootServices(image, *request->map_key);
        }
    }
    // The boot services are still there (ExitBootServices failed or was not
    // called), and the caller returns to the firmware.
    if (status != EFI_SUCCESS)
        boot_services()->FreePool(*request->map);
    return status;
}

EFI_STATUS record_final_memory_map(const memory_map_request *request, void *context)
{
    const exit_hook_context &c = *static_cast<const exit_hook_context *>(context);
    if (!build_runtime_region_map(*request->map, *request->map_size, *request->desc_size, c.runtime_map,
                                  c.runtime_capacity, c.runtime_count))
        return EFI_LOAD_ERROR;
    const int chosen = fdt_path_offset(c.boot_fdt, "/chosen");
    if (chosen < 0 || !write_map_properties(c.boot_fdt, chosen, request))
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

bool build_runtime_region_map(EFI_MEMORY_DESCRIPTOR *map, UINTN map_size, UINTN desc_size,
                              EFI_MEMORY_DESCRIPTOR *runtime_map, UINTN runtime_capacity, uint32_t *runtime_count)
{
    *runtime_count = 0;
    if (!opt_novamap && !runtime_copies_fit(map, map_size, desc_size, runtime_capacity))
        return false;

    uint64_t base = runtime_va_base;
    for (UINTN at = 0; map_size - at >= desc_size; at += desc_size) {
        EFI_MEMORY_DESCRIPTOR &d = *descriptor_at(map, at);
        if (!is_runtime(d))
            continue;
        d.VirtualStart = d.PhysicalStart;
        if (opt_novamap)
            continue;
        if (!flat_va_mapping) {
            // It fits: runtime_copies_fit placed every region the same way.
            uint64_t virtual_start;
            place_region(d, base, virtual_start);
            d.VirtualStart = virtual_start;
        }
        memcpy(descriptor_at(runtime_map, *runtime_count * desc_size), &d, desc_size);
        ++*runtime_count;
    }
    return true;
}

void set_runtime_virtual_map(const memory_map_request *final_map, const exit_hook_context *context)
{
    if (opt_novamap)
        return;
    const UINTN desc_size = *final_map->desc_size;
    const EFI_STATUS status = system_table->RuntimeServices->SetVirtualAddressMap(
        *context->runtime_count * desc_size, desc_size, *final_map->desc_ver, context->runtime_map);
    if (status == EFI_SUCCESS)
        return;
    EFI_MEMORY_DESCRIPTOR *map = *final_map->map;
    const UINTN map_size = *final_map->map_size;
    for (UINTN at = 0; map_size - at >= desc_size; at += desc_size)
        if (is_runtime(*descriptor_at(map, at)))
            descriptor_at(map, at)->VirtualStart = 0;
}
