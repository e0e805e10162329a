// The stack-guard double: a flag of the running fake.
#include "fake_stack_guard.h"

#include "fake_internal.h"
#include "handoff.h"

namespace {

struct stack_guard_state {
    bool pointed = false;
};

} // namespace

void stack_guard_point_into_image(void)
{
    fake::extension<stack_guard_state>().pointed = true;
}

namespace fake {

bool stack_guard_pointed()
{
    return extension<stack_guard_state>().pointed;
}

} // namespace fake
