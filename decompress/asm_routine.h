// Assembly helpers of the decompressor: each routine in its own section, so
// the link script can place it and unused ones can be dropped.
#pragma once

#ifdef __ASSEMBLER__
.macro func name
    .section .text.\name, "ax", %progbits
    .global \name
    .type \name, %function
    .balign 4
    .arm
\name:
.endm

.macro endfunc name
    .size \name, . - \name
.endm
#endif
