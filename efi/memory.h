// The stub's dealings with the firmware's memory: the memory map, runs of
// 4 KiB pages, and the kernel window.  Addresses are 32-bit values, widened
// where the firmware takes a 64-bit physical address.
#pragma once

#include "firmware.h"

// Where fetch_memory_map hands back a map.  The caller owns the record and
// the variables it points to; desc_ver and map_key may be null.
struct memory_map_request {
    EFI_MEMORY_DESCRIPTOR **map; // a pool buffer (EfiLoaderData) the caller frees or hands on
    UINTN *map_size;             // bytes of map in it
    UINTN *desc_size;            // the firmware's descriptor stride, 40 or more
    uint32_t *desc_ver;
    UINTN *map_key; // for ExitBootServices
    UINTN *buff_size;
};
static_assert(sizeof(memory_map_request) == 24 && offsetof(memory_map_request, map_size) == 4 &&
              offsetof(memory_map_request, desc_size) == 8 && offsetof(memory_map_request, desc_ver) == 12 &&
              offsetof(memory_map_request, map_key) == 16 && offsetof(memory_map_request, buff_size) == 20);

// The kernel window: a first-fit block of 34 MiB, of which 32 MiB from
// kernel_base + 0x3000 stay allocated; the kernel runs at kernel_base + 0x8000
// and the start-up code may put its 16 KiB page table right below that.
constexpr uint32_t kernel_block_size = 0x2200000;
constexpr uint32_t kernel_base_alignment = 0x200000;
constexpr uint32_t kernel_reserve_offset = 0x3000;
constexpr uint32_t kernel_reserve_size = 0x2000000;
constexpr uint32_t kernel_run_offset = 0x8000;

// The whole map with room for at least 8 more descriptors, so that a caller
// may allocate once more and still hold it.  A map read with a descriptor
// size below 40 bytes, or said to be larger than its buffer, is refused with
// EFI_UNSUPPORTED (the descriptor size reported with EFI_BUFFER_TOO_SMALL is
// not checked: firmware need not fill it then), and a need that would pass
// 4 GiB with its spare room with EFI_OUT_OF_RESOURCES.
// Nothing stays allocated on failure.
[[nodiscard]] EFI_STATUS fetch_memory_map(const memory_map_request *request);

// Reads the map again into the buffer that fetch_memory_map left in *map,
// all buff_size bytes of it, for a retry of ExitBootServices: the buffer is
// not grown, so a map that outgrew it gives EFI_BUFFER_TOO_SMALL.  A map read
// with a descriptor size below 40 bytes, or said to be larger than the
// buffer, is refused with EFI_UNSUPPORTED, as fetch_memory_map refuses it.
// The slots are written as GetMemoryMap writes them (desc_ver and map_key
// only on success, and only when not null); the buffer stays the caller's
// either way.
[[nodiscard]] EFI_STATUS refresh_memory_map(const memory_map_request *request);

// ceil(size / 4096) pages lying wholly at or below max; *address only on
// success.
[[nodiscard]] EFI_STATUS allocate_pages_below(uint32_t size, uint32_t *address, uint32_t max);

// Frees ceil(size / 4096) pages; size 0 makes no call.  Callers ignore the
// status.
EFI_STATUS free_page_range(uint32_t size, uint32_t address);

// ceil(size / 4096) pages at the lowest place, aligned to the larger of align
// (a power of two) and 4096, in the first free region of the map that holds
// them at or above min and below 4 GiB; EFI_NOT_FOUND when none does.
[[nodiscard]] EFI_STATUS allocate_first_fit_above(uint32_t size, uint32_t align, uint32_t *address,
                                                  uint32_t min);

// Reserves the kernel window and gives its run address, reserved start and
// size.
[[nodiscard]] EFI_STATUS reserve_kernel_region(uint32_t *run_address, uint32_t *reserve_address,
                                               uint32_t *reserve_size);

// Copies an image into a newly allocated block, at `preferred` if it is free,
// else first fit above min; the old pages stay allocated.
[[nodiscard]] EFI_STATUS relocate_image_block(uint32_t *image_address, uint32_t image_size, uint32_t block_size,
                                              uint32_t preferred, uint32_t align, uint32_t min);
