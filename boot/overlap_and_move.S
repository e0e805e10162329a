// The overlap test and the move: the image copies itself above the kernel's
// end when the kernel would reach the code that still has to run.  Runs from
// where the image was loaded and once more in the copy; branches to
// fixup_and_decompress.  Registers and the caches-pending bit: startup_path.h.
//
// Until the fix-up the address table holds link addresses and the
// zero-initialised data is garbage: nothing here touches either.
#include "image_layout.h"
#include "psr.h"
#include "asm_routine.h"
#include "startup_path.h"

	.syntax	unified

// startup_resume_point: take the stack of the copy that runs, and move the
// image above the kernel's end when the kernel would reach the code that
// still has to run, its stack, its heap or the page table.  Run first from
// where the image was loaded and, after a move, once more in the copy, which
// then lies above the kernel and always passes the test: the image moves at
// most once.
//
// The move copies from the 32-byte block that holds this routine to the end
// of the file, from the top down, to (kernel end + 0x900) rounded down to 256.
// That destination lies more than 0x800 bytes above fixup_and_decompress, and
// the link script keeps all code that the old copy runs once the copy has
// begun (the copy loop and the branch below, caches_clean_range with the
// dispatcher, its table and the clean routines) within those 0x800 bytes.
//   In:       r4 = run address with its caches-pending bit, r7, r8, the SPSR
//             (its mode field 0x1a after a HYP entry, with the HYP stub
//             installed).
//   Out:      branches to fixup_and_decompress with sp = the stack top of the
//             copy that runs; after a move the HYP vector base names the stub
//             in the copy.
//   Changes:  r0-r3, r5, r6, r9-r12, lr, flags; after a move, the memory of
//             the copy.
//   Keeps:    r4, r7, r8, the SPSR.
//   Mode:     SVC mode, IRQ and FIQ masked; MMU and caches on with the flat
//             map, or pending.
//   Calls:    not a procedure-call-standard routine; calls
//             hyp_call_set_vectors and caches_clean_range; no stack.
func startup_resume_point, .text.startup.resume
	link_word_address r5, LINK_STACK_TOP
	ldr	sp, [r5]
	add	sp, sp, r5
	load_kernel_size r1, r2, r3
	bic	r2, r4, #STARTUP_CACHES_PENDING
	add	r3, sp, #STARTUP_OVERLAP_RESERVE
	cmp	r2, r3
	bhs	fixup_and_decompress
	add	r2, r2, r1			// the kernel's end
	adr_far	r3, fixup_and_decompress
	cmp	r2, r3
	bls	fixup_and_decompress

	add	r2, r2, #IMAGE_MOVE_GAP
	bic	r10, r2, #(STARTUP_MOVE_ALIGNMENT - 1)	// destination
	adr	r6, startup_resume_point
	bic	r6, r6, #(STARTUP_COPY_STEP - 1)	// source
	ldr	r11, [r5, #(LINK_FILE_END - LINK_STACK_TOP)]
	add	r11, r11, r5			// end of the file
	add	r11, r11, #(STARTUP_COPY_STEP - 1)
	bic	r11, r11, #(STARTUP_COPY_STEP - 1)

	// The stub's vectors move with the image, and HVBAR must name them in
	// the copy before the copy overwrites the old ones.  No HYP exception
	// is taken until the copy is complete.
	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	teq	r0, #PSR_MODE_HYP
	bne	1f
	adr_far	r0, hyp_stub_vector_table
	sub	r0, r0, r6
	add	r0, r0, r10
	bl	hyp_call_set_vectors		// changes r0, r1
1:
	// Backwards, eight words a step: the destination lies above the
	// source, so every word is read before the copy reaches it.
	sub	r5, r11, r6
	add	r5, r5, r10			// the copy's end
	mov	lr, r6
	mov	r6, r11
2:	ldmdb	r6!, {r0-r3, r9-r12}
	stmdb	r5!, {r0-r3, r9-r12}
	cmp	r6, lr
	bhi	2b

	sub	r6, r5, r6			// offset: a multiple of 32
	mov	r0, r5
	add	r1, sp, r6			// the copy's stack top
	bl	caches_clean_range		// keeps r4-r8
	adr	r0, startup_resume_point
	add	pc, r0, r6
endfunc startup_resume_point
