// The character output: there is no console the image may touch when it
// fails, so it writes nothing.
#include "asm_routine.h"

    .syntax unified

// char_output_write: pass every byte of a text, write none of them.
//   In:      r0 = NUL-terminated text; lr = return.
//   Out:     nothing.
//   Changes: r0, r1, flags.  Keeps every other register.
//   Mode:    any processor mode; MMU and caches on or off.
//   Calls:   nothing.  Procedure-call standard as far as a caller can tell;
//            no stack and no globals, because halt_with_message calls it
//            with no stack.
func char_output_write
1:  ldrb    r1, [r0], #1
    cmp     r1, #0
    bne     1b
    mov     pc, lr
endfunc char_output_write
