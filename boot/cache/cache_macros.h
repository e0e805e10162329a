// Assembly helpers shared by the cache and MMU routines.
#pragma once

#include "cp15.h"
#include "asm_routine.h"
#include "startup_path.h"

#ifdef __ASSEMBLER__

// The layout of the cache code.  Every routine lives in its own section,
// .text.cache.<order>.<name>, and the image's link script sorts these by name
// (so do the cache harness's), which puts them in the order the start-up
// code relies on: the entry points and enable routines first, then the
// dispatcher with its table, the disable and the clean routines, so that the
// stretch from the dispatcher onwards can be cleaned as one range and the
// code that a move still runs from the old copy ends with the clean routines.
#define CACHE_ORDER_ENABLE_ENTRY   01   // caches_enable
#define CACHE_ORDER_ENABLE         02   // the enable routines
#define CACHE_ORDER_SECTION_MAP    03   // build_identity_section_map
#define CACHE_ORDER_MMU_SWITCH     04   // mmu_switch_on
#define CACHE_ORDER_DISPATCH       05   // cpu_cache_dispatch, cpu_cache_ops_table
#define CACHE_ORDER_DISABLE_ENTRY  06   // caches_disable
#define CACHE_ORDER_DISABLE        07   // the disable routines
#define CACHE_ORDER_CLEAN_ENTRY    08   // caches_clean_range
#define CACHE_ORDER_CLEAN          09   // the clean routines

// `func` for a cache routine: its section by its place in that order.
.macro cache_func name, order
  func \name, .text.cache.\order\().\name
.endm

// First-level section descriptors of the identity map: AP = 0b11 and domain
// 0 always; bits 4-0 are one of the attribute sets.  Bit 4 is XN where the
// processor has it, so the uncached set is also never executed from.
#define SECTION_AP_FULL    0xc00
#define SECTION_UNCACHED   0x12   // section, XN; C and B clear
#define SECTION_CACHED_V4  0x1e   // section, C, B, bit 4 (should-be-one on ARMv4/v5)
#define SECTION_CACHED_V7  0x0e   // section, C, B, executable

// Read the control register, clear the given bits and write it back; r0 is
// left 0, the value the maintenance operations that follow ignore.
.macro sctlr_clear bits
  cp15_read r0, CP15_SCTLR
  bic r0, r0, #(\bits)
  cp15_write r0, CP15_SCTLR
  mov r0, #0
.endm

// The caches were never switched on by the start-up code: nothing to clean.
.macro return_if_pending
  tst r4, #STARTUP_CACHES_PENDING
  movne pc, lr
.endm

// The frame of the ARMv4-style MMU enables: the map is built with the given
// cached set while the return waits in r11; after the routine's own steps
// the MMU goes on with the control value in r0, and the TLBs are invalidated
// once more, so that no entry loaded around the control write outlives it.
.macro map_keeping_return cached_set
  mov r11, lr
  mov r6, #\cached_set
  bl build_identity_section_map
.endm

.macro switch_on_and_return
  bl mmu_switch_on
  mov r0, #0
  cp15_write r0, CP15_TLBIALL
  mov pc, r11
.endm

#endif
