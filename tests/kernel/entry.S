// Entry of the test kernel.  A boot image enters it at its first byte, wherever
// it was placed, with the boot loader's registers; nothing has been set up for
// it.  Before anything writes memory it takes a CRC-32 over its own code and the
// zero-filled stack area that follows the code, so that the stack is known to be
// intact before it is used; then it calls kernel_main on that stack.
//
// The four header words after the branch are written by make_kernel.py when it
// appends the filler; the code only reads them.

#include "asm_routine.h"

    .syntax unified

// kernel_entry: record the entry state, check the program's own bytes, run
// kernel_main.
//   In:       r0, r1, r2 as the boot image (or a boot loader) passed them; the
//             header words after the branch.
//   Out:      never returns.
//   Changes:  every register; the stack area inside its own image.  The
//             entry's sp is only recorded: a boot image leaves its own stack
//             there.
//   Mode:     any privileged mode; MMU and data cache may be off; position
//             independent.
//   Calls:    not a procedure-call-standard routine (it is the program's first
//             instruction); kernel_main, which is one, on its own stack.
func kernel_entry, .text.entry
    b       1f
    .ascii  "KTK1"              // +0x04 magic
    .word   0                   // +0x08 CRC-32 of the bytes from 0x18 to the stack top
    .word   0                   // +0x0c filler size in bytes
    .word   0                   // +0x10 filler seed
    .word   0                   // +0x14 reserved, zero
kernel_header_end:
1:
    mov     r4, r0
    mov     r5, r1
    mov     r6, r2
    mrs     r7, cpsr
    adr     r8, kernel_entry

    // The virtual counter, before anything else runs: under an emulator
    // that counts instructions as time it tells the cost of the boot.  Only
    // a privileged mode on a processor of the CPUID scheme may ask whether
    // the generic timer is there (ID_PFR1), so both are tested first.
    mov     lr, #0                  // 1 once r11:r12 hold the counter
    mov     r11, #0
    mov     r12, #0
    and     r0, r7, #0x1f
    cmp     r0, #0x10
    beq     6f
    mrc     p15, 0, r0, c0, c0, 0   // MIDR
    and     r0, r0, #0x000f0000
    cmp     r0, #0x000f0000
    bne     6f
    mrc     p15, 0, r0, c0, c1, 1   // ID_PFR1: generic timer in bits 19-16
    tst     r0, #0x000f0000
    beq     6f
    .arch   armv7-a
    mrrc    p15, 1, r11, r12, c14   // CNTVCT
    .arch   armv4
    mov     lr, #1
6:

    // CRC-32 (reflected, polynomial 0xedb88320) from the header's end to the
    // stack top, bit by bit: no table, no memory written.
    add     r0, r8, #(kernel_header_end - kernel_entry)
    ldr     r1, .Lstack_top_offset
.Lstack_top_base:
    add     r1, pc, r1
    ldr     r10, .Lcrc_polynomial
    mvn     r9, #0
2:  cmp     r0, r1
    bhs     4f
    ldrb    r2, [r0], #1
    eor     r9, r9, r2
    mov     r3, #8
3:  movs    r9, r9, lsr #1
    eorcs   r9, r9, r10
    subs    r3, r3, #1
    bne     3b
    b       2b
4:  mvn     r9, r9

    mov     r10, sp                 // the entry's sp, never used here
    mov     sp, r1
    // The record kernel_main reads, lowest first: r0, r1, r2, cpsr, base,
    // crc, sp, counter low and high, whether there is a counter.
    stmfd   sp!, {r4-r12, lr}
    mov     r0, sp
    bl      kernel_main
5:  b       5b

    .balign 4
.Lstack_top_offset:
    .word   kernel_stack_top - (.Lstack_top_base + 8)
.Lcrc_polynomial:
    .word   0xedb88320
endfunc kernel_entry
