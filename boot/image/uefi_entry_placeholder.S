// PLACEHOLDER until the EFI stub exists: the PE entry point refuses to run, so
// that firmware that starts the image gets a plain error back instead of a
// hang.  Delete this file when the EFI stub defines uefi_image_entry.
#include "asm_routine.h"

    .syntax unified

// uefi_image_entry (placeholder)
//   In:       r0 = image handle, r1 = system table (both ignored), lr =
//             return.
//   Out:      r0 = EFI_UNSUPPORTED (0x80000003).
//   Changes:  r0.
//   Mode:     the firmware's mode, MMU and caches.
//   Calls:    follows the procedure-call standard; no stack.  UEFI firmware
//             runs only on processors with bx, and its caller may be Thumb
//             code.
func uefi_image_entry
    mov     r0, #0x80000000
    orr     r0, r0, #3
    .arch armv4t
    bx      lr
endfunc uefi_image_entry
