// Fixed-text reports for code outside the decompressor: the zero-divisor path
// of the unsigned division (reachable from the EFI stub too) and libfdt's
// bounded string checks.  Each keeps a small frame and so needs a usable
// stack pointer, unlike halt_with_message itself.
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
