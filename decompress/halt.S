// The image's one fatal-error exit.
#include "asm_routine.h"

    .syntax unified

// halt_with_message
//   in:      r0 = NUL-terminated message
//   out:     never returns
//   changes: r0, r1, r4, lr (nothing else; no memory, no mode, mask, cache
//            or MMU state)
//   mode:    any; MMU on or off
//   stack:   none, and no globals: its texts are reached relative to the PC,
//            so it works before the global address table is fixed and on the
//            EFI road before the hand-off.  Called as a procedure-call
//            standard routine, but keeps nothing for a caller.
// Emits "\n\n", the message and "\n\n -- System halted" through the
// character output, which keeps r4, then spins for good.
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
