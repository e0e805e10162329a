// Stand-in until the halt routines exist: a zero divisor stops here for good.
#include "halt.h"

extern "C" void report_division_by_zero(void)
{
    for (;;) {
    }
}
