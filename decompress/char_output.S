// The character output: there is no console the decompressor may touch, so
// it writes nothing.
#include "asm_routine.h"

    .syntax unified

// char_output_write
//   in:      r0 = NUL-terminated text
//   out:     nothing
//   changes: r0, r1 (the procedure-call standard allows both)
//   mode:    any; MMU on or off
//   stack:   none, no globals: halt_with_message calls it with no stack.
// Walks the text to its NUL so that every byte of it is passed, then returns.
func char_output_write
1:  ldrb    r1, [r0], #1
    cmp     r1, #0
    bne     1b
    mov     pc, lr
endfunc char_output_write
