#include "asm_routine.h"

    .syntax unified

// unpack_kernel_with_seeded_registers(output, heap_start, heap_end, machine):
// call unpack_kernel with r4-r11 holding known values and report what the
// call did not keep.
//   In:       r0-r3 = unpack_kernel's arguments; lr = return.
//   Out:      r0 = a mask of what the call did not keep: bit n for rn (4..11),
//             bit 13 for sp.
//   Changes:  r0-r3, r12, lr, flags.
//   Keeps:    r4-r11, sp.
//   Mode:     user mode (a unit test program).
//   Calls:    follows the procedure-call standard and calls unpack_kernel, on
//             the caller's stack.
func unpack_kernel_with_seeded_registers, .text
    push    {r4-r11, lr}
    sub     sp, sp, #8          // one slot holding sp itself, 8-byte aligned
    str     sp, [sp]
    ldr     r4, =0x4a4a0404
    ldr     r5, =0x5b5b0505
    ldr     r6, =0x6c6c0606
    ldr     r7, =0x7d7d0707
    ldr     r8, =0x8e8e0808
    ldr     r9, =0x9f9f0909
    ldr     r10, =0xa0a00a0a
    ldr     r11, =0xb1b10b0b
    bl      unpack_kernel
    mov     r0, #0
    .irp    n, 4, 5, 6, 7, 8, 9, 10, 11
    ldr     r1, =seed_\n
    cmp     r\n, r1
    orrne   r0, r0, #(1 << \n)
    .endr
    ldr     r1, [sp]
    cmp     r1, sp
    orrne   r0, r0, #(1 << 13)
    add     sp, sp, #8
    pop     {r4-r11, pc}
    .ltorg
endfunc unpack_kernel_with_seeded_registers

    .set seed_4, 0x4a4a0404
    .set seed_5, 0x5b5b0505
    .set seed_6, 0x6c6c0606
    .set seed_7, 0x7d7d0707
    .set seed_8, 0x8e8e0808
    .set seed_9, 0x9f9f0909
    .set seed_10, 0xa0a00a0a
    .set seed_11, 0xb1b10b0b
