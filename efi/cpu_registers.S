// The stub's reads of the processor state, one routine each, so that the
// unit tests can replace them (efi/cpu_registers.h).
#include "asm_routine.h"
#include "cp15.h"

	.syntax	unified

// Each read below:
//   In:       nothing; lr = the return address (the stub is A32 code).
//   Out:      r0 = the register's value.
//   Changes:  r0 only.
//   Mode and MMU: any privileged mode (read_hsctlr: HYP only), MMU on or
//             off.
//   Follows the procedure-call standard.

func read_cpsr, .text.read_cpsr
	mrs	r0, cpsr
	mov	pc, lr
endfunc read_cpsr

func read_sctlr, .text.read_sctlr
	cp15_read r0, CP15_SCTLR
	mov	pc, lr
endfunc read_sctlr

func read_hsctlr, .text.read_hsctlr
	cp15_read r0, CP15_HSCTLR
	mov	pc, lr
endfunc read_hsctlr

func read_id_mmfr0, .text.read_id_mmfr0
	cp15_read r0, CP15_ID_MMFR0
	mov	pc, lr
endfunc read_id_mmfr0
