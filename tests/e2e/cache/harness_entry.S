// Start-up and call glue of the bare-metal cache harness.  The harness runs
// at the address it was linked for (one link per board RAM base), so plain
// absolute references are fine here, unlike in the routines under test.

#include "asm_routine.h"

  .syntax unified

// _start: set the harness stack and run harness_main.  An exception taken
// without a handler can slide through memory back to here: a second start is
// reported as such instead of running the steps again.
//   In:       nothing: QEMU's loader enters at the ELF entry.
//   Out:      never returns (the harness ends QEMU through semihosting).
//   Changes:  every register; harness_started.
//   Mode:     the privileged mode QEMU resets in; MMU and caches off.
//   Calls:    harness_main, a procedure-call-standard routine, on the harness
//             stack.
func _start, .text.start
  ldr sp, =harness_stack_top
  ldr r0, =harness_started
  ldr r1, [r0]
  str r0, [r0]
  mov r0, r1
  bl harness_main
1:
  b 1b
endfunc _start

  .section .data.harness_started, "aw", %progbits
  .balign 4
harness_started:
  .word 0

// semihost_call: one semihosting request.
//   In:       r0 = operation, r1 = its argument; lr = return.
//   Out:      r0 = the result.
//   Changes:  r0.
//   Mode:     any privileged mode.
//   Calls:    follows the procedure-call standard; no stack of its own.
func semihost_call, .text.semihost
  svc 0x123456
  mov pc, lr
endfunc semihost_call

// call_with_seeds: call a cache entry point with every register seeded, and
// record every register it hands back.
//   In:       r0 = entry address; r1 = 15 seed words: r0-r12, sp, SPSR; r2 =
//             17 result words: r0-r12, sp, lr, CPSR, SPSR; lr = return.
//   Out:      the results filled in.
//   Changes:  r0-r3, r12, flags, the SPSR; its own saved words.
//   Keeps:    r4-r11, sp.
//   Mode:     any privileged mode, the entry point's.
//   Calls:    follows the procedure-call standard towards its caller, on its
//             stack; the entry point itself runs with the seeded registers
//             only, and its sp points into a guard area that the caller checks
//             afterwards.
func call_with_seeds, .text.glue
  stmfd sp!, {r4-r11, lr}
  str sp, saved_sp
  str r2, saved_results
  str r0, saved_entry
  ldr r0, [r1, #56]
  msr spsr_fsxc, r0
  ldr sp, [r1, #52]
  ldmia r1, {r0-r12}
  adr lr, 1f
  ldr pc, saved_entry
1:
  str r12, saved_r12
  ldr r12, saved_results
  stmia r12, {r0-r11}
  ldr r0, saved_r12
  str r0, [r12, #48]
  str sp, [r12, #52]
  str lr, [r12, #56]
  mrs r0, cpsr
  str r0, [r12, #60]
  mrs r0, spsr
  str r0, [r12, #64]
  ldr sp, saved_sp
  ldmfd sp!, {r4-r11, pc}
endfunc call_with_seeds

  .balign 4
saved_sp:      .word 0
saved_results: .word 0
saved_entry:   .word 0
saved_r12:     .word 0

  .section .bss.harness_stack, "aw", %nobits
  .balign 8
  .space 8192
  .global harness_stack_top
harness_stack_top:
