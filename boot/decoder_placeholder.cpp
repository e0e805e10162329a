// PLACEHOLDER until the decompressor is linked: it stands in for the real one
// in everything the layout depends on, so that the address table and the
// zero-initialised data have their final shape.  It is compiled like the
// decoder (position independent) and reaches exactly the ten things of the
// address table through GOT words: the payload bounds, the halt routine and
// the seven zero-initialised variables (0x418 bytes).  It unpacks nothing.
// Delete this file when the decompressor's sources are in decompress/.
#include <stdint.h>

#include "halt.h"

extern "C" {

uint32_t heap_start;
uint32_t heap_end;
uint32_t heap_next;
int32_t heap_alloc_count;
uint32_t output_base;
uint32_t machine_number;
uint32_t crc32_table[256];

extern const uint8_t payload_start[];
extern const uint8_t payload_end[];

// Keeps the compiler from folding the references away.
static void touch(const volatile void *p)
{
    asm volatile("" : : "r"(p) : "memory");
}

void unpack_kernel(uint32_t output, uint32_t heap_first, uint32_t heap_limit, uint32_t machine)
{
    output_base = output;
    heap_start = heap_first;
    heap_end = heap_limit;
    machine_number = machine;
    heap_next = 0;
    heap_alloc_count = 0;
    touch(crc32_table);
    touch(payload_start);
    touch(payload_end);
    // Taking the halt routine's address, as the real driver does when it
    // passes it as the error callback, needs its address-table word.
    touch(reinterpret_cast<const void *>(&halt_with_message));
}

void halt_with_message(const char *)
{
    for (;;) {
    }
}

} // extern "C"
