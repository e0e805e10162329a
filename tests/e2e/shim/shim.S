// A stand-in boot loader for the entry tests: it puts the processor in the
// mode a case asks for and jumps to the image's first word with known r0-r2.
// The driver sets the case words below through gdb before the shim runs and
// reads the record words when the image reaches its stop label.
//
// It also stands in for the debug monitor: its SVC handler counts the
// requests it sees and returns in SVC mode with every register but r0 kept,
// which is what an image entered in user mode relies on.
#include "asm_routine.h"

	.syntax	unified
	.arch	armv7-a
	.arch_extension virt
	.arch_extension sec

#define MODE_USR 0x10
#define MODE_FIQ 0x11
#define MODE_IRQ 0x12
#define MODE_SVC 0x13
#define MODE_MON 0x16
#define MODE_ABT 0x17
#define MODE_UND 0x1b
#define MODE_SYS 0x1f

// _start: put the processor in the case's mode and enter the image.
//   In:       the case words below, set by the driver; the processor as QEMU
//             resets it.
//   Out:      never returns: jumps to the image's first word with r0 =
//             0x0badf00d, r1 = the machine number and r2 = the boot data, in
//             the case's mode; the record words filled in.
//   Changes:  every register; VBAR, the mode, the interrupt masks, and in HYP
//             mode the HYP configuration of the case.
//   Mode:     the reset mode (SVC, HYP with the virtualization extensions,
//             monitor with the security extensions); MMU and caches off.
//   Calls:    no routine; the stack it sets serves the monitor's handler.
// One writable section: the shim runs from RAM and reaches its case and
// record words with pc-relative loads and stores.
func _start, .shim, awx
	ldr	sp, =shim_stack_top
	mrc	p15, 0, r0, c0, c0, 0		// MIDR, before any VPIDR is set
	str	r0, shim_real_midr
	mrc	p15, 0, r0, c0, c0, 5		// MPIDR
	str	r0, shim_real_mpidr
	// Every case gets the monitor's SVC handler, so that a request made
	// in any other mode than user is seen (and counted) too.
	ldr	r0, =shim_vectors
	mcr	p15, 0, r0, c12, c0, 0		// VBAR
	mrs	r0, cpsr
	and	r0, r0, #0x1f
	cmp	r0, #0x1a
	ldr	r0, =shim_stack_top
	msreq	sp_svc, r0			// the handler's stack
	movne	sp, r0
	ldr	r0, shim_case
	cmp	r0, #9
	ldrlo	pc, [pc, r0, lsl #2]
	b	.				// unknown case
	.word	case_svc_unmasked, case_system, case_irq, case_fiq
	.word	case_abort, case_undefined, case_user, case_hyp
	.word	case_monitor

case_svc_unmasked:
	msr	cpsr_c, #MODE_SVC
	b	enter_image
case_system:
	cpsie	a				// A starts set; show it is kept clear
	msr	cpsr_c, #MODE_SYS
	b	enter_image
case_irq:
	msr	cpsr_c, #(MODE_IRQ | 0xc0)
	b	enter_image
case_fiq:
	msr	cpsr_c, #(MODE_FIQ | 0xc0)
	b	enter_image
case_abort:
	msr	cpsr_c, #(MODE_ABT | 0xc0)
	b	enter_image
case_undefined:
	msr	cpsr_c, #(MODE_UND | 0xc0)
	b	enter_image
case_user:
	msr	cpsr_c, #MODE_USR
	b	enter_image
case_monitor:					// needs the Security Extensions
	msr	cpsr_c, #(MODE_MON | 0xc0)
	b	enter_image

// Entered in HYP mode: leave every register the stub must neutralise in a
// state it has to undo, so that the test sees the stub's work.
case_hyp:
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
	ldr	r1, shim_machine_number
	ldr	r2, shim_boot_data
	ldr	pc, shim_image
	.ltorg
endfunc _start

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
//             stack.
func shim_monitor, .shim, awx
	push	{r1}
	str	r0, shim_monitor_request
	ldr	r1, shim_monitor_calls
	add	r1, r1, #1
	str	r1, shim_monitor_calls
	pop	{r1}
	mov	pc, lr
endfunc shim_monitor

	.balign	4
	.global	shim_case, shim_image, shim_machine_number, shim_boot_data
	.global	shim_entry_cpsr, shim_real_midr, shim_real_mpidr
	.global	shim_monitor_calls, shim_monitor_request
shim_case:		.word	0
shim_image:		.word	0
shim_machine_number:	.word	0
shim_boot_data:		.word	0
shim_entry_cpsr:	.word	0
shim_real_midr:		.word	0
shim_real_mpidr:	.word	0
shim_monitor_calls:	.word	0
shim_monitor_request:	.word	0

	.section .bss.shim, "aw", %nobits
	.balign	8
	.space	1024
shim_stack_top:
