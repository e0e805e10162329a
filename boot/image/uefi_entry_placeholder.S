// PLACEHOLDER until the EFI stub exists: the PE entry point refuses to run, so
// that firmware that starts the image gets a plain error back instead of a
// hang.  Delete this file when the EFI stub defines uefi_image_entry.

    .syntax unified
    .arm
    .section .text.uefi_image_entry, "ax"
    .globl uefi_image_entry
    .type uefi_image_entry, %function
// uefi_image_entry (placeholder)
//   In:   r0 = image handle, r1 = system table (both ignored), lr = return.
//   Out:  r0 = EFI_UNSUPPORTED (0x80000003).
//   Follows the procedure-call standard.  UEFI firmware runs only on
//   processors with bx, and its caller may be Thumb code.
uefi_image_entry:
    mov     r0, #0x80000000
    orr     r0, r0, #3
    .arch armv4t
    bx      lr
    .size uefi_image_entry, . - uefi_image_entry
