// The flat first-level map that the MMU rows switch on, and the common step
// that loads it and turns the MMU on.

#include "cp15.h"
#include "cache_macros.h"

  .syntax unified
  .arm

// build_identity_section_map: write 4096 section entries, each mapping its
// MiB onto itself, at T = (r4 - 16 KiB) rounded down to 16 KiB.  The 256
// sections from the first MiB boundary at or above T rounded down to 256 KiB
// get the cached set, all others the uncached one; a window that would pass
// 4 GiB is left out.  Then the MiB this code runs in and the next one, and
// every MiB from mmu_on_code_start to mmu_on_code_end, are made cached, so
// that execution goes on once the MMU is on: uncached sections are also
// execute-never, and the code that returns from here (the rest of the enable
// routine, the start-up path) may lie in the MiB below this routine.
//   In:       r4 = run address (pending bit clear); r6 = cached set (bits
//             4-0); lr = return.
//   Out:      r3 = T, for the translation table base.
//   Changes:  r0-r2, r6 (AP bits added), r9, r12, flags; only [T, T + 16 KiB).
//   Keeps:    r4, r5, r7, r8, r10, r11, sp.
//   Mode:     a privileged mode; MMU off, or on with a flat map.
//   Calls:    not a procedure-call-standard routine; no stack.
cache_func build_identity_section_map, CACHE_ORDER_SECTION_MAP
  sub r3, r4, #0x4000
  mov r3, r3, lsr #14
  mov r3, r3, lsl #14
  mov r2, r3, lsr #18
  add r2, r2, #3
  mov r2, r2, lsr #2
  mov r2, r2, lsl #20              // first section of the window, as an address
  mov r1, #0x10000000              // the window's length: 256 MiB
  cmp r3, #0xf0000000
  movhs r1, #0
  orr r6, r6, #SECTION_AP_FULL
  mov r9, #SECTION_AP_FULL
  orr r9, r9, #SECTION_UNCACHED
  mov r0, #0                       // section address, one MiB per entry
1:
  sub r12, r0, r2                  // distance into the window, modulo 4 GiB
  cmp r12, r1
  orrlo r12, r0, r6
  orrhs r12, r0, r9
  str r12, [r3, r0, lsr #18]
  adds r0, r0, #0x100000
  bcc 1b                           // the address wraps after the last entry

  adr r0, build_identity_section_map
  mov r0, r0, lsr #20
  orr r12, r6, r0, lsl #20
  str r12, [r3, r0, lsl #2]
  add r0, r0, #1
  cmp r0, #0x1000                  // code in the last MiB has no next entry:
  addlo r12, r12, #0x100000        // that word would lie past the table
  strlo r12, [r3, r0, lsl #2]

  adr r0, 3f
  ldmia r0, {r1, r2}
  add r1, r1, r0
  add r2, r2, r0
  sub r2, r2, #1
  mov r1, r1, lsr #20              // the first MiB of the code
  mov r2, r2, lsr #20              // and its last
2:
  orr r12, r6, r1, lsl #20
  str r12, [r3, r1, lsl #2]
  add r1, r1, #1
  cmp r1, r2
  bls 2b
  mov pc, lr
3:
  .word mmu_on_code_start - 3b
  .word mmu_on_code_end - 3b
endfunc build_identity_section_map

// mmu_switch_on: complete and write the control value, after the table base
// and all-manager domains.  The write, the read-back and the return lie in one
// aligned 32-byte group, and the return depends on the value read back, so
// nothing after it runs before the new control value has taken effect.
//   In:       r0 = control value (M, C, W are added); r3 = table base T; lr =
//             return.
//   Out:      r0 = the control register as read back; MMU and caches on.
//   Changes:  r0, r1; TTBR0, DACR, SCTLR.
//   Keeps:    the flags and every other register.
//   Mode:     a privileged mode; MMU off, the flat map at T covering this
//             code.
//   Calls:    not a procedure-call-standard routine; no stack.
cache_func mmu_switch_on, CACHE_ORDER_MMU_SWITCH
  orr r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
  cp15_write r3, CP15_TTBR0
  mvn r1, #0
  cp15_write r1, CP15_DACR
  .balignl 32, 0xe1a00000          // mov r0, r0
  cp15_write r0, CP15_SCTLR
  cp15_read r0, CP15_SCTLR
  sub pc, lr, r0, lsr #32
endfunc mmu_switch_on
