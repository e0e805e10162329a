// From the kernel's run address to the decompressed kernel: the early cache
// decision, the overlap test with the move, the address fix-up and the call
// of the decompressor.  The three steps fall through into one another in the
// order the link script gives their sections; the state lives in the
// registers named in include/handoff.h (r4 run address and caches-pending
// bit, r7 machine number, r8 boot data, sp, the entry mode in the SPSR).
//
// All of it is position independent.  Until fixup_and_decompress has run, the
// address table holds link addresses and the zero-initialised data is
// garbage, so nothing here touches either before that point.
#include "cp15.h"
#include "handoff.h"
#include "image_layout.h"
#include "psr.h"
#include "asm_routine.h"
#include "startup_road.h"

	.syntax	unified

// early_cache_decision: switch the caches on now when the page table that
// caches_enable writes (the 16 KiB below the run address) cannot land on
// anything still to be used; otherwise put them off until after the move
// and the fix-up.  Safe now means: the run address lies at or below this
// code, so the table lies below everything that still runs, or it lies so far
// beyond the zero-initialised data that the table clears the stack and heap
// even if nothing moves.
//   In:       r4 = run address (bit 0 clear), r7, r8, sp and SPSR as
//             boot_entry leaves them; SVC mode, IRQ and FIQ masked, MMU and
//             caches as the boot loader left them (off).
//   Out:      falls through into startup_resume_point, with the caches on and
//             bit 0 of r4 clear, or with bit 0 set (caches pending).
//   Changes:  r0-r3, r6, r9-r12, lr, flags (those of caches_enable).
//             Keeps r5, r7, r8, sp and the SPSR.
//   Not a procedure-call-standard routine; uses no stack.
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
//   In:       r4 = run address with its caches-pending bit, r7, r8, SPSR;
//             SVC mode (the SPSR's mode field 0x1a after a HYP entry, with
//             the HYP stub installed), MMU and caches on or pending.
//   Out:      branches to fixup_and_decompress with sp = the stack top of
//             the copy that runs, r4, r7, r8 and the SPSR unchanged; after a
//             move the HYP vector base names the stub in the copy.
//   Changes:  r0-r3, r5, r6, r9-r12, lr, flags.
//   Not a procedure-call-standard routine; uses no stack.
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

// fixup_and_decompress: fix the address table by the load offset, clear the
// zero-initialised data, switch the caches on if they were put off, unpack
// the kernel to its run address, clean it from the data cache, switch the
// data cache and the MMU off and enter the kernel, in the current mode or,
// when the SPSR's mode field says HYP, through the HYP stub in HYP mode.
// Also the entry that efi_handoff_entry joins; no overlap test runs here.
//   In:       r4 = run address with the caches-pending bit (set: the caches
//             are off and this routine switches them on; clear: they are left
//             as they are), r7 = machine number, r8 = boot data, sp = the
//             running startup_stack top; A32 state, a privileged mode with an
//             SPSR whose mode field is 0x1a exactly when the kernel is to run
//             in HYP mode (in HYP mode itself, HVBAR already names
//             hyp_handoff_vectors); the address table unadjusted and the
//             zero-initialised data uncleared.  The kernel from the run
//             address up must not reach the code from here on, the stack or
//             the heap.
//   Out:      never returns: the kernel starts with r0 = 0, r1 = r7,
//             r2 = r8, MMU and data cache off.
//   Changes:  everything but r7, r8, sp.
//   Not a procedure-call-standard routine; unpack_kernel is one, and keeps
//   r4-r11 and sp across the call.
func fixup_and_decompress, .text.startup.fixup
	// The stack guard's GOT word is set, not offset: it may name a running
	// guard already (boot_entry, the EFI stub, the copy a move left).
	bl	stack_guard_point_into_image	// r0 = its GOT word; changes r0, r1
	mov	r12, r0
	adr	r0, startup_link_table
	ldmia	r0, {r1, r2, r3, r5, r6}
	subs	r1, r0, r1			// the load offset
	beq	2f
	add	r2, r2, r1
	add	r3, r3, r1
	add	r5, r5, r1
	add	r6, r6, r1
1:	cmp	r5, r6
	bhs	2f
	ldr	r0, [r5]
	teq	r5, r12
	addne	r0, r0, r1
	str	r0, [r5], #4
	b	1b
2:	mov	r0, #0				// the link script keeps both bounds
3:	cmp	r2, r3				// on word boundaries
	strlo	r0, [r2], #4
	blo	3b

	tst	r4, #STARTUP_CACHES_PENDING
	bicne	r4, r4, #STARTUP_CACHES_PENDING
	blne	caches_enable

	mov	r0, r4
	mov	r1, sp				// the heap starts at the stack top
	add	r2, sp, #IMAGE_HEAP_SIZE
	mov	r3, r7
	bl	unpack_kernel

	load_kernel_size r1, r2, r3
	mov	r0, r4
	add	r1, r4, r1
	bl	caches_clean_range
	bl	caches_disable

	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	teq	r0, #PSR_MODE_HYP
	bne	jump_to_kernel
	// From SVC mode the stub installs the hand-off vectors and returns; the
	// HVC below then traps into HYP mode at their entry 0x14.  In HYP mode
	// (the UEFI road with the firmware's HYP MMU on) the call's own HVC is
	// taken at entry 0x08, which switches that MMU off on the way.
	adr_far	r0, hyp_handoff_vectors
	bl	hyp_call_set_vectors
	.arch	armv7-a
	.arch_extension virt
	hvc	#0
	.arch	armv4
	b	.
endfunc fixup_and_decompress

// startup_link_table: the start-up code's constant words, and with the
// address table the only place in the image that holds link addresses.
	.balign	4
	.global	startup_link_table
	.type	startup_link_table, %object
startup_link_table:
	.word	startup_link_table
	.word	zero_initialised_data
	.word	zero_initialised_data_end
	.word	global_address_table
	.word	global_address_table_end
4:	.word	startup_stack_top - 4b
	.word	image_file_end - 4b
	.word	startup_early_cache_distance	// from the link script
5:	.word	payload_size_trailer - 5b
	.size	startup_link_table, . - startup_link_table
	.if	(. - startup_link_table) != LINK_TABLE_BYTES
	.error	"startup_link_table and its word offsets disagree"
	.endif
