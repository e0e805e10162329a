// Fixed-text reports for the parts below the decompressor and beside it: the
// zero-divisor path of the unsigned division (reachable from the EFI stub
// too), libfdt's bounded string checks and its stack guard.  Each keeps a
// small frame and so needs a usable stack pointer, unlike halt_with_message
// itself.
#include "halt.h"

extern "C" void report_division_by_zero(void)
{
    halt_with_message("Attempting division by 0!");
}

extern "C" void report_buffer_overflow(const char *)
{
    halt_with_message("detected buffer overflow");
}

extern "C" void report_stack_smash(void)
{
    halt_with_message("stack-protector: Kernel stack is corrupted\n");
}
