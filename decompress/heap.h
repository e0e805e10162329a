// The bump heap that holds the XZ decoder's records.  No block headers and no
// free list: memory comes back only when every live block has been released.
#pragma once

#include <stdint.h>

extern "C" {

// A 4-byte-aligned block of `size` bytes, not cleared, or null when the size is
// negative or the block would not end below heap_end.
[[nodiscard]] void *heap_alloc(int32_t size);

// The block itself is not looked at; the heap empties when the count reaches 0.
void heap_release(void *block);

}
