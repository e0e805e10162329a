// The stack protector that Debian's libfdt was built with, and where its reads
// of the guard land.
//
// libfdt checks a canary in most of its routines: the prologue loads
// __stack_chk_guard and keeps a copy in the frame, the epilogue loads it again
// and calls __stack_chk_fail when the two differ.  Its only GOT reference is
// that load: the GOT word is found relative to the pc, but the word itself is
// an address.  Every libfdt call of the image happens before the fix-up (the
// memory-base lookup on the boot-loader road, the EFI stub under the firmware),
// while the GOT still holds link addresses: left alone, the guard would be
// read at its link address as an absolute address, low memory that a board
// need not decode with the MMU off and that a firmware's map may leave out.
//
// So the start-up code points the guard's GOT word at the guard in the running
// image before the first libfdt call: boot_entry before the lookup, the EFI
// stub before its first libfdt call.  The fix-up sets that word again instead
// of adding the load offset to it: by then it may name the running guard
// already, or the guard of the copy that a move left behind.
#include "asm_routine.h"

	.syntax	unified

// Its value only has to be the same for both loads of one call; a zero byte,
// a newline and 0xff end most string copies that run over a frame.
	.section .rodata.__stack_chk_guard, "a", %progbits
	.balign	4
	.global	__stack_chk_guard
	.type	__stack_chk_guard, %object
__stack_chk_guard:
	.word	0x000aff0d
	.size	__stack_chk_guard, 4

// stack_guard_point_into_image: make libfdt's guard reads land on the guard
// of the copy of the image that runs.
//   In:       lr = return.
//   Out:      the guard's GOT word holds the running address of
//             __stack_chk_guard; r0 = the running address of that GOT word.
//   Changes:  r0, r1; the guard's GOT word.
//   Keeps:    the flags and every other register.
//   Mode:     any privileged mode, MMU off or on with a flat map (or the
//             firmware's); the image's .data writable.  Before or after the
//             fix-up, in the loaded image or in a moved copy.
//   Calls:    nothing; no stack.  Callable from C as void
//             stack_guard_point_into_image(void).
func stack_guard_point_into_image
	ldr	r1, 2f
1:	add	r1, pc, r1			// the running guard
	ldr	r0, 4f
3:	add	r0, pc, r0			// its GOT word
	str	r1, [r0]
	mov	pc, lr
2:	.word	__stack_chk_guard - (1b + 8)
4:	.word	__stack_chk_guard(GOT_PREL) + (4b - (3b + 8))
endfunc stack_guard_point_into_image

// __stack_chk_fail: libfdt found its frame's copy of the guard overwritten.
//   In:       lr = the libfdt routine's return (ignored).
//   Out:      never returns: halt_with_message with the stack-smash report.
//   Changes:  what the report and the halt change.
//   Mode:     as libfdt's caller.
//   Calls:    report_stack_smash, a procedure-call-standard routine, on the
//             caller's stack.
func __stack_chk_fail
	b	report_stack_smash
endfunc __stack_chk_fail
