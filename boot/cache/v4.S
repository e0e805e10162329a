// ARMv4 and ARMv5 processors with an MMU and write-back caches (the rows of
// StrongARM-, XScale-, ARM9- and Marvell-style cores), whose ARMv4 control
// bits also serve the ARMv6 row.

#include "cp15.h"
#include "cache_macros.h"

  .syntax unified
  .arm

// mmu_v4_enable: flat map with the ARMv4 cached set, then MMU, caches, write
// buffer and round-robin replacement on.  Also the tail of mmu_v6_enable.
//   In:       r4 = run address (pending bit clear); lr = return.
//   Out:      the flat map below r4 with the ARMv4 cached set; MMU, caches,
//             write buffer and round-robin replacement on.
//   Changes:  r0-r3, r6, r9, r11, r12, lr, flags; the table below r4.
//   Keeps:    r4, r5, r7, r8, r10, sp.
//   Mode:     a privileged mode; MMU and caches off.
//   Calls:    not a procedure-call-standard routine; no stack.
cache_func mmu_v4_enable, CACHE_ORDER_ENABLE
  map_keeping_return SECTION_CACHED_V4
  mov r0, #0
  cp15_write r0, CP15_DSB
  cp15_write r0, CP15_TLBIALL
  cp15_read r0, CP15_SCTLR
  orr r0, r0, #(SCTLR_P | SCTLR_D)
  orr r0, r0, #(SCTLR_I | SCTLR_RR)
  switch_on_and_return
endfunc mmu_v4_enable

// mmu_v4_disable: MMU, data cache and write buffer off, then both caches and
// the TLBs invalidated.  The instruction cache stays enabled.  The caller has
// cleaned the data cache; the flat map keeps the next fetch in place.
//   In:       lr = return.
//   Out:      MMU, data cache and write buffer off; both caches and the TLBs
//             invalidated; the instruction cache stays enabled.
//   Changes:  r0.
//   Keeps:    the flags and every other register.
//   Mode:     any privileged mode; the PL1 registers in HYP mode too; MMU on
//             with the flat map, which keeps the next fetch in place, or off;
//             the data cache cleaned first.
//   Calls:    not a procedure-call-standard routine; no stack.
cache_func mmu_v4_disable, CACHE_ORDER_DISABLE
  sctlr_clear (SCTLR_M | SCTLR_C | SCTLR_W)
  cp15_write r0, CP15_INVALIDATE_CACHES
  cp15_write r0, CP15_TLBIALL
  mov pc, lr
endfunc mmu_v4_disable

// v4_clean: these caches have no whole-cache clean, so dirty lines are
// evicted by reading one word per line over a span of the image as large as
// the data cache: 64 KiB of 32-byte lines, or what the cache type register
// gives where there is one.  Then both caches are invalidated and the write
// buffer drained.  Does nothing while the caches are pending (they were
// never on).
//   In:       r4 = run address with its pending bit; r9 = MIDR (from the
//             dispatcher: a processor without a cache type register returns
//             MIDR for it); lr = return.
//   Out:      dirty lines evicted, both caches invalidated and the write
//             buffer drained; nothing while the caches are pending.
//   Changes:  r1-r3, r12, flags.
//   Keeps:    every other register.
//   Mode:     a privileged mode; MMU on with the flat map, or off.
//   Calls:    not a procedure-call-standard routine; no stack.
cache_func v4_clean, CACHE_ORDER_CLEAN
  return_if_pending
  mov r2, #0x10000                 // span
  mov r3, #32                      // line length
  cp15_read r1, CP15_CTR
  teq r1, r9
  beq 1f
  mov r2, r1, lsr #18              // D size field, bits 20-18
  and r2, r2, #7
  mov r12, #0x400
  mov r2, r12, lsl r2
  tst r1, #(1 << 14)               // M: three halves of the power of two
  addne r2, r2, r2, lsr #1
  mov r3, r1, lsr #12              // D line length field, bits 13-12
  and r3, r3, #3
  mov r12, #8
  mov r3, r12, lsl r3
1:
  adr r1, v4_clean
  bic r1, r1, #63
  add r2, r1, r2
2:
  ldr r12, [r1], r3
  teq r1, r2
  bne 2b
  mov r1, #0
  cp15_write r1, CP15_INVALIDATE_CACHES
  cp15_write r1, CP15_DSB
  mov pc, lr
endfunc v4_clean

// v5tej_clean: test, clean and invalidate until the processor reports no
// dirty line left (Z set), then invalidate the instruction cache and drain
// the write buffer.  Does nothing while the caches are pending.
//   In:       r4 = run address with its pending bit; lr = return.
//   Out:      the data cache clean, the instruction cache invalidated, the
//             write buffer drained; nothing while the caches are pending.
//   Changes:  r0, flags.
//   Keeps:    every other register.
//   Mode:     a privileged mode; MMU on with the flat map, or off.
//   Calls:    not a procedure-call-standard routine; no stack.
cache_func v5tej_clean, CACHE_ORDER_CLEAN
  return_if_pending
1:
  cp15_read APSR_nzcv, CP15_TEST_CLEAN_INV
  bne 1b
  mov r0, #0
  cp15_write r0, CP15_ICIALLU
  cp15_write r0, CP15_DSB
  mov pc, lr
endfunc v5tej_clean
