// Leaving the firmware's boot services with a map key that is current, and
// giving the runtime services their virtual addresses for the kernel.
#pragma once

#include "firmware.h"
#include "memory.h"

// Hidden and initialised, like every global of the stub: rule
// before_fixup_hidden_data in cmake/tree_image.cmake.
#pragma GCC visibility push(hidden)
// Where the runtime regions' virtual window begins; the kernel expects them
// there on every road, and nothing changes it.
extern uint64_t runtime_va_base;
// 1 when the firmware asks for its runtime regions to keep their physical
// addresses as virtual ones (its properties table); set by the boot flow.
extern uint8_t flat_va_mapping;
#pragma GCC visibility pop

// What the exit hands to record_final_memory_map, in this order.  The
// capacity is the first map buffer's, taken before the final fetch rewrites
// the request's shared buff_size.
struct exit_hook_context {
    EFI_MEMORY_DESCRIPTOR *runtime_map; // receives copies of the runtime descriptors
    uint32_t *runtime_count;            // how many runtime_map holds
    void *boot_fdt;                     // whose four memory-map properties are rewritten
    UINTN runtime_capacity;             // bytes of runtime_map
};
static_assert(sizeof(exit_hook_context) == 16 && offsetof(exit_hook_context, runtime_count) == 4 &&
              offsetof(exit_hook_context, boot_fdt) == 8 && offsetof(exit_hook_context, runtime_capacity) == 12);

// Runs on each map fetched for the exit, between its GetMemoryMap and
// ExitBootServices: it may call no firmware service, since any call may
// change the map and make its key stale.
using exit_hook = EFI_STATUS (*)(const memory_map_request *request, void *context);

// With opt_disable_early_pci_dma, quiesces PCI bus masters first.  Then
// fetches the map into the request, runs the hook on it and calls
// ExitBootServices with its key.  A key found stale (EFI_INVALID_PARAMETER)
// gets one more try: the map is read again into the same buffer, the hook
// runs again and ExitBootServices is called with the new key; its answer is
// final.  EFI_SUCCESS means the boot services are gone and the map buffer in
// *request->map is the kernel's.  On any failure the map buffer has been
// freed again and the status (the fetch's, the hook's or the firmware's) is
// returned.  Prints nothing.
[[nodiscard]] EFI_STATUS exit_boot_services_with_retry(EFI_HANDLE image, const memory_map_request *request,
                                                       void *context, exit_hook hook);

// The hook that the device-tree hand-off passes, with an exit_hook_context:
// gives the map's runtime regions their virtual addresses, copies them into
// runtime_map, and writes the map's address, size, descriptor size and
// version in place into "/chosen" of boot_fdt, over the placeholders of the
// same lengths.  EFI_LOAD_ERROR when the runtime descriptors do not fit
// runtime_map or the window below 4 GiB, "/chosen" is missing or a
// placeholder has another length.
// No firmware call, no message.  Hidden, since its address is passed: the
// stub takes it relative to the pc rather than from a GOT word, which would
// hold a link address under the firmware.
#pragma GCC visibility push(hidden)
[[nodiscard]] EFI_STATUS record_final_memory_map(const memory_map_request *request, void *context);
#pragma GCC visibility pop

// Walks the map's whole descriptors at the firmware's stride desc_size and,
// in each runtime descriptor (EFI_MEMORY_RUNTIME), sets VirtualStart to
// PhysicalStart.  Unless opt_novamap is set it then copies every runtime
// descriptor, desc_size bytes each, into runtime_map and counts it there,
// after giving it its virtual address: PhysicalStart itself with
// flat_va_mapping, else the next place upwards from runtime_va_base with the
// region's offset in its 64 KiB kept, on 2 MiB for a region of at least
// 2 MiB that starts on 2 MiB, else on 64 KiB.  The count restarts at 0 on
// every call.  False, with nothing written and the count 0, when the copies
// would not fit runtime_capacity bytes or a region placed in the window
// would pass 4 GiB.
[[nodiscard]] bool build_runtime_region_map(EFI_MEMORY_DESCRIPTOR *map, UINTN map_size, UINTN desc_size,
                                            EFI_MEMORY_DESCRIPTOR *runtime_map, UINTN runtime_capacity,
                                            uint32_t *runtime_count);

// After a successful exit, unless opt_novamap is set: SetVirtualAddressMap
// with the runtime descriptors that record_final_memory_map copied, at the
// final map's descriptor size and version.  When the firmware refuses, every
// runtime descriptor of the final map gets VirtualStart 0, which tells the
// kernel that no virtual map was set.  Runtime services and plain memory
// writes only; nothing is printed.
void set_runtime_virtual_map(const memory_map_request *final_map, const exit_hook_context *context);
