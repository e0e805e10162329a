// Assembly helpers shared by the cache and MMU routines.
#pragma once

#include "cp15.h"
#include "handoff.h"
#include "asm_routine.h"

#ifdef __ASSEMBLER__

// Every routine lives in its own section, .text.cache.<order>.<name>, given
// to `func`.  The image's link script sorts these by name, which puts them in
// the order the start-up code relies on: the entry points and enable routines
// first, then the dispatcher with its table, the disable and the clean
// routines, so that the stretch from the dispatcher onwards can be cleaned as
// one range.  Orders: 01 caches_enable, 02 enable routines, 03 section-map
// builder, 04 mmu_switch_on, 05 dispatcher and table, 06 caches_disable,
// 07 disable routines, 08 caches_clean_range, 09 clean routines.

// The caches-pending bit of the run address in r4: set while the start-up
// code has still to switch the caches on itself.
#define CACHES_PENDING STARTUP_CACHES_PENDING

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
  tst r4, #CACHES_PENDING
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
