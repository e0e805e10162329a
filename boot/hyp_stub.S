// The hypervisor-mode stub.
//
// An image entered in HYP mode does its work in SVC mode but must still act
// in HYP mode twice: to move the HYP vectors along when the image moves
// itself, and to enter the kernel in HYP mode.  The stub stays installed as
// the HYP vector table for that and serves two calls, made from SVC mode with
// HVC #0: r0 = 0 sets HVBAR to r1; r0 = 1 continues at r1 in HYP mode.  Any
// other number returns hyp_call_unknown_result.  The stub keeps no data and
// uses no stack; it moves with the image, so it is reached only pc-relatively.
#include "cp15.h"
#include "psr.h"
#include "asm_routine.h"

// hyp_stub_setup: install the stub and make the HYP configuration neutral.
//   In:       lr = return address.
//   Out:      outside HYP mode nothing happens.  In HYP mode: HVBAR names
//             hyp_stub_vector_table; HCR, HCPTR, HSTR and HSCTLR are 0 (no
//             traps or routing into HYP, HYP MMU and caches off); HDCR keeps
//             only HPMN; SCTLR has CP15BEN set and ITD, SED, WXN, UWXN clear;
//             VPIDR/VMPIDR mirror MIDR/MPIDR so that SVC-mode reads see the
//             real ids; with the interrupt controller's system registers the
//             HYP interface is enabled and its list registers unused.
//   Changes:  r4 (left holding the mode bits), r7 (HYP mode only), flags.
//   Keeps:    every other register, so the entry can call it before it has
//             saved the boot loader's r1 and r2.
//   Mode:     any mode, MMU on or off.  The mode test is ARMv4 code; the rest
//             runs only in HYP mode, which only processors with the
//             Virtualization Extensions have.
//   Calls:    not a procedure-call-standard routine; no stack.
func hyp_stub_setup
	mrs	r4, cpsr
	and	r4, r4, #PSR_MODE_MASK
	teq	r4, #PSR_MODE_HYP
	movne	pc, lr

	.arch	armv7-a
	.arch_extension virt
	ldr	r7, 2f
1:	add	r7, pc, r7
	cp15_write r7, CP15_HVBAR

	mov	r7, #0
	cp15_write r7, CP15_HCR
	cp15_write r7, CP15_HCPTR
	cp15_write r7, CP15_HSTR
	cp15_write r7, CP15_HSCTLR

	cp15_read r7, CP15_HDCR
	and	r7, r7, #HDCR_HPMN_MASK
	cp15_write r7, CP15_HDCR

	cp15_read r7, CP15_SCTLR
	orr	r7, r7, #SCTLR_CP15BEN
	bic	r7, r7, #(SCTLR_ITD | SCTLR_SED)
	bic	r7, r7, #(SCTLR_WXN | SCTLR_UWXN)
	cp15_write r7, CP15_SCTLR

	cp15_read r7, CP15_MIDR
	cp15_write r7, CP15_VPIDR
	cp15_read r7, CP15_MPIDR
	cp15_write r7, CP15_VMPIDR

	// The interrupt controller's system registers exist only when ID_PFR1
	// says so; touching them otherwise is undefined.
	cp15_read r7, CP15_ID_PFR1
	tst	r7, #ID_PFR1_GIC_SYSREG_MASK
	moveq	pc, lr
	cp15_read r7, CP15_ICC_HSRE
	orr	r7, r7, #(ICC_HSRE_SRE | ICC_HSRE_ENABLE)
	cp15_write r7, CP15_ICC_HSRE
	isb
	// SRE may be fixed at 0 (memory-mapped interface only): then the list
	// registers' control is not reachable through system registers.
	cp15_read r7, CP15_ICC_HSRE
	tst	r7, #ICC_HSRE_SRE
	movne	r7, #0
	cp15_write r7, CP15_ICH_HCR, ne
	mov	pc, lr
2:	.word	hyp_stub_vector_table - (1b + 8)
endfunc hyp_stub_setup

	.section .text.hyp_stub_vector_table, "ax", %progbits
	.arch	armv7-a
	.arch_extension virt
// hyp_stub_vector_table: the HYP vectors while the stub is installed.  HVBAR
// needs 32-byte alignment; the image keeps every address's value modulo 32
// when it moves.  Everything but the HYP trap (an HVC from SVC mode) stops
// for good: nothing else should ever reach HYP mode on this road.
	.balign	32
	.global	hyp_stub_vector_table
	.type	hyp_stub_vector_table, %object
hyp_stub_vector_table:
	b	.			// 0x00 not used
	b	.			// 0x04 undefined instruction
	b	.			// 0x08 HVC executed in HYP mode
	b	.			// 0x0c prefetch abort
	b	.			// 0x10 data abort
	b	hyp_stub_trap		// 0x14 HYP trap
	b	.			// 0x18 IRQ
	b	.			// 0x1c FIQ
	.size	hyp_stub_vector_table, . - hyp_stub_vector_table

	.global	hyp_call_unknown_result
	.type	hyp_call_unknown_result, %object
hyp_call_unknown_result:
	.word	0x0badca11
	.size	hyp_call_unknown_result, 4

// hyp_stub_trap: the HYP trap entry, which treats every entry as a call (the
// syndrome is not looked at).
//   In:       r0 = call number, r1 = argument; SPSR_hyp/ELR_hyp = the caller's
//             state and return.
//   Out:      call 0: HVBAR = r1, r0 = 0, return to the caller.  Call 1:
//             continue at r1 in HYP mode, SPSR_hyp/ELR_hyp still describing
//             the caller.  Otherwise r0 = 0x0badca11, return to the caller.
//   Changes:  r0, HVBAR; the flags it changes are HYP mode's, and the
//             exception return restores the caller's.
//   Keeps:    r1-r12.
//   Mode:     HYP mode, entered from the vector; the MMU as the caller left it
//             (the HYP MMU off after setup).
//   Calls:    an exception handler, not a procedure; no stack.
func hyp_stub_trap, .text.hyp_stub_vector_table
	cmp	r0, #0
	bne	1f
	cp15_write r1, CP15_HVBAR
	eret				// context-synchronising: the new HVBAR holds
1:	cmp	r0, #1
	moveq	pc, r1
	ldr	r0, hyp_call_unknown_result
	eret
endfunc hyp_stub_trap

// hyp_call_set_vectors: point HVBAR at a new HYP vector table (call 0).
//   In:       r0 = the new vector base (32-byte aligned); lr = return.
//   Out:      r0 = the stub's result (0), which callers ignore.
//   Changes:  r0, r1, HVBAR.
//   Keeps:    r2-r12, the flags.
//   Mode:     a non-HYP PL1 mode with the stub installed.  Executed in HYP
//             mode the HVC is taken at the current HVBAR + 0x08: the stub's
//             own table stops there, the hand-off table jumps to the kernel.
//   Calls:    HVC #0 into the stub; no stack.
func hyp_call_set_vectors
	.arch	armv7-a
	.arch_extension virt
	mov	r1, r0
	mov	r0, #0
	hvc	#0
	mov	pc, lr
endfunc hyp_call_set_vectors

// hyp_call_restart_at: continue at an address in HYP mode (call 1).
//   In:       r0 = the address.
//   Out:      never returns; the code at r0 starts in HYP mode with r0 = 1 and
//             r1 = the address, SPSR_hyp/ELR_hyp describing the caller.
//   Changes:  r0, r1.
//   Mode:     a non-HYP PL1 mode with the stub installed.
//   Calls:    HVC #0 into the stub; no stack.
func hyp_call_restart_at
	.arch	armv7-a
	.arch_extension virt
	mov	r1, r0
	mov	r0, #1
	hvc	#0
	b	.
endfunc hyp_call_restart_at
