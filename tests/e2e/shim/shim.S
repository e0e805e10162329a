// The tests' stand-in for the image's callers, for the end-to-end runs that
// need a place, a mode or an MMU state that no real loader on the board gives.
// One action word says what it plays:
//   action 0      a boot loader: jump to the image's first word with the chosen
//                 r1 and r2, in the mode the processor was reset in;
//   actions 1-5   the EFI stub after the boot services: call efi_handoff_entry
//                 with r0 = the run address, r1 = the tree and r2 = its size, in
//                 the state that the firmware would leave (table below);
//   actions 6-14  a boot loader that enters the image in another processor mode
//                 (table below), with r0 = 0x0badf00d; the shim then also stands
//                 in for the debug monitor: its SVC handler counts the requests
//                 it sees and returns in SVC mode with every register but r0
//                 kept, which is what an image entered in user mode relies on.
// The drivers (tests/e2e/shim/entry_modes.py, tests/e2e/kernel_boot/
// boot_road.py) load the image, a tree and this program with QEMU's loader
// device, set the parameter words below in their copy of the program by the
// symbols of its ELF file, start the processor at its first word, and read the
// record words through gdb.  The program is position independent (linked at
// 0, loaded anywhere 32-byte aligned) and keeps no data besides those words
// and its stack.
//
// For the EFI states the interrupt masks are cleared first (nothing on the
// board raises an interrupt), so that the kernel shows whose masks it got.
#include "asm_routine.h"

	.syntax	unified
	.arch	armv7-a
	.arch_extension virt
	.arch_extension sec

// The actions, as absolute symbols that the drivers read from the ELF file.
	.macro	action name, number
	.global	shim_action_\name
	.set	shim_action_\name, \number
	.endm
	action	boot_loader, 0
	action	efi_svc_mmu_off, 1
	action	efi_svc_mmu_on, 2
	action	efi_hyp_mmu_off, 3
	action	efi_hyp_mmu_on, 4
	action	efi_system_mmu_off, 5
	action	enter_svc_unmasked, 6		// the entry modes, in mode_entries' order
	action	enter_system, 7
	action	enter_irq, 8
	action	enter_fiq, 9
	action	enter_abort, 10
	action	enter_undefined, 11
	action	enter_user, 12
	action	enter_hyp, 13
	action	enter_monitor, 14
#define MODE_ENTRIES 9

#define MODE_USR 0x10
#define MODE_FIQ 0x11
#define MODE_IRQ 0x12
#define MODE_SVC 0x13
#define MODE_MON 0x16
#define MODE_ABT 0x17
#define MODE_HYP 0x1a
#define MODE_UND 0x1b
#define MODE_SYS 0x1f

// _start: play the caller that the action word names.
//   In:       the parameter words below, set by the driver; the processor as
//             QEMU resets it.
//   Out:      never returns: the boot loader jumps to the image's first word
//             with r1 and r2 from the words; the EFI states call
//             efi_handoff_entry with r0-r2 from the words, in the state of
//             the action; the entry modes go on in entry_modes.
//   Changes:  every register; interrupt masks, mode and MMU for the EFI
//             states.
//   Mode:     the reset mode (SVC, HYP with the virtualization extensions,
//             monitor with the security extensions); MMU and caches off.
//   Calls:    pl1_mmu_on and hyp_mmu_on; no stack.
// One writable section: the shim runs from RAM and reaches its parameter and
// record words with pc-relative loads and stores.
func _start, .shim, awx
	b	start

// Parameter words, set by the driver before the run.
	.global	shim_action, shim_image, shim_r1, shim_r2, shim_run_address
	.global	shim_entry_offset, shim_table, shim_ram_start, shim_ram_end
shim_action:		.word	0
shim_image:		.word	0	// the image's first byte
shim_r1:		.word	0	// r1: machine number, or the tree
shim_r2:		.word	0	// r2: boot data, or the tree's size
shim_run_address:	.word	0	// r0 for efi_handoff_entry
shim_entry_offset:	.word	0	// efi_handoff_entry in the image
shim_table:		.word	0	// where the MMU-on states put their table
shim_ram_start:		.word	0	// the memory the table maps cached,
shim_ram_end:		.word	0	// everything else as a device
// Record words, written by the entry-mode actions.
	.global	shim_entry_cpsr, shim_real_midr, shim_real_mpidr
	.global	shim_monitor_calls, shim_monitor_request
shim_entry_cpsr:	.word	0	// the CPSR the image was entered with
shim_real_midr:		.word	0	// MIDR and MPIDR before any VPIDR is set
shim_real_mpidr:	.word	0
shim_monitor_calls:	.word	0	// debug-monitor requests seen
shim_monitor_request:	.word	0	// r0 of the last one

start:
	ldr	r0, shim_action
	cmp	r0, #shim_action_boot_loader
	bne	1f
	// ARMv4 instructions only up to the jump: the boards of this action run
	// every processor that the image serves.
	ldr	r1, shim_r1
	ldr	r2, shim_r2
	ldr	pc, shim_image
1:	cmp	r0, #shim_action_enter_svc_unmasked
	bhs	entry_modes

// ---- the EFI stub's hand-off -----------------------------------------------
	cpsie	if
	cmp	r0, #shim_action_efi_svc_mmu_on
	bleq	pl1_mmu_on
	cmp	r0, #shim_action_efi_hyp_mmu_on
	bleq	hyp_mmu_on
	cmp	r0, #shim_action_efi_system_mmu_off
	bne	1f
	cps	#MODE_SYS
1:
	ldr	r3, shim_image
	ldr	r4, shim_entry_offset
	add	r4, r4, r3
	ldr	r0, shim_run_address
	ldr	r1, shim_r1
	ldr	r2, shim_r2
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
//   In:       the words shim_table, shim_ram_start and shim_ram_end;
//             lr = return.
//   Out:      the map at shim_table; MMU, data and instruction caches on.
//   Changes:  r1-r5, flags; 16 KiB at shim_table.
//   Keeps:    r0.
//   Mode:     SVC mode, MMU off.
//   Calls:    not a procedure-call-standard routine; no stack.
func pl1_mmu_on, .shim, awx
	ldr	r1, shim_table
	ldr	r4, shim_ram_start
	ldr	r5, shim_ram_end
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
//   In:       the words shim_table (32-byte aligned) and shim_ram_start;
//             lr = return.
//   Out:      the map at shim_table; the HYP MMU, data and instruction
//             caches on.
//   Changes:  r1-r5, flags; 32 bytes at shim_table.
//   Keeps:    r0.
//   Mode:     HYP mode, the HYP MMU off.
//   Calls:    not a procedure-call-standard routine; no stack.
func hyp_mmu_on, .shim, awx
	ldr	r1, shim_table
	ldr	r4, shim_ram_start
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

// ---- a boot loader in another mode -----------------------------------------
// entry_modes: enter the image in the mode that the action names, with the
// shim's vectors installed so that the stand-in debug monitor sees requests.
//   In:       r0 = the action (an entry mode); the parameter words.
//   Out:      never returns: jumps to the image's first word with r0 =
//             0x0badf00d, r1 and r2 from the words, in the action's mode; the
//             entry CPSR, MIDR and MPIDR recorded.
//   Changes:  every register; VBAR, the mode, the interrupt masks, and in HYP
//             mode the HYP configuration of the action.
//   Mode:     ARMv7 with the Security Extensions (VBAR), as QEMU resets it:
//             virt's cortex-a15, cortex-a7 and max; MMU and caches off.
//   Calls:    no routine; the stack it sets serves the monitor's handler.
func entry_modes, .shim, awx
	mrc	p15, 0, r1, c0, c0, 0		// MIDR, before any VPIDR is set
	str	r1, shim_real_midr
	mrc	p15, 0, r1, c0, c0, 5		// MPIDR
	str	r1, shim_real_mpidr
	// Every case gets the monitor's SVC handler, so that a request made
	// in any other mode than user is seen (and counted) too.
	adr	r1, shim_vectors
	mcr	p15, 0, r1, c12, c0, 0		// VBAR
	mrs	r1, cpsr
	and	r1, r1, #0x1f
	cmp	r1, #MODE_HYP
	adrl	r1, shim_stack_top
	msreq	sp_svc, r1			// the handler's stack
	movne	sp, r1
	sub	r0, r0, #shim_action_enter_svc_unmasked
	cmp	r0, #MODE_ENTRIES
	addlo	pc, pc, r0, lsl #2
	b	.				// unknown action
mode_entries:
	b	enter_svc_unmasked
	b	enter_system
	b	enter_irq
	b	enter_fiq
	b	enter_abort
	b	enter_undefined
	b	enter_user
	b	enter_hyp
	b	enter_monitor
	.if	. - mode_entries != 4 * MODE_ENTRIES
	.error	"one branch per entry mode"
	.endif

enter_svc_unmasked:
	msr	cpsr_c, #MODE_SVC
	b	enter_image
enter_system:
	cpsie	a				// A starts set; show it is kept clear
	msr	cpsr_c, #MODE_SYS
	b	enter_image
enter_irq:
	msr	cpsr_c, #(MODE_IRQ | 0xc0)
	b	enter_image
enter_fiq:
	msr	cpsr_c, #(MODE_FIQ | 0xc0)
	b	enter_image
enter_abort:
	msr	cpsr_c, #(MODE_ABT | 0xc0)
	b	enter_image
enter_undefined:
	msr	cpsr_c, #(MODE_UND | 0xc0)
	b	enter_image
enter_user:
	msr	cpsr_c, #MODE_USR
	b	enter_image
enter_monitor:					// needs the Security Extensions
	msr	cpsr_c, #(MODE_MON | 0xc0)
	b	enter_image

// Entered in HYP mode: leave every register the stub must neutralise in a
// state it has to undo, so that the test sees the stub's work.
enter_hyp:
	ldr	r0, =0x00082002			// HCR: TSC, TWI, SWIO
	mcr	p15, 4, r0, c1, c1, 0
	mrc	p15, 4, r0, c1, c1, 2		// HCPTR: trap VFP/NEON
	orr	r0, r0, #0xc00
	mcr	p15, 4, r0, c1, c1, 2
	ldr	r0, =0x8000			// HSTR: trap CP15 c15
	mcr	p15, 4, r0, c1, c1, 3
	mrc	p15, 4, r0, c1, c0, 0		// HSCTLR: instruction cache on
	orr	r0, r0, #0x1000
	mcr	p15, 4, r0, c1, c0, 0
	ldr	r0, =0xff3			// HDCR: HPMN 0x13 and traps
	mcr	p15, 4, r0, c1, c1, 1
	mrc	p15, 0, r0, c1, c0, 0		// SCTLR: CP15BEN off, WXN on
	bic	r0, r0, #(1 << 5)
	orr	r0, r0, #(1 << 19)
	mcr	p15, 0, r0, c1, c0, 0
	ldr	r0, =0x12345678			// VPIDR, VMPIDR: not the real ids
	mcr	p15, 4, r0, c0, c0, 0
	ldr	r0, =0x8000abcd
	mcr	p15, 4, r0, c0, c0, 5
	// With the interrupt controller's system registers: its HYP interface
	// enabled for ICH_HCR to be reachable, and the list registers switched on.
	mrc	p15, 0, r0, c0, c1, 1		// ID_PFR1
	tst	r0, #0xf0000000
	beq	1f
	mrc	p15, 4, r0, c12, c9, 5		// ICC_HSRE
	orr	r0, r0, #1
	mcr	p15, 4, r0, c12, c9, 5
	isb
	mov	r0, #1				// ICH_HCR.En
	mcr	p15, 4, r0, c12, c11, 0
1:	isb
	b	enter_image

enter_image:
	mrs	r3, cpsr
	str	r3, shim_entry_cpsr
	ldr	r0, =0x0badf00d			// r0 is not read by the image
	ldr	r1, shim_r1
	ldr	r2, shim_r2
	ldr	pc, shim_image

	.ltorg
endfunc entry_modes

	.balign	32
shim_vectors:
	b	.				// reset
	b	.				// undefined
	b	shim_monitor			// SVC
	b	.				// prefetch abort
	b	.				// data abort
	b	.
	b	.				// IRQ
	b	.				// FIQ

// shim_monitor: the debug monitor.  Records the request and returns to the
// next instruction in SVC mode (not to the caller's mode).
//   In:       r0 = the request; lr_svc = the return.
//   Out:      returns to lr in SVC mode; the request and the count recorded.
//   Changes:  the record words.
//   Keeps:    r0-r12, sp, lr.
//   Mode:     SVC mode, from the SVC exception.
//   Calls:    an exception handler, not a procedure; one word of the SVC
//             mode's stack.
func shim_monitor, .shim, awx
	push	{r1}
	str	r0, shim_monitor_request
	ldr	r1, shim_monitor_calls
	add	r1, r1, #1
	str	r1, shim_monitor_calls
	pop	{r1}
	mov	pc, lr
endfunc shim_monitor

	.balign	8
	.space	1024
shim_stack_top:
