// The double of stack_guard_point_into_image (include/handoff.h).  In a
// user-mode program under qemu-arm libfdt reads the C library's stack guard,
// so there is nothing to point; the double notes the call, for the tests that
// check that the stub makes it before its first libfdt call.
#pragma once

namespace fake {

// Whether the stub has called stack_guard_point_into_image since the fake
// started.
bool stack_guard_pointed();

} // namespace fake
