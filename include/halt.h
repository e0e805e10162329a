// The image's one fatal-error exit, the report routines that lead to it, and
// the character output that it and the decompression driver write through.
// They live in lib/, below every part that may fail: the decompressor, the
// division helper, libfdt's checks (through the stack guard and the bounded
// string routines) and the EFI stub's arithmetic.
//
// None of the halt and report routines returns.  halt_with_message needs
// neither a stack nor globals, so it may be called before the address table
// is fixed; the report routines keep a small frame and need a usable stack
// pointer.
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

// The character output writes nothing on either road (there is no console
// the image may touch at this point): it walks the text to its NUL and
// returns.  The texts are still produced and passed to it in order, and they
// are part of the contract, so the tests link their own definition that
// records them.  Uses no stack and no globals, and changes only r0 and r1
// (halt_with_message relies on that: it calls this with no stack of its own).
void char_output_write(const char *text);

#ifdef __cplusplus
}
#endif
#endif
