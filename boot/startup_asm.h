// Assembler helpers of the start-up code.  Every routine lives in its own
// section so that the link script can order the start-up path; `func` opens
// it (aligned to a word, typed as a function), `endfunc` records its size.
// A routine that must share a section with data it reaches by a pc-relative
// load (a vector table and its handler) names that section explicitly.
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
