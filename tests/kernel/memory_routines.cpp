// The two routines that the compiler may call on its own for clearing and
// copying records, even in freestanding code.  Byte loops: records may lie
// anywhere and the MMU may be off.  The loops must not be turned back into
// calls of the routines they implement.
#include <stddef.h>

#define KERNEL_PLAIN_LOOP __attribute__((optimize("no-tree-loop-distribute-patterns")))

extern "C" KERNEL_PLAIN_LOOP void *memset(void *destination, int value, size_t count)
{
    unsigned char *d = static_cast<unsigned char *>(destination);
    for (size_t i = 0; i < count; ++i)
        d[i] = static_cast<unsigned char>(value);
    return destination;
}

extern "C" KERNEL_PLAIN_LOOP void *memcpy(void *destination, const void *source, size_t count)
{
    unsigned char *d = static_cast<unsigned char *>(destination);
    const unsigned char *s = static_cast<const unsigned char *>(source);
    for (size_t i = 0; i < count; ++i)
        d[i] = s[i];
    return destination;
}
