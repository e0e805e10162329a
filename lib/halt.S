// The image's one fatal-error exit.
#include "asm_routine.h"

    .syntax unified

// halt_with_message: emit the message between its two texts, then spin.
//   In:      r0 = NUL-terminated message.
//   Out:     never returns.
//   Changes: r0, r1, r4, lr, flags.  No memory, no mode, mask, cache or MMU state.
//   Mode:    any processor mode; MMU and caches on or off.
//   Calls:   char_output_write, which keeps r4.  Entered as a
//            procedure-call-standard routine (it is also the decoder's error
//            callback) but keeps nothing for a caller.  No stack and no
//            globals: its texts are reached relative to the PC, so it works
//            before the global address table is fixed and on the UEFI road
//            before the hand-off.
func halt_with_message
    mov     r4, r0
    adr     r0, 2f
    bl      char_output_write
    mov     r0, r4
    bl      char_output_write
    adr     r0, 3f
    bl      char_output_write
1:  b       1b
2:  .asciz  "\n\n"
3:  .asciz  "\n\n -- System halted"
    .balign 4
endfunc halt_with_message
