// Routine brackets and routine contracts for the assembly of the image and of
// its tests.
//
// Every routine lives in its own section, so that the link script can order
// the start-up path and place the cache code by number; `func` opens it (word
// aligned, A32, typed as a global function), `endfunc` records its size.  The
// section defaults to .text.<name>; a routine that must share a section with
// data it reaches by a PC-relative load (a vector table and its handler), or
// that a link script places by name, names its section explicitly, and a
// routine in a writable section (a test program that stores into its own
// words) gives the section's flags too.
//
// Above every routine stands its contract: its name and what it does, then
// these keywords, in this order, one per line, their text starting in the
// same column and a line that continues it indented to that column:
//   In:       what it reads: registers and their meaning, the return address
//             in lr when it returns, memory it relies on
//   Out:      what it leaves: registers and state on return, or "never
//             returns" and where control goes instead
//   Changes:  the registers, flags, system registers and memory it may change
//   Keeps:    the registers that its callers rely on it keeping
//   Mode:     the processor modes it may run in, and the MMU and cache state
//             it expects (off, on with a flat map, either)
//   Calls:    whether it follows the procedure-call standard, towards its
//             caller and in what it calls, and the stack it uses (or none)
// In, Out, Mode and Calls are always there, and at least one of Changes and
// Keeps (both where callers keep state in registers across the call).  A
// macro that stands for a whole step of a routine (enter_supervisor_mode) is
// described with the same keywords.
#pragma once

#ifdef __ASSEMBLER__
// clang-format off
	.macro func name, section, flags=ax
	.ifb \section
	.section .text.\name, "\flags", %progbits
	.else
	.section \section, "\flags", %progbits
	.endif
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
