// A stand-in for the two callers of the image, for the end-to-end boots that
// need a place, a mode or an MMU state that no real loader on the board gives:
//   action 0   a boot loader: jump to the image's first word with the chosen
//              r1 and r2, in the mode the processor was reset in;
//   action 1-5 the EFI stub after the boot services: call efi_handoff_entry
//              with r0 = the run address, r1 = the tree and r2 = its size, in
//              the state that the firmware would leave (table below).
// The driver (boot_road.py) loads the image, the tree and this program with
// QEMU's loader device, fills in the parameter words below in its copy of the
// program and starts the processor at its first word.  The program is position
// independent and keeps no data of its own besides those words.
//
// For the EFI states the interrupt masks are cleared first (nothing on the
// board raises an interrupt), so that the kernel shows whose masks it got.
#include "asm_routine.h"

	.syntax	unified
	.arch	armv7-a
	.arch_extension virt

#define ACTION_BOOT_LOADER	0
#define ACTION_SVC_MMU_OFF	1
#define ACTION_SVC_MMU_ON	2
#define ACTION_HYP_MMU_OFF	3
#define ACTION_HYP_MMU_ON	4
#define ACTION_SYSTEM_MMU_OFF	5

// _start: play the caller that the parameter words name.
//   In:       the parameter words below; the processor as QEMU resets it.
//   Out:      never returns: action 0 jumps to the image's first word with r1
//             and r2 from the words; actions 1-5 call efi_handoff_entry with
//             r0-r2 from the words, in the state of the action.
//   Changes:  every register; interrupt masks, mode and MMU for actions 1-5.
//   Mode:     the reset mode (SVC, or HYP with the virtualization extensions);
//             MMU and caches off.
//   Calls:    pl1_mmu_on and hyp_mmu_on; no stack.
func _start, .shim
	b	start
// The parameter words, at fixed offsets that boot_road.py writes.
	.ascii	"KHS1"			// +0x04
action:		.word	0		// +0x08
image:		.word	0		// +0x0c the image's first byte
param_r1:	.word	0		// +0x10 r1: machine number, or the tree
param_r2:	.word	0		// +0x14 r2: boot data, or the tree's size
run_address:	.word	0		// +0x18 r0 for efi_handoff_entry
entry_offset:	.word	0		// +0x1c efi_handoff_entry in the image
table:		.word	0		// +0x20 where the MMU-on states put their table
ram_start:	.word	0		// +0x24 the memory the table maps cached,
ram_end:	.word	0		// +0x28 everything else as a device
	.if	ram_end - _start != 0x28
	.error	"the parameter words moved"
	.endif

start:
	ldr	r0, action
	cmp	r0, #ACTION_BOOT_LOADER
	bne	efi_states
	// ARMv4 instructions only up to the jump: the boards of this action run
	// every processor that the image serves.
	ldr	r1, param_r1
	ldr	r2, param_r2
	ldr	pc, image

efi_states:
	cpsie	if
	cmp	r0, #ACTION_SVC_MMU_ON
	bleq	pl1_mmu_on
	cmp	r0, #ACTION_HYP_MMU_ON
	bleq	hyp_mmu_on
	cmp	r0, #ACTION_SYSTEM_MMU_OFF
	bne	1f
	cps	#0x1f
1:
	ldr	r3, image
	ldr	r4, entry_offset
	add	r4, r4, r3
	ldr	r0, run_address
	ldr	r1, param_r1
	ldr	r2, param_r2
	mov	lr, pc			// a call, as the stub makes it; never returns
	mov	pc, r4
	b	.
endfunc _start

// The common end of both MMU switches: opc1 0 names TLBIALL and SCTLR, 4
// their HYP counterparts TLBIALLH and HSCTLR.  Returns to lr; changes r3, r4.
	.macro	tlbs_invalid_then_mmu_on opc1
	mov	r3, #0
	mcr	p15, \opc1, r3, c8, c7, 0
	dsb
	isb
	mrc	p15, \opc1, r3, c1, c0, 0
	ldr	r4, =0x1005		// M, C, I
	orr	r3, r3, r4
	mcr	p15, \opc1, r3, c1, c0, 0
	isb
	mov	pc, lr
	.endm

// pl1_mmu_on: a flat map of 1 MiB sections, write-back cached over the RAM,
// strongly ordered elsewhere, then MMU and caches on, the way firmware runs.
//   In:       the words table, ram_start and ram_end; lr = return.
//   Out:      the map at table; MMU, data and instruction caches on.
//   Changes:  r1-r5, flags; 16 KiB at table.
//   Keeps:    r0.
//   Mode:     SVC mode, MMU off.
//   Calls:    not a procedure-call-standard routine; no stack.
func pl1_mmu_on, .shim
	ldr	r1, table
	ldr	r4, ram_start
	ldr	r5, ram_end
	mov	r2, #0			// the section's address
1:	orr	r3, r2, #0xc00		// AP = full access
	orr	r3, r3, #0x2		// a section
	cmp	r2, r4
	blo	2f
	cmp	r2, r5
	orrlo	r3, r3, #0xc		// C and B: write-back
2:	str	r3, [r1], #4
	adds	r2, r2, #0x100000
	bne	1b
	sub	r1, r1, #0x4000
	mcr	p15, 0, r1, c2, c0, 0	// TTBR0
	mov	r3, #0
	mcr	p15, 0, r3, c2, c0, 2	// TTBCR: short descriptors, TTBR0 only
	ldr	r3, =0x55555555
	mcr	p15, 0, r3, c3, c0, 0	// DACR: every domain a client
	tlbs_invalid_then_mmu_on 0
endfunc pl1_mmu_on

// hyp_mmu_on: HYP's own flat map in long descriptors, four 1 GiB blocks,
// normal write-back memory over the GiB of RAM and device memory elsewhere,
// then the HYP MMU and caches on.
//   In:       the words table (32-byte aligned) and ram_start; lr = return.
//   Out:      the map at table; the HYP MMU, data and instruction caches on.
//   Changes:  r1-r5, flags; 32 bytes at table.
//   Keeps:    r0.
//   Mode:     HYP mode, the HYP MMU off.
//   Calls:    not a procedure-call-standard routine; no stack.
func hyp_mmu_on, .shim
	ldr	r1, table
	ldr	r4, ram_start
	mov	r4, r4, lsr #30
	mov	r4, r4, lsl #30		// the GiB that holds the RAM
	mov	r2, #0
1:	orr	r3, r2, #0x740		// AF, inner shareable, AP[1], a block
	orr	r3, r3, #0x1
	cmp	r2, r4
	orrne	r3, r3, #0x4		// AttrIndx 1: device
	mov	r5, #0			// the high word: nothing set
	str	r3, [r1], #4
	str	r5, [r1], #4
	adds	r2, r2, #0x40000000
	bne	1b
	sub	r1, r1, #32
	ldr	r3, =0x04ff		// HMAIR0: 0 normal write-back, 1 device
	mcr	p15, 4, r3, c10, c2, 0
	ldr	r3, =0x80803500		// HTCR: T0SZ 0, walks write-back, shareable
	mcr	p15, 4, r3, c2, c0, 2
	mov	r3, #0
	mcrr	p15, 4, r1, r3, c2	// HTTBR
	tlbs_invalid_then_mmu_on 4
endfunc hyp_mmu_on

	.ltorg
