// The jump into the kernel, in the current mode or in HYP mode.
//
// For a HYP hand-off the start-up code makes these vectors HYP's and raises a
// hypervisor call: from SVC mode it is taken at the HYP trap entry, in HYP
// mode itself (the UEFI road with the firmware's HYP MMU on) at the entry for
// a call made in HYP, which first switches that MMU off.  Every other entry
// stops for good: nothing else may reach HYP mode on the way out.
#include "cp15.h"
#include "asm_routine.h"

	.syntax	unified

	.section .text.startup.handoff, "ax", %progbits
	.arm
// hyp_handoff_vectors: HYP vectors for the hand-off only.  HVBAR needs 32-byte
// alignment, which the image keeps wherever it runs or moves.
	.balign	32
	.global	hyp_handoff_vectors
	.type	hyp_handoff_vectors, %object
hyp_handoff_vectors:
	b	.				// 0x00 not used in HYP mode
	b	.				// 0x04 undefined instruction
	b	hyp_mmu_off_and_jump		// 0x08 HVC executed in HYP mode
	b	.				// 0x0c prefetch abort
	b	.				// 0x10 data abort
	b	jump_to_kernel			// 0x14 HYP trap: HVC from SVC mode
	b	.				// 0x18 IRQ
	b	.				// 0x1c FIQ
	.size	hyp_handoff_vectors, . - hyp_handoff_vectors

// jump_to_kernel: enter the kernel at its first byte with the hand-off
// registers.
//   In:       r4 = run address (bit 0 clear), r7 = machine number, r8 = boot
//             data; the kernel cleaned from the data cache.
//   Out:      never returns: pc = r4 in A32 state, r0 = 0, r1 = r7, r2 = r8.
//   Changes:  r0-r2.
//   Mode:     SVC mode (or the firmware's mode on the UEFI road), or HYP mode
//             from hyp_handoff_vectors; MMU and data cache off.
//   Calls:    not a procedure-call-standard routine; no stack.
func jump_to_kernel, .text.startup.handoff
	mov	r0, #0
	mov	r1, r7
	mov	r2, r8
	mov	pc, r4
endfunc jump_to_kernel

// hyp_mmu_off_and_jump: switch HYP's own MMU and data cache off, then enter
// the kernel.  The instruction barrier makes the new HSCTLR hold before the
// first instruction of the kernel is fetched.
//   In:       the registers of jump_to_kernel.
//   Out:      never returns; continues in jump_to_kernel.
//   Changes:  r0; HSCTLR bits 0 (M) and 2 (C).
//   Mode:     HYP mode, reached through entry 0x08 of hyp_handoff_vectors; the
//             code runs flat-mapped, so it goes on at the same address once
//             the HYP MMU is off.
//   Calls:    not a procedure-call-standard routine; no stack.
func hyp_mmu_off_and_jump, .text.startup.handoff
	.arch	armv7-a
	.arch_extension virt
	cp15_read r0, CP15_HSCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C)
	cp15_write r0, CP15_HSCTLR
	isb
	.arch	armv4
	b	jump_to_kernel
endfunc hyp_mmu_off_and_jump
