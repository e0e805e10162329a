// The freestanding support routines: the standard memory and string functions
// and the compiler's unsigned 32-bit division.  The image links no C library,
// so these are the only definitions of them; libfdt and compiler-generated
// copies (structure assignment, large initialisers) call them too.
//
// Include this only from production .cpp files.  Headers shared with the tests
// must not include it: in the test trees the routines are compiled under other
// names so that they never replace the C library's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KOVRA_NOEXCEPT noexcept
extern "C" {
#else
#define KOVRA_NOEXCEPT
#endif

void *memcpy(void *dst, const void *src, size_t n) KOVRA_NOEXCEPT;
void *memmove(void *dst, const void *src, size_t n) KOVRA_NOEXCEPT;
void *memset(void *dst, int c, size_t n) KOVRA_NOEXCEPT;
int memcmp(const void *a, const void *b, size_t n) KOVRA_NOEXCEPT;
void *memchr(const void *s, int c, size_t n) KOVRA_NOEXCEPT;
size_t strlen(const char *s) KOVRA_NOEXCEPT;
size_t strnlen(const char *s, size_t max) KOVRA_NOEXCEPT;
int strcmp(const char *a, const char *b) KOVRA_NOEXCEPT;
char *strrchr(const char *s, int c) KOVRA_NOEXCEPT;

// Run-time ABI division: `/` and `%` on unsigned 32-bit values compile to
// calls of these.  __aeabi_uidivmod returns the quotient in r0 and the
// remainder in r1, which is how a 64-bit result is returned.  A zero divisor
// ends in report_division_by_zero().
uint32_t __aeabi_uidiv(uint32_t numerator, uint32_t denominator);
uint64_t __aeabi_uidivmod(uint32_t numerator, uint32_t denominator);

#ifdef __cplusplus
}
#endif
