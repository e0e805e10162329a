// The common end of both roads: the address fix-up, the clearing of the
// zero-initialised data, the late cache enable, the decompression and the way
// out through the clean and caches_disable to jump_to_kernel
// (kernel_handoff.S).  Then startup_link_table, the start-up code's constant
// words.  Registers and the caches-pending bit: startup_path.h.
#include "image_layout.h"
#include "psr.h"
#include "asm_routine.h"
#include "startup_path.h"

	.syntax	unified

// fixup_and_decompress: fix the address table by the load offset, clear the
// zero-initialised data, switch the caches on if they were put off, unpack
// the kernel to its run address, clean it from the data cache, switch the
// data cache and the MMU off and enter the kernel, in the current mode or,
// when the SPSR's mode field says HYP, through the HYP stub in HYP mode.
// Also the entry that efi_handoff_entry joins; no overlap test runs here.
//   In:       r4 = run address with the caches-pending bit (set: the caches
//             are off and this routine switches them on; clear: they are left
//             as they are), r7 = machine number, r8 = boot data, sp = the
//             running startup_stack top; the SPSR's mode field 0x1a exactly
//             when the kernel is to run in HYP mode (in HYP mode itself, HVBAR
//             already names hyp_handoff_vectors); the address table unadjusted
//             and the zero-initialised data uncleared.  The kernel from the
//             run address up must not reach the code from here on, the stack
//             or the heap.
//   Out:      never returns: the kernel starts with r0 = 0, r1 = r7, r2 = r8,
//             MMU and data cache off.
//   Changes:  every other register; the address table, the stack guard's GOT
//             word, the zero-initialised data, the heap.
//   Keeps:    r7, r8, sp.
//   Mode:     A32, a privileged mode with an SPSR; MMU and caches on (the flat
//             map or the firmware's), or off with the pending bit set.
//   Calls:    not a procedure-call-standard routine; unpack_kernel is one and
//             keeps r4-r11 and sp across the call, on the stack from sp down.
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
// address table the only place in the image that holds link addresses.  Each
// word is checked against its offset in startup_path.h as it is assembled.
.macro link_word offset, value
	.if	(. - startup_link_table) != \offset
	.error	"startup_link_table word out of place"
	.endif
	.word	\value
.endm

	.balign	4
	.global	startup_link_table
	.type	startup_link_table, %object
startup_link_table:
	link_word LINK_SELF, startup_link_table
	link_word LINK_ZERO_DATA_START, zero_initialised_data
	link_word LINK_ZERO_DATA_END, zero_initialised_data_end
	link_word LINK_ADDRESS_TABLE, global_address_table
	link_word LINK_ADDRESS_TABLE_END, global_address_table_end
	link_word LINK_STACK_TOP, startup_stack_top - .
	link_word LINK_FILE_END, image_file_end - . + (LINK_FILE_END - LINK_STACK_TOP)
	link_word LINK_EARLY_THRESHOLD, startup_early_cache_distance	// from the link script
	link_word LINK_SIZE_TRAILER, payload_size_trailer - .
	.size	startup_link_table, . - startup_link_table
	.if	(. - startup_link_table) != LINK_TABLE_BYTES
	.error	"startup_link_table and its word offsets disagree"
	.endif
