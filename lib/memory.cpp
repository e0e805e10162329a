// memcpy, memmove, memset, memcmp, memchr for the freestanding image.
//
// The MMU may be off while these run, so every access is naturally aligned:
// words are moved only when both pointers share their alignment, bytes
// otherwise.  The compiler must not turn these loops back into calls of
// themselves (the build passes -fno-builtin and -fno-tree-loop-distribute-patterns).
#include "freestanding.h"

namespace {

using byte = unsigned char;
using word = uint32_t __attribute__((may_alias));

constexpr size_t word_size = sizeof(uint32_t);

bool word_aligned(const void *p) { return (reinterpret_cast<uintptr_t>(p) & (word_size - 1)) == 0; }

void copy_forward(byte *d, const byte *s, size_t n)
{
    if (((reinterpret_cast<uintptr_t>(d) ^ reinterpret_cast<uintptr_t>(s)) & (word_size - 1)) == 0) {
        while (n && !word_aligned(d)) {
            *d++ = *s++;
            --n;
        }
        for (; n >= 4 * word_size; n -= 4 * word_size, d += 4 * word_size, s += 4 * word_size) {
            word *dw = reinterpret_cast<word *>(d);
            const word *sw = reinterpret_cast<const word *>(s);
            word a = sw[0], b = sw[1], c = sw[2], e = sw[3];
            dw[0] = a;
            dw[1] = b;
            dw[2] = c;
            dw[3] = e;
        }
        for (; n >= word_size; n -= word_size, d += word_size, s += word_size)
            *reinterpret_cast<word *>(d) = *reinterpret_cast<const word *>(s);
    }
    while (n--)
        *d++ = *s++;
}

void copy_backward(byte *d, const byte *s, size_t n)
{
    d += n;
    s += n;
    if (((reinterpret_cast<uintptr_t>(d) ^ reinterpret_cast<uintptr_t>(s)) & (word_size - 1)) == 0) {
        while (n && !word_aligned(d)) {
            *--d = *--s;
            --n;
        }
        for (; n >= word_size; n -= word_size) {
            d -= word_size;
            s -= word_size;
            *reinterpret_cast<word *>(d) = *reinterpret_cast<const word *>(s);
        }
    }
    while (n--)
        *--d = *--s;
}

} // namespace

extern "C" void *memcpy(void *dst, const void *src, size_t n) noexcept
{
    copy_forward(static_cast<byte *>(dst), static_cast<const byte *>(src), n);
    return dst;
}

extern "C" void *memmove(void *dst, const void *src, size_t n) noexcept
{
    byte *d = static_cast<byte *>(dst);
    const byte *s = static_cast<const byte *>(src);
    // Copying forwards is safe unless the destination starts inside the source.
    if (reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s) >= n)
        copy_forward(d, s, n);
    else
        copy_backward(d, s, n);
    return dst;
}

extern "C" void *memset(void *dst, int c, size_t n) noexcept
{
    byte *d = static_cast<byte *>(dst);
    const byte value = static_cast<byte>(c);
    while (n && !word_aligned(d)) {
        *d++ = value;
        --n;
    }
    const uint32_t pattern = value * 0x01010101u;
    for (; n >= word_size; n -= word_size, d += word_size)
        *reinterpret_cast<word *>(d) = pattern;
    while (n--)
        *d++ = value;
    return dst;
}

extern "C" int memcmp(const void *a, const void *b, size_t n) noexcept
{
    const byte *p = static_cast<const byte *>(a);
    const byte *q = static_cast<const byte *>(b);
    for (; n; --n, ++p, ++q) {
        if (*p != *q)
            return *p < *q ? -1 : 1;
    }
    return 0;
}

extern "C" void *memchr(const void *s, int c, size_t n) noexcept
{
    const byte *p = static_cast<const byte *>(s);
    const byte wanted = static_cast<byte>(c);
    for (; n; --n, ++p) {
        if (*p == wanted)
            return const_cast<byte *>(p);
    }
    return nullptr;
}
