// The boot-loader entry: the first code that runs after the header's branch.
//
// Nothing is set up yet: no stack until this code sets one, the address table
// still holds link addresses, the zero-initialised data is not cleared, and
// the processor may be in any mode with any interrupt state.  From here to
// the kernel's entry the state lives in the registers of startup_path.h.
#include "image_layout.h"
#include "psr.h"
#include "asm_routine.h"
#include "startup_path.h"
#include "supervisor_mode.h"

#define SEMIHOSTING_SVC 0x123456
#define SEMIHOSTING_ENTER_SVC 0x17
#define FIRST_GUESS_MASK 0xf8000000   // 128 MiB

// boot_entry: take the boot loader's registers, settle the mode, choose the
// kernel's run address.
//   In:       r1 = machine number, r2 = boot data (r0 is not read); any
//             interrupt state; no stack.
//   Out:      never returns: falls through into early_cache_decision in SVC
//             mode with I and F masked (A too after a HYP entry, the HYP stub
//             installed and the HYP configuration neutral), SPSR_svc = the
//             entry CPSR with all its fields, r4 = memory base + 0x8000 with
//             bit 0 clear, r7 = r1, r8 = r2, sp = the startup_stack top.
//   Changes:  every register but those it sets; the stack guard's GOT word.
//   Mode:     any mode, A32 state; MMU and caches off, as the boot protocol
//             asks.
//   Calls:    not a procedure-call-standard routine. hyp_stub_setup and
//             stack_guard_point_into_image take no stack; the lookup is a
//             procedure-call-standard routine, called on the startup_stack.
func boot_entry, .text.startup.entry
	mrs	r6, cpsr			// the entry state
	bl	hyp_stub_setup			// changes only r4, r7 and the flags
	mov	r7, r1

	// User mode cannot change its own mode: ask the debug monitor.  It
	// returns in SVC mode with every register but r0 kept.
	mrs	r0, cpsr
	tst	r0, #3
	bne	1f
	mov	r0, #SEMIHOSTING_ENTER_SVC
	svc	#SEMIHOSTING_SVC
1:
	enter_supervisor_mode r0
	msr	spsr_cxsf, r6
	// Only now: r8-r12 are banked in FIQ mode, so a copy made before the
	// mode change would be left behind in r8_fiq.  r2 survives the stub, the
	// monitor and the mode sequence.
	mov	r8, r2
	// libfdt reads its stack guard through a GOT word that still holds a
	// link address: make it name the guard here, wherever that is.
	bl	stack_guard_point_into_image	// changes r0, r1

	// The first guess comes from where this code runs, not from the load
	// address: with the image across a 128 MiB boundary they differ.
	adr	r0, .
	and	r0, r0, #FIRST_GUESS_MASK
	load_stack_top r1
	mov	r1, r8
	bl	pick_memory_base_from_dtb	// keeps r4-r11
	add	r4, r0, #KERNEL_RUN_OFFSET

	// The run address is known.  The link script puts the early cache
	// decision (early_cache_decision.S) right here, and the path falls
	// through into it; the entry tests break on this label.
	.global	startup_run_address_known
startup_run_address_known:
endfunc boot_entry
