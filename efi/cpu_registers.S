// The stub's reads of the processor state, one routine each, so that the
// unit tests can replace them (efi/cpu_registers.h).
#include "asm_routine.h"
#include "cp15.h"

	.syntax	unified

// read_cpsr: the current program status register.
//   In:       lr = the return address.
//   Out:      r0 = the register's value.
//   Changes:  r0.
//   Mode:     any mode; MMU on or off.
//   Calls:    the procedure-call standard; no stack.
func read_cpsr, .text.read_cpsr
	mrs	r0, cpsr
	mov	pc, lr
endfunc read_cpsr

// read_sctlr: the system control register.
//   In:       lr = the return address.
//   Out:      r0 = the register's value.
//   Changes:  r0.
//   Mode:     any privileged mode; MMU on or off.
//   Calls:    the procedure-call standard; no stack.
func read_sctlr, .text.read_sctlr
	cp15_read r0, CP15_SCTLR
	mov	pc, lr
endfunc read_sctlr

// read_hsctlr: the HYP system control register.
//   In:       lr = the return address.
//   Out:      r0 = the register's value.
//   Changes:  r0.
//   Mode:     HYP mode only (undefined elsewhere); MMU on or off.
//   Calls:    the procedure-call standard; no stack.
func read_hsctlr, .text.read_hsctlr
	cp15_read r0, CP15_HSCTLR
	mov	pc, lr
endfunc read_hsctlr

// read_id_mmfr0: memory-model feature register 0.
//   In:       lr = the return address.
//   Out:      r0 = the register's value.
//   Changes:  r0.
//   Mode:     any privileged mode; MMU on or off.
//   Calls:    the procedure-call standard; no stack.
func read_id_mmfr0, .text.read_id_mmfr0
	cp15_read r0, CP15_ID_MMFR0
	mov	pc, lr
endfunc read_id_mmfr0
