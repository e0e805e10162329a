// The FA526-style core (implementer 0x66, part 0x526, odd revision): ARMv4
// MMU with a whole-data-cache clean.

#include "cp15.h"
#include "cache_macros.h"

  .syntax unified
  .arm

// mmu_fa_enable: flat map with the ARMv4 cached set; both caches invalidated,
// write buffer drained and TLBs invalidated before the MMU and caches go on.
//   In:       r4 = run address (pending bit clear); lr = return.
//   Out:      the flat map below r4 with the ARMv4 cached set; MMU, caches and
//             write buffer on.
//   Changes:  r0-r3, r6, r9, r11, r12, lr, flags; the table below r4.
//   Keeps:    r4, r5, r7, r8, r10, sp.
//   Mode:     a privileged mode; MMU and caches off.
//   Calls:    not a procedure-call-standard routine; no stack.
cache_func mmu_fa_enable, CACHE_ORDER_ENABLE
  map_keeping_return SECTION_CACHED_V4
  mov r0, #0
  cp15_write r0, CP15_INVALIDATE_CACHES
  cp15_write r0, CP15_DSB
  cp15_write r0, CP15_TLBIALL
  cp15_read r0, CP15_SCTLR
  orr r0, r0, #SCTLR_I
  switch_on_and_return
endfunc mmu_fa_enable

// fa_clean: clean and invalidate the whole data cache, invalidate the
// instruction cache, drain the write buffer.  Nothing while pending.
//   In:       r4 = run address with its pending bit; lr = return.
//   Out:      the data cache cleaned and invalidated, the instruction cache
//             invalidated, the write buffer drained; nothing while the caches
//             are pending.
//   Changes:  r0, flags.
//   Keeps:    every other register.
//   Mode:     a privileged mode; MMU on with the flat map, or off.
//   Calls:    not a procedure-call-standard routine; no stack.
cache_func fa_clean, CACHE_ORDER_CLEAN
  return_if_pending
  mov r0, #0
  cp15_write r0, CP15_CLEAN_INV_DCACHE
  cp15_write r0, CP15_ICIALLU
  cp15_write r0, CP15_DSB
  mov pc, lr
endfunc fa_clean
