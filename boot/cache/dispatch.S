// The three cache entry points of the start-up code and the table that picks,
// by main ID, the routine each of them runs on this processor.
//
// Common to everything under boot/cache: A32 state, any privileged mode (the
// PL1 registers are used even in HYP, HSCTLR is left alone), MMU on with a
// flat map or off, IRQ and FIQ as the caller left them.  No routine touches
// the stack or any memory but the translation table, so they run before the
// zero-initialised data is cleared and from wherever the image lies: every
// reference is PC-relative.  None follows the procedure-call standard: the
// callers keep their state in r4-r8 and sp across the calls, and each entry
// point states which registers it may change.

#include "cp15.h"
#include "cache_macros.h"

  .syntax unified
  .arm

// Byte offsets of the three operation slots within a table row.
#define SLOT_ENABLE  8
#define SLOT_DISABLE 12
#define SLOT_CLEAN   16
#define ROW_BYTES    20

// caches_enable: switch the caches, and the MMU or protection unit, on.
//   In:       r4 = run address, caches-pending bit clear; lr = return.
//   Out:      MMU rows: identity section map in the 16 KiB below r4, MMU, data
//             cache, write buffer and instruction cache on; protection-unit
//             rows: region 7 over 4 GiB, unit and caches on.
//   Changes:  r0-r3, r6, r9-r12, lr, flags; the translation table.
//   Keeps:    r4, r5, r7, r8, sp, the SPSR.
//   Mode:     a privileged mode other than HYP (the start-up code switches the
//             caches on itself only in SVC or the firmware's mode); MMU and
//             caches off.
//   Calls:    not a procedure-call-standard routine; no stack.
cache_func caches_enable, CACHE_ORDER_ENABLE_ENTRY
  mov r3, #SLOT_ENABLE
  b cpu_cache_dispatch
endfunc caches_enable

// cpu_cache_dispatch: run the operation in slot r3 of the first table row
// whose (MIDR ^ id) & mask is zero; the last row matches every processor.
//   In:       r3 = slot offset; the caller's registers for the operation (r0,
//             r4, r11 for a clean); lr = return of the entry point.
//   Out:      the selected routine returns straight to lr, with r9 = MIDR
//             still set when it starts (v4_clean compares CTR with it).
//   Changes:  r1, r2, r9, r12, flags, then whatever the routine changes.
//   Mode:     that of the entry point that branched here.
//   Calls:    not a procedure-call-standard routine; no stack.
cache_func cpu_cache_dispatch, CACHE_ORDER_DISPATCH
  cp15_read r9, CP15_MIDR
  adr r12, cpu_cache_ops_table
1:
  ldmia r12, {r1, r2}
  eor r1, r1, r9
  tst r1, r2
  addne r12, r12, #ROW_BYTES
  bne 1b
  add pc, r12, r3
endfunc cpu_cache_dispatch

// A row: processor id, id mask, then one instruction per operation, in the
// order enable, disable, clean: a branch to the routine, or a return.
.macro ops_slot routine
  .ifc \routine, none
    mov pc, lr
  .else
    b \routine
  .endif
.endm

// Fails the assembly when a slot or the row's end is not where the
// dispatcher's offsets put it.
.macro ops_row_at row, offset
  .if (. - \row) != \offset
  .error "cpu_cache_ops_table row out of shape"
  .endif
.endm

.macro ops_row id, mask, enable, disable, clean
.Lops_row\@:
  .word \id, \mask
  ops_row_at .Lops_row\@, SLOT_ENABLE
  ops_slot \enable
  ops_row_at .Lops_row\@, SLOT_DISABLE
  ops_slot \disable
  ops_row_at .Lops_row\@, SLOT_CLEAN
  ops_slot \clean
  ops_row_at .Lops_row\@, ROW_BYTES
.endm

  .balign 4
  .global cpu_cache_ops_table
  .type cpu_cache_ops_table, %object
cpu_cache_ops_table:
  // Arm, pre-ARM7 format
  ops_row 0x41000000, 0xff00f000, none, none, none
  // Arm ARM7 format, ARMv3, parts 0x700-0x71f
  ops_row 0x41007000, 0xfff8fe00, none, none, none
  // Arm ARM7 format, ARMv4T, part 0x72x: write-through cache, nothing to clean
  ops_row 0x41807200, 0xffffff00, mmu_v4_enable, mmu_v4_disable, none
  // Arm part 0x74x: protection unit, one unified cache
  ops_row 0x41007400, 0xff00ff00, mpu_v3_enable, mpu_v3_disable, v3_clean
  // Arm part 0x94x: protection unit, separate instruction and data caches
  ops_row 0x41009400, 0xff00ff00, mpu_v4_enable, mpu_v4_disable, mpu_v4_clean
  // Arm ARMv5TEJ part 0x926
  ops_row 0x41069260, 0xff0ffff0, mmu_v4_enable, mmu_v4_disable, v5tej_clean
  // any other ARM7-format processor
  ops_row 0x00007000, 0x0000f000, none, none, none
  // Digital Equipment ARMv4 parts 0xa10/0xa11
  ops_row 0x4401a100, 0xffffffe0, mmu_v4_enable, mmu_v4_disable, v4_clean
  // Intel ARMv4 part 0xb11
  ops_row 0x6901b110, 0xfffffff0, mmu_v4_enable, mmu_v4_disable, v4_clean
  // Marvell ARMv5TE part 0x69x, variant 0
  ops_row 0x56056900, 0xffffff00, mmu_v4_enable, mmu_v4_disable, v4_clean
  // Marvell ARMv5TE part 0x8xx, variant 1
  ops_row 0x56158000, 0xfffff000, mmu_v4_enable, mmu_v4_disable, v5tej_clean
  // Marvell ARMv5TE, any other
  ops_row 0x56050000, 0xff0f0000, mmu_v4_enable, mmu_v4_disable, v5tej_clean
  // implementer 0x66, part 0x526, odd revision
  ops_row 0x66015261, 0xff01fff1, mmu_fa_enable, mmu_v4_disable, fa_clean
  // ARMv4T
  ops_row 0x00020000, 0x000f0000, mmu_v4_enable, mmu_v4_disable, v4_clean
  // ARMv5TE
  ops_row 0x00050000, 0x000f0000, mmu_v4_enable, mmu_v4_disable, v4_clean
  // ARMv5TEJ
  ops_row 0x00060000, 0x000f0000, mmu_v4_enable, mmu_v4_disable, v5tej_clean
  // ARMv6 with part-number bits 15-12 = 0xb
  ops_row 0x0007b000, 0x000ff000, mmu_v6_enable, mmu_v4_disable, v6_clean
  // identified through the CPUID registers
  ops_row 0x000f0000, 0x000f0000, mmu_v7_enable, mmu_v7_disable, v7_clean
  // every other processor is left as it was found
  ops_row 0x00000000, 0x00000000, none, none, none
  .size cpu_cache_ops_table, . - cpu_cache_ops_table

// caches_disable: switch the data cache and the MMU or protection unit off;
// the instruction cache stays as it is.  Nothing is written back: clean first.
//   In:       lr = return.
//   Out:      data cache and MMU or protection unit off, the instruction cache
//             as it was.  Nothing is written back: clean first.
//   Changes:  r0-r3, r9, r12, flags.
//   Keeps:    r4-r8, r10, r11, sp, the SPSR.
//   Mode:     any privileged mode; the PL1 registers in HYP mode too; MMU on
//             (a flat map or the firmware's) or off.
//   Calls:    not a procedure-call-standard routine; no stack.
cache_func caches_disable, CACHE_ORDER_DISABLE_ENTRY
  mov r3, #SLOT_DISABLE
  b cpu_cache_dispatch
endfunc caches_disable

// caches_clean_range: write dirty data back and invalidate the instruction
// cache, as far as the processor's row provides.  Only the CPUID-scheme row
// uses the range; the others work on the whole cache.
//   In:       r0 = start, r1 = end (exclusive; 0 stands for 4 GiB), r4 = run
//             address with its caches-pending bit; lr = return.
//   Out:      dirty data written back and the instruction cache invalidated,
//             as far as the processor's row provides; only the CPUID-scheme
//             row uses the range, the others work on the whole cache.
//   Changes:  r0-r3, r9-r12, flags (r11 = the end, moved aside for the walk).
//   Keeps:    r4-r8, sp, the SPSR.
//   Mode:     any privileged mode; the PL1 registers in HYP mode too; MMU on
//             (a flat map or the firmware's) or off.
//   Calls:    not a procedure-call-standard routine; no stack.
cache_func caches_clean_range, CACHE_ORDER_CLEAN_ENTRY
  mov r11, r1
  mov r3, #SLOT_CLEAN
  b cpu_cache_dispatch
endfunc caches_clean_range

