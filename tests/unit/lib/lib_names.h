// The freestanding routines as the test trees name them (see lib/CMakeLists.txt),
// so that a test can run them next to the C library's own.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
void *lib_memcpy(void *dst, const void *src, size_t n) noexcept;
void *lib_memmove(void *dst, const void *src, size_t n) noexcept;
void *lib_memset(void *dst, int c, size_t n) noexcept;
int lib_memcmp(const void *a, const void *b, size_t n) noexcept;
void *lib_memchr(const void *s, int c, size_t n) noexcept;
size_t lib_strlen(const char *s) noexcept;
size_t lib_strnlen(const char *s, size_t max) noexcept;
int lib_strcmp(const char *a, const char *b) noexcept;
char *lib_strrchr(const char *s, int c) noexcept;

// The division keeps its run-time ABI names: on ARM, `/` in the test code
// itself reaches it.
uint32_t __aeabi_uidiv(uint32_t numerator, uint32_t denominator);
uint64_t __aeabi_uidivmod(uint32_t numerator, uint32_t denominator);
}

// The test seam for report_division_by_zero: counts calls and jumps back to
// the test that armed it.
int division_by_zero_reports();
bool divide_reaches_zero_report(uint32_t (*divide)(uint32_t, uint32_t), uint32_t numerator);
