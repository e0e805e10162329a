// Memory maps that change under the stub, as firmware events change them:
// between two reads of the map, or between the stub's last read and its
// ExitBootServices, so that the key it holds is stale.
#pragma once

#include <functional>

#include "fake_firmware.h"

namespace fake {

// `change` runs right before the nth call of `which` from now does anything
// (GetMemoryMap or ExitBootServices; n counts every call, failed ones
// too), and the map key changes with it.  It may add or edit descriptors
// (add_memory, current().memory) or how GetMemoryMap answers
// (current().map_behaviour).
void change_map_before(const service &which, uint32_t nth_call, std::function<void()> change);

} // namespace fake
