// Protection-unit processors: the ARMv3-style part 0x74x with one unified
// cache, and the parts 0x94x with separate instruction and data sides.  One
// region, 7 (the highest priority), is opened over the whole 4 GiB with full
// access, cacheable and buffered; every other region is left without access.

#include "cp15.h"
#include "cache_macros.h"

  .syntax unified
  .arm

// Region 7: base 0, size field 0b11111 (4 GiB), enabled.
#define REGION7_WHOLE_SPACE 0x3f
// One bit per region in the cacheable and write-buffer registers.
#define REGION7_BIT         0x80
// Two access bits per region: region 7 full access, the others none.
#define REGION7_FULL_ACCESS 0xc000

// mpu_v3_enable: open region 7 on the unified side, invalidate the cache,
// turn the unit, the cache and the write buffer on.
//   In:       lr = return.
//   Out:      region 7 open on the unified side, the cache invalidated; unit,
//             cache and write buffer on.
//   Changes:  r0.
//   Keeps:    the flags and every other register.
//   Mode:     a privileged mode; the protection unit off.
//   Calls:    not a procedure-call-standard routine; no stack.
cache_func mpu_v3_enable, CACHE_ORDER_ENABLE
  mov r0, #REGION7_WHOLE_SPACE
  cp15_write r0, CP15_PU_DATA_REGION7
  mov r0, #REGION7_BIT
  cp15_write r0, CP15_PU_DATA_CACHEABLE
  cp15_write r0, CP15_PU_WRITE_BUFFER
  mov r0, #REGION7_FULL_ACCESS
  cp15_write r0, CP15_PU_DATA_ACCESS
  mov r0, #0
  cp15_write r0, CP15_V3_INVALIDATE_CACHE
  cp15_read r0, CP15_SCTLR
  orr r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
  cp15_write r0, CP15_SCTLR
  mov r0, #0
  cp15_write r0, CP15_V3_INVALIDATE_CACHE
  mov pc, lr
endfunc mpu_v3_enable

// mpu_v4_enable: open region 7 on both sides, drain and invalidate, turn the
// unit, both caches and the write buffer on, invalidate both caches again.
//   In:       lr = return.
//   Out:      region 7 open on both sides; unit, both caches and the write
//             buffer on; both caches invalidated again.
//   Changes:  r0.
//   Keeps:    the flags and every other register.
//   Mode:     a privileged mode; the protection unit off.
//   Calls:    not a procedure-call-standard routine; no stack.
cache_func mpu_v4_enable, CACHE_ORDER_ENABLE
  mov r0, #REGION7_WHOLE_SPACE
  cp15_write r0, CP15_PU_DATA_REGION7
  cp15_write r0, CP15_PU_INSN_REGION7
  mov r0, #REGION7_BIT
  cp15_write r0, CP15_PU_DATA_CACHEABLE
  cp15_write r0, CP15_PU_INSN_CACHEABLE
  cp15_write r0, CP15_PU_WRITE_BUFFER
  mov r0, #REGION7_FULL_ACCESS
  cp15_write r0, CP15_PU_INSN_ACCESS
  cp15_write r0, CP15_PU_DATA_ACCESS
  mov r0, #0
  cp15_write r0, CP15_DSB
  cp15_write r0, CP15_ICIALLU
  cp15_write r0, CP15_INVALIDATE_DCACHE
  cp15_read r0, CP15_SCTLR
  orr r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_D)
  orr r0, r0, #SCTLR_I
  cp15_write r0, CP15_SCTLR
  mov r0, #0
  cp15_write r0, CP15_ICIALLU
  cp15_write r0, CP15_INVALIDATE_DCACHE
  mov pc, lr
endfunc mpu_v4_enable

// mpu_v3_disable: unit, cache and write buffer off, then the cache
// invalidated.  The caller has cleaned (the cache is write-through).
//   In:       lr = return.
//   Out:      unit, cache and write buffer off; the cache invalidated.
//   Changes:  r0.
//   Keeps:    the flags and every other register.
//   Mode:     a privileged mode; the cache (write-through) cleaned first.
//   Calls:    not a procedure-call-standard routine; no stack.
cache_func mpu_v3_disable, CACHE_ORDER_DISABLE
  sctlr_clear (SCTLR_M | SCTLR_C | SCTLR_W)
  cp15_write r0, CP15_V3_INVALIDATE_CACHE
  mov pc, lr
endfunc mpu_v3_disable

// mpu_v4_disable: unit, data cache and write buffer off; drain, then
// invalidate the data and the instruction cache.  The instruction cache
// stays enabled.  The caller has cleaned the data cache.
//   In:       lr = return.
//   Out:      unit, data cache and write buffer off; the data and the
//             instruction cache invalidated; the instruction cache stays
//             enabled.
//   Changes:  r0.
//   Keeps:    the flags and every other register.
//   Mode:     a privileged mode; the data cache cleaned first.
//   Calls:    not a procedure-call-standard routine; no stack.
cache_func mpu_v4_disable, CACHE_ORDER_DISABLE
  sctlr_clear (SCTLR_M | SCTLR_C | SCTLR_W)
  cp15_write r0, CP15_DSB
  cp15_write r0, CP15_INVALIDATE_DCACHE
  cp15_write r0, CP15_ICIALLU
  mov pc, lr
endfunc mpu_v4_disable

// v3_clean: the unified cache is write-through, so invalidating it is all a
// clean needs.  Nothing while the caches are pending.
//   In:       r4 = run address with its pending bit; lr = return.
//   Out:      the unified cache invalidated; nothing while the caches are
//             pending.
//   Changes:  r0, flags.
//   Keeps:    every other register.
//   Mode:     a privileged mode; the protection unit on or off.
//   Calls:    not a procedure-call-standard routine; no stack.
cache_func v3_clean, CACHE_ORDER_CLEAN
  return_if_pending
  mov r0, #0
  cp15_write r0, CP15_V3_INVALIDATE_CACHE
  mov pc, lr
endfunc v3_clean

// mpu_v4_clean: clean and invalidate every data-cache entry by index, the
// index word being (entry << 26) | (segment << 5), segments 7 to 0 and in
// each entries 63 to 0 (512 operations); then invalidate the instruction
// cache and drain the write buffer.  Nothing while the caches are pending.
//   In:       r4 = run address with its pending bit; lr = return.
//   Out:      every data-cache entry cleaned and invalidated, the instruction
//             cache invalidated, the write buffer drained; nothing while the
//             caches are pending.
//   Changes:  r0-r2, flags.
//   Keeps:    every other register.
//   Mode:     a privileged mode; the protection unit on or off.
//   Calls:    not a procedure-call-standard routine; no stack.
cache_func mpu_v4_clean, CACHE_ORDER_CLEAN
  return_if_pending
  mov r1, #(7 << 5)
1:
  orr r2, r1, #(63 << 26)
2:
  cp15_write r2, CP15_CLEAN_INV_DINDEX
  subs r2, r2, #(1 << 26)
  bcs 2b                           // borrow once entry 0 is done
  subs r1, r1, #(1 << 5)
  bcs 1b
  mov r0, #0
  cp15_write r0, CP15_ICIALLU
  cp15_write r0, CP15_DSB
  mov pc, lr
endfunc mpu_v4_clean
