// ARMv6 processors identified by the old main-ID format (part 0xbxx): the
// ARMv4 enable with the ARMv6 unaligned-access model, and the ARMv6 whole-
// cache clean.

#include "cp15.h"
#include "cache_macros.h"

  .syntax unified
  .arm

// mmu_v6_enable: alignment faults off and the ARMv6 unaligned model on (the
// decompressor's byte and word accesses), then as mmu_v4_enable.
//   In:       r4 = run address (pending bit clear); lr = return.
//   Out:      as mmu_v4_enable, with alignment faults off and the ARMv6
//             unaligned model on.
//   Changes:  as mmu_v4_enable: r0-r3, r6, r9, r11, r12, lr, flags; the table
//             below r4.
//   Keeps:    r4, r5, r7, r8, r10, sp.
//   Mode:     a privileged mode; MMU and caches off.
//   Calls:    not a procedure-call-standard routine; it ends in mmu_v4_enable;
//             no stack.
cache_func mmu_v6_enable, CACHE_ORDER_ENABLE
  cp15_read r0, CP15_SCTLR
  bic r0, r0, #SCTLR_A
  orr r0, r0, #SCTLR_U
  cp15_write r0, CP15_SCTLR
  b mmu_v4_enable
endfunc mmu_v6_enable

// v6_clean: clean and invalidate the whole data cache, invalidate the
// instruction cache, clean and invalidate the whole unified cache, drain the
// write buffer.  While the caches are pending only the instruction-cache
// invalidate and the drain are made (the firmware may have left the
// instruction cache on).
//   In:       r4 = run address with its pending bit; lr = return.
//   Out:      the data and the unified cache cleaned and invalidated, the
//             instruction cache invalidated, the write buffer drained; while
//             the caches are pending only the invalidate and the drain.
//   Changes:  r0, flags.
//   Keeps:    every other register.
//   Mode:     a privileged mode; MMU on with the flat map, or off.
//   Calls:    not a procedure-call-standard routine; no stack.
cache_func v6_clean, CACHE_ORDER_CLEAN
  mov r0, #0
  tst r4, #STARTUP_CACHES_PENDING
  cp15_write r0, CP15_CLEAN_INV_DCACHE, eq
  cp15_write r0, CP15_ICIALLU
  cp15_write r0, CP15_CLEAN_INV_UCACHE, eq
  cp15_write r0, CP15_DSB
  mov pc, lr
endfunc v6_clean
