// The stack protector that Debian's libfdt was built with.
//
// libfdt checks a canary in most of its routines: the prologue loads
// __stack_chk_guard and keeps a copy in the frame, the epilogue loads it again
// and calls __stack_chk_fail when the two differ.  Its only GOT reference is
// that load: the GOT word is found relative to the pc, but the word itself
// holds the guard's link address until the start-up code adds the load offset
// to the address table.  Every libfdt call of the image happens before that
// fix-up (the memory-base lookup on the boot-loader road, the EFI stub on the
// UEFI road), so the guard is always read at its link address, as an absolute
// address, wherever the image runs.
//
// So the guard is not a variable of its own.  The link script defines
// __stack_chk_guard as a word of the boot image header (the magic at 0x24),
// which puts its link address in the first 4 KiB of the address space:
//   - boot-loader road: the MMU is off (the boot protocol requires it), so the
//     read goes to physical 0x24.  Classic ARM processors start from the
//     exception vectors at 0, so boards put ROM, flash or RAM there, never a
//     device register whose read has side effects; reading it cannot fault
//     or change anything, and nothing writes it during a libfdt call (the
//     lookup writes only its stack at the image's stack top).  An image loaded
//     at 0 reads its own magic.
//   - UEFI road: the firmware's identity map covers low memory (flash on the
//     virtual machines), and nothing the stub writes lies at 0x24.
// Either way both loads of one call see the same word, so the check passes
// unless the frame's copy was overwritten, which is what it is there to catch.
// After the fix-up the GOT word points at the running image's header word,
// which nothing reads.
#include "halt.h"

extern "C" [[noreturn]] void __stack_chk_fail(void)
{
    report_stack_smash();
}
