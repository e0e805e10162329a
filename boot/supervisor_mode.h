// enter_supervisor_mode: the inline sequence that brings the processor into
// SVC mode with IRQ and FIQ masked, from any privileged mode.  Both entries
// of the start-up code use it (the boot loader's and the one after the EFI
// stub), so it is a macro, not a routine: it needs no stack and no return.
//
//   In:       the current CPSR.
//   Out:      SVC mode, I and F set, execution continuing after the sequence.
//             From HYP mode also A set, left by an exception return (MSR to
//             the CPSR mode field cannot leave HYP mode).  From any other mode
//             only the control field is written: A, E and the flags keep their
//             values.
//   Changes:  \tmp and the flags; on the HYP path also lr, SPSR_hyp, ELR_hyp.
//   Mode:     A32, a privileged mode; MMU on or off.  The HYP-only
//             instructions are assembled for ARMv7 with the Virtualization
//             Extensions; \resume_arch is the architecture the including file
//             continues with.
//   Calls:    nothing: an inline sequence, no call and no stack.
#pragma once

#include "psr.h"

#ifdef __ASSEMBLER__
// clang-format off
	.macro enter_supervisor_mode tmp, resume_arch=armv4
	mrs	\tmp, cpsr
	and	\tmp, \tmp, #PSR_MODE_MASK
	teq	\tmp, #PSR_MODE_HYP
	mrs	\tmp, cpsr
	bic	\tmp, \tmp, #(PSR_MODE_MASK | PSR_T)
	orr	\tmp, \tmp, #(PSR_I | PSR_F | PSR_MODE_SVC)
	bne	.Lnot_hyp\@
	.arch	armv7-a
	.arch_extension virt
	orr	\tmp, \tmp, #PSR_A
	msr	spsr_cxsf, \tmp
	adr	lr, .Lin_svc\@
	msr	elr_hyp, lr
	eret
	.arch	\resume_arch
.Lnot_hyp\@:
	msr	cpsr_c, \tmp
.Lin_svc\@:
	.endm
// clang-format on
#endif
