// The image's one fatal-error exit and the report routines that lead to it.
// None of them returns.  halt_with_message needs neither a stack nor globals,
// so it may be called before the address table is fixed; the report routines
// keep a small frame and need a usable stack pointer.
#pragma once

#ifndef __ASSEMBLER__
#ifdef __cplusplus
extern "C" {
#endif

[[noreturn]] void halt_with_message(const char *message);

// The zero-divisor path of the unsigned 32-bit division.
[[noreturn]] void report_division_by_zero(void);

// libfdt's bounded string checks; the routine name is ignored.
[[noreturn]] void report_buffer_overflow(const char *routine);

[[noreturn]] void report_stack_smash(void);

#ifdef __cplusplus
}
#endif
#endif
