// The way from the EFI stub, after the boot services are gone, into the
// start-up path: the state that the boot-loader road has at the address
// fix-up, made from whatever the firmware left.  On this road the stub has
// chosen the run address inside its own kernel window, so there is no
// memory-base lookup, no early cache decision and no move.
#include "cp15.h"
#include "handoff.h"
#include "psr.h"
#include "asm_routine.h"
#include "startup_path.h"
#include "supervisor_mode.h"

	.syntax	unified

// efi_handoff_entry: settle the mode and the caches-pending bit, clean what
// the firmware's caches may still hold, and join fixup_and_decompress.
//
// The first clean covers the start-up code from the dispatcher to the end of
// this routine: the firmware may have run with the data cache on, and this
// stretch must be in memory before the caches or the MMU change under it.
// The mode:
//   HYP, HYP MMU on   stays in HYP: HVBAR = hyp_handoff_vectors (taken in A32
//                     state), decompression under the firmware's mapping; the
//                     HVC of the hand-off switches that MMU off.
//   HYP, HYP MMU off  the HYP stub goes in, then SVC mode with I, F and A
//                     masked and SPSR_svc = 0x1a; caches pending.
//   System            SVC mode with the firmware's masks: System mode has no
//                     SPSR to carry the hand-off's mode, and SVC is the mode
//                     a kernel expects; then as below.
//   any other         kept, with its masks; caches pending if SCTLR.M is clear.
//   In:       r0 = kernel_run_address (a multiple of 0x8000), r1 = the tree,
//             r2 = its size in bytes; lr ignored.  The image where the
//             firmware loaded it, the address table and the zero-initialised
//             data untouched since.
//   Out:      never returns: branches to fixup_and_decompress with r4 = the
//             run address and its caches-pending bit, r7 = 0xffffffff, r8 =
//             the tree, sp = the startup_stack top, the SPSR's mode field 0x1a
//             exactly for a HYP hand-off.
//   Changes:  every register, the SPSR; in HYP mode HSCTLR.TE and HVBAR (HYP
//             MMU on) or the HYP configuration (hyp_stub_setup, HYP MMU off).
//   Mode:     A32, a privileged mode; MMU, caches and interrupt masks as the
//             firmware left them.
//   Calls:    called as a procedure-call-standard routine, but never returns
//             to its caller; caches_clean_range and hyp_stub_setup take no
//             stack.
func efi_handoff_entry, .text.startup.efi
	mov	r5, r0				// r5, r6 and r8 survive the cleans
	mov	r8, r1
	mov	r6, r2
	mov	r4, r5				// pending bit clear: a full clean
	adr_far	r0, cpu_cache_dispatch
	adr	r1, efi_handoff_entry_end
	bl	caches_clean_range

	mrs	r0, cpsr
	and	r1, r0, #PSR_MODE_MASK
	teq	r1, #PSR_MODE_SYS
	biceq	r0, r0, #PSR_MODE_MASK
	orreq	r0, r0, #PSR_MODE_SVC
	msreq	cpsr_c, r0
	msr	spsr_cxsf, r0
	teq	r1, #PSR_MODE_HYP
	bne	3f

	.arch	armv7-a
	.arch_extension virt
	cp15_read r0, CP15_HSCTLR
	tst	r0, #SCTLR_M
	beq	2f
	bic	r0, r0, #SCTLR_TE
	cp15_write r0, CP15_HSCTLR
	adr_far	r0, hyp_handoff_vectors
	cp15_write r0, CP15_HVBAR
	isb
	b	4f

2:	bl	hyp_stub_setup			// changes r4, r7 and the flags
	enter_supervisor_mode r0, armv7-a
	mov	r0, #PSR_MODE_HYP		// only the mode field is read later
	msr	spsr_cxsf, r0
	orr	r4, r5, #STARTUP_CACHES_PENDING
	b	4f
	.arch	armv4

3:	cp15_read r0, CP15_SCTLR
	tst	r0, #SCTLR_M
	orreq	r4, r4, #STARTUP_CACHES_PENDING

4:	mov	r0, r8
	add	r1, r8, r6
	bl	caches_clean_range		// pending: barriers and I-cache only
	load_stack_top r0
	mov	r7, #UEFI_MACHINE_NUMBER
	b	fixup_and_decompress
	.global	efi_handoff_entry_end
efi_handoff_entry_end:
endfunc efi_handoff_entry
