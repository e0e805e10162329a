// The EFI stub's way into the start-up path, once the boot services are gone.
// (The registers that carry the path's own state are in boot/startup_path.h.)
#pragma once

// The machine number that the kernel receives on the UEFI road.
#define UEFI_MACHINE_NUMBER 0xffffffff

#ifndef __ASSEMBLER__
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Points libfdt's stack-guard reads at the guard in the running image: until
// the fix-up its GOT word holds a link address, which is no place to read
// under the firmware's map.  The EFI stub calls it before its first libfdt
// call; it changes r0 and r1 only and needs no stack (boot/stack_guard.S).
void stack_guard_point_into_image(void);

// Called once the boot services are gone; never returns.  Cleans the data
// cache over the start-up code and the tree, settles the processor mode
// (stays in HYP when the firmware runs HYP with its MMU on, drops from HYP to
// SVC when that MMU is off, keeps any other privileged mode; System mode goes
// on in SVC mode with the firmware's masks, for the SPSR the hand-off reads),
// takes the image's own stack and joins the boot-loader road at the address
// fix-up: the payload is unpacked to kernel_run_address and the kernel is
// entered with r0 = 0, r1 = 0xffffffff and r2 = fdt.  Nothing is moved on this
// road: the kernel from kernel_run_address up must not reach the image's code
// from the fix-up on, its stack or its heap.
//   kernel_run_address  a multiple of 0x8000 (the window's base + 0x8000)
//   fdt, fdt_size       the packed tree for the kernel and its totalsize
[[noreturn]] void efi_handoff_entry(uint32_t kernel_run_address, const void *fdt, uint32_t fdt_size);

#ifdef __cplusplus
}
#endif
#endif
