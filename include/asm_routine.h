// Routine brackets for the image's assembly.  Every routine lives in its own
// section, so that the link script can order the start-up path and place the
// cache code by number; `func` opens it (word aligned, A32, typed as a global
// function), `endfunc` records its size.  The section defaults to .text.<name>;
// a routine that must share a section with data it reaches by a PC-relative
// load (a vector table and its handler), or that the link script places by
// name, names its section explicitly.
#pragma once

#ifdef __ASSEMBLER__
// clang-format off
	.macro func name, section=.text.\name
	.section \section, "ax", %progbits
	.arm
	.balign 4
	.global \name
	.type \name, %function
\name:
	.endm

	.macro endfunc name
	.size \name, . - \name
	.endm
// clang-format on
#endif
