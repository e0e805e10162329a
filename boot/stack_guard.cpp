// The stack protector that Debian's libfdt was built with.
//
// libfdt checks a canary in most of its routines: the prologue loads
// __stack_chk_guard and keeps a copy in the frame, the epilogue loads it again
// and calls __stack_chk_fail when the two differ.  Its only GOT reference is
// that load: the GOT word is found relative to the pc, but the word itself
// holds the guard's link address until the start-up code adds the load offset
// to the GOT.  Every libfdt call of the image happens before that fix-up (the
// memory-base lookup on the boot-loader road, the EFI stub on the UEFI road),
// so the guard is always read at its link address, as an absolute address,
// wherever the image runs.
//
// So the guard is not a variable of its own: the link script makes it the
// first word of boot_entry, at link address 0x1000, a constant instruction.
// The read therefore lands at absolute 0x1000:
//   - boot-loader road: the MMU is off (the boot protocol requires it), so it
//     is physical 0x1000, in the low memory where ARM boards keep the ROM,
//     flash or RAM that holds the exception vectors, never a device register
//     whose read has side effects.  Nothing writes there during a libfdt
//     call: the lookup writes only its stack, at the image's stack top.
//   - UEFI road: under the firmware's map.  Page 0 is no good there: the
//     32-bit firmware for the virtual machine leaves it unmapped to catch null
//     pointers (a read at 0x24 takes a data abort), while its own flash from
//     0x1000 on is mapped, as everything is under the other firmware.
// Both loads of one call see the same word, so the check passes unless the
// frame's copy was overwritten, which is what it is there to catch.  After the
// fix-up the GOT word follows the image like the others, and nothing reads it.
#include "halt.h"

extern "C" [[noreturn]] void __stack_chk_fail(void)
{
    report_stack_smash();
}
