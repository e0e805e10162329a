// Processors identified through the CPUID registers: ARMv7 with a VMSA or a
// PMSA, and the ARMv6 cores that use the same scheme.  The CP15 barrier
// operations serve both: ARMv6 has no barrier instructions, and ARMv7 allows
// the CP15 forms once SCTLR.CP15BEN is set, outside HYP mode.  The clean and
// the disable also run in HYP mode on the UEFI road, and use the barrier
// instructions there; the enable never does (the start-up code switches the
// caches on itself only in SVC mode or the firmware's non-HYP mode).

#include "cp15.h"
#include "psr.h"
#include "cache_macros.h"

  .syntax unified
  .arm

// Set SCTLR.CP15BEN when it reads clear, and make the change take effect
// before the first CP15 barrier operation.  Where the processor has the ISB
// instruction (every ARMv7, whose CP15 forms need the bit) that is the
// barrier; where it has none (ARMv6: bit 5 needs no setting there but may
// still read clear, and ISB is undefined) the CP15 form is.
.macro enable_cp15_barriers scratch, scratch2
  cp15_read \scratch, CP15_SCTLR
  tst \scratch, #SCTLR_CP15BEN
  bne 9f
  orr \scratch, \scratch, #SCTLR_CP15BEN
  cp15_write \scratch, CP15_SCTLR
  cp15_read \scratch2, CP15_ID_ISAR4
  ands \scratch2, \scratch2, #ID_ISAR4_BARRIER_INSNS
  cp15_write \scratch2, CP15_ISB, eq
  beq 9f
  .arch armv7-a
  isb
  .arch armv4
9:
.endm

// Z set in HYP mode.  There the CP15 barrier operations answer to
// HSCTLR.CP15BEN, which these routines leave alone and the firmware may leave
// clear; every processor with HYP mode has the barrier instructions, so HYP
// code uses those instead.
.macro test_hyp_mode scratch
  mrs \scratch, cpsr
  and \scratch, \scratch, #PSR_MODE_MASK
  teq \scratch, #PSR_MODE_HYP
.endm

// mmu_v7_enable: with a VMSA, a flat map with the ARMv7 cached set (the
// uncached sections stay XN: domain 0 is a client), short descriptors and
// TTBR0 for every address, then MMU and caches on.  Without one (a PMSA
// processor) no table is written and only the caches go on.
//   In:       r4 = run address (pending bit clear); lr = return.
//   Out:      with a VMSA, the flat map below r4, short descriptors, TTBR0 for
//             every address, MMU and caches on; without one, the caches on.
//   Changes:  r0-r3, r6, r9-r12, lr, flags; SCTLR.CP15BEN; the table below r4.
//   Keeps:    r4, r5, r7, r8, sp.
//   Mode:     a privileged mode other than HYP, where its CP15 barriers would
//             answer to HSCTLR.CP15BEN (caches_enable never runs there); MMU
//             and caches off.
//   Calls:    not a procedure-call-standard routine; no stack.
cache_func mmu_v7_enable, CACHE_ORDER_ENABLE
  mov r11, lr
  enable_cp15_barriers r0, r1
  cp15_read r10, CP15_ID_MMFR0
  ands r10, r10, #ID_MMFR0_VMSA_MASK
  movne r6, #SECTION_CACHED_V7
  blne build_identity_section_map
  mov r0, #0
  cp15_write r0, CP15_DSB
  teq r10, #0
  cp15_write r0, CP15_TLBIALL, ne
  cp15_read r0, CP15_SCTLR
  bic r0, r0, #SCTLR_TRE
  bic r0, r0, #SCTLR_A
  orr r0, r0, #(SCTLR_I | SCTLR_RR)
  orr r0, r0, #(SCTLR_C | SCTLR_W | SCTLR_P | SCTLR_CP15BEN)
  orr r0, r0, #SCTLR_U
  beq 1f
  orr r0, r0, #SCTLR_M
  cp15_read r1, CP15_TTBCR
  bic r1, r1, #TTBCR_EAE
  bic r1, r1, #(TTBCR_N_MASK | TTBCR_PD0)
  cp15_write r3, CP15_TTBR0         // attribute bits zero: walks uncached
  mvn r2, #2                        // domain 0 client, 1-15 manager
  cp15_write r2, CP15_DACR
  cp15_write r1, CP15_TTBCR
1:
  mov r1, #0
  cp15_write r1, CP15_ISB
  cp15_write r0, CP15_SCTLR
  cp15_read r0, CP15_SCTLR
  cp15_write r1, CP15_ISB
  mov pc, r11
endfunc mmu_v7_enable

// mmu_v7_disable: MMU and data cache off, the instruction cache left as it
// is; TLBs and branch predictors invalidated.  Without a VMSA (a PMSA
// processor) there are no TLBs and every CP15 c8 operation is undefined, so
// only the branch predictors are.  CP15BEN is already set: a clean always
// comes first.  In HYP mode (the UEFI road with the firmware's HYP MMU on)
// the barriers are the instructions.
//   In:       lr = return.
//   Out:      MMU and data cache off, the instruction cache as it was; the
//             TLBs (with a VMSA) and the branch predictors invalidated.
//   Changes:  r0, r1, flags.
//   Keeps:    every other register.
//   Mode:     any privileged mode; the PL1 registers in HYP mode too; MMU on
//             (a flat map or the firmware's) or off; a clean first, which
//             leaves CP15BEN set.
//   Calls:    not a procedure-call-standard routine; no stack.
cache_func mmu_v7_disable, CACHE_ORDER_DISABLE
  sctlr_clear (SCTLR_M | SCTLR_C)
  cp15_read r1, CP15_ID_MMFR0
  tst r1, #ID_MMFR0_VMSA_MASK
  cp15_write r0, CP15_TLBIALL, ne
  cp15_write r0, CP15_BPIALL
  test_hyp_mode r1
  cp15_write r0, CP15_DSB, ne
  cp15_write r0, CP15_ISB, ne
  movne pc, lr
  .arch armv7-a
  dsb
  isb
  .arch armv4
  mov pc, lr
endfunc mmu_v7_disable

// v7_clean: clean and invalidate [r0, r11) to the point of coherency line by
// line (or the whole data cache where the processor offers that), then
// invalidate the instruction cache with barriers around it.  While the caches
// are pending only CP15BEN and the closing barriers and invalidate are done.
// In HYP mode (the UEFI road's first clean, and all of them while the
// firmware's HYP MMU stays on) the closing barriers are the instructions.
//   In:       r0 = start, r11 = end (exclusive; 0 stands for 4 GiB), r4 = run
//             address with its pending bit; lr = return.
//   Out:      [r0, r11) cleaned and invalidated to the point of coherency (or
//             the whole data cache), the instruction cache invalidated, the
//             barriers done; while the caches are pending only CP15BEN, the
//             invalidate and the barriers.
//   Changes:  r0, r2, r3, r11, flags; SCTLR.CP15BEN.
//   Keeps:    every other register.
//   Mode:     any privileged mode; the PL1 registers in HYP mode too, with the
//             barrier instructions there; MMU on (a flat map or the
//             firmware's) or off.
//   Calls:    not a procedure-call-standard routine; no stack.
cache_func v7_clean, CACHE_ORDER_CLEAN
  enable_cp15_barriers r2, r3
  tst r4, #STARTUP_CACHES_PENDING
  bne 3f
  cp15_read r2, CP15_ID_MMFR1
  tst r2, #ID_MMFR1_L1_WHOLE_MAINT
  beq 1f
  mov r2, #0
  cp15_write r2, CP15_CLEAN_INV_DCACHE
  b 3f
1:
  cp15_read r2, CP15_CTR
  mov r2, r2, lsr #CTR_V7_DMINLINE_SHIFT
  and r2, r2, #0xf
  mov r3, #4
  mov r3, r3, lsl r2                // smallest data line, in bytes
  sub r2, r3, #1
  bic r0, r0, r2                    // first line
  sub r11, r11, #1
  bic r11, r11, r2                  // last line
  cmp r0, r11
  bhi 3f
2:
  cp15_write r0, CP15_DCCIMVAC
  cmp r0, r11
  add r0, r0, r3
  blo 2b                            // tested before the step: the last line
                                    // below 4 GiB would wrap round to 0
3:
  mov r2, #0
  test_hyp_mode r3
  .arch armv7-a
  cp15_write r2, CP15_DSB, ne
  bne 4f
  dsb
4:
  cp15_write r2, CP15_ICIALLU
  cp15_write r2, CP15_DSB, ne
  cp15_write r2, CP15_ISB, ne
  movne pc, lr
  dsb
  isb
  .arch armv4
  mov pc, lr
endfunc v7_clean
