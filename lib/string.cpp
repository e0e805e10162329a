// strlen, strnlen, strcmp, strrchr for the freestanding image.  Comparisons
// treat characters as unsigned, as the C library does.
#include "freestanding.h"

extern "C" size_t strlen(const char *s) noexcept
{
    const char *p = s;
    while (*p)
        ++p;
    return static_cast<size_t>(p - s);
}

extern "C" size_t strnlen(const char *s, size_t max) noexcept
{
    size_t n = 0;
    while (n < max && s[n])
        ++n;
    return n;
}

extern "C" int strcmp(const char *a, const char *b) noexcept
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
    while (*p && *p == *q) {
        ++p;
        ++q;
    }
    return (*p > *q) - (*p < *q);
}

extern "C" char *strrchr(const char *s, int c) noexcept
{
    const char wanted = static_cast<char>(c);
    const char *last = nullptr;
    for (;; ++s) {
        if (*s == wanted)
            last = s;
        if (!*s)
            return const_cast<char *>(last);
    }
}
