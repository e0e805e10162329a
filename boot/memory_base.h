// Where the kernel's memory begins, on the boot-loader road.
//
// The start-up code guesses the base from its own running address and asks
// the boot loader's device tree whether that guess lies in described memory.
// Both routines follow rule before_fixup_no_globals of cmake/tree_image.cmake,
// on a temporary stack with the caches as the boot loader left them, and never
// write to the tree.  They are plain procedure-call-standard routines (r4-r11
// and sp preserved), which the start-up code relies on to keep its own
// registers across the call.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The memory base for a kernel run address of base + 0x8000.  `guess` is the
// running address rounded down to 128 MiB; `dtb` is the boot loader's r2 and
// may be null or point at boot data that is not a device tree.  There is no
// failure result: anything the lookup cannot use gives back `guess`.
//   - the guess is kept when a described memory range contains it;
//   - otherwise the lowest described start, rounded up to 2 MiB, is returned;
//   - root cell counts of 0 or above 2, and a lowest start whose round-up
//     would pass 4 GiB, give the guess;
//   - so does a tree that is not 8-byte aligned, refused before libfdt sees
//     it: libfdt refuses it too, but returns from that with an instruction
//     that ARMv4 lacks.  The libfdt routines that an aligned tree leads to
//     hold no instruction beyond ARMv4.
[[nodiscard]] uint32_t pick_memory_base_from_dtb(uint32_t guess, const void *dtb);

// The first big-endian cell of the root property `name` (e.g. "#address-cells"),
// or 1 when the root, the property or a whole cell of it is missing.
[[nodiscard]] uint32_t dtb_root_cell_count(const void *dtb, const char *name);

#ifdef __cplusplus
}
#endif
