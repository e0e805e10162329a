// What pool buffers held when the stub freed them, for tests of code that
// must clear secrets before it gives memory back.
#pragma once

#include "fake_firmware.h"

namespace fake {

struct freed_buffer {
    const void *buffer;
    EFI_MEMORY_TYPE type;
    std::vector<uint8_t> bytes; // as they were right before FreePool
};

// From now on every successful FreePool of a pool buffer is recorded with its
// contents.  FreePool stays the same service otherwise.
void watch_pool_frees();
const std::vector<freed_buffer> &freed_buffers();

} // namespace fake
