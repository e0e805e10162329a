// The first step after boot_entry has found the kernel's run address: switch
// the caches on now, or mark them pending until the fix-up.  boot_entry falls
// through into it, and it falls through into startup_resume_point
// (overlap_and_move.S), in the order the link script gives their sections.
// Registers and the caches-pending bit: startup_path.h.
#include "asm_routine.h"
#include "startup_path.h"

	.syntax	unified

// early_cache_decision: switch the caches on now when the page table that
// caches_enable writes (the 16 KiB below the run address) cannot land on
// anything still to be used; otherwise put them off until after the move
// and the fix-up.  Safe now means: the run address lies at or below this
// code, so the table lies below everything that still runs, or it lies so far
// beyond the zero-initialised data that the table clears the stack and heap
// even if nothing moves.
//   In:       r4 = run address (bit 0 clear); r7, r8, sp and the SPSR as
//             boot_entry leaves them.
//   Out:      falls through into startup_resume_point, with the caches on and
//             bit 0 of r4 clear, or with bit 0 set (caches pending).
//   Changes:  r0-r3, r6, r9-r12, lr, flags (those of caches_enable).
//   Keeps:    r5, r7, r8, sp, the SPSR.
//   Mode:     SVC mode, IRQ and FIQ masked; MMU and caches as the boot loader
//             left them (off).
//   Calls:    not a procedure-call-standard routine; calls caches_enable; no
//             stack.
func early_cache_decision, .text.startup.early
	adr	r0, early_cache_decision
	cmp	r0, r4
	bhs	1f
	link_word_address r1, LINK_EARLY_THRESHOLD
	ldr	r1, [r1]
	add	r1, r1, r0
	cmp	r4, r1
	orrlo	r4, r4, #STARTUP_CACHES_PENDING
	blo	2f
1:	bl	caches_enable
2:
endfunc early_cache_decision
