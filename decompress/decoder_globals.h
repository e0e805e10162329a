// The only writable globals of the decompressor, reached through the address
// table: rule after_fixup_address_table in cmake/tree_image.cmake.  Together
// they are 0x418 bytes; anything added here breaks that layout.
#pragma once

#include <stdint.h>

extern "C" {

// Heap bounds, written by the driver: [heap_start, heap_end).
extern uintptr_t heap_start;
extern uintptr_t heap_end;
// Next free heap address; 0 until the first allocation.
extern uintptr_t heap_next;
// Blocks handed out and not yet released.
extern int32_t heap_alloc_count;

// Recorded by the driver for whoever inspects a halted machine; nothing reads them.
extern uintptr_t output_base;
extern uint32_t machine_number;

// Rebuilt by every xz_unpack_buffer call before anything reads it.
extern uint32_t crc32_table[256];

}
