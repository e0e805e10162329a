// Unsigned 32-bit division under the ARM run-time ABI names, for processors
// without a divide instruction (ARMv4 has neither UDIV nor CLZ).  Restoring
// shift-and-subtract: at most 32 steps, no 64-bit arithmetic beyond packing
// the result pair.
#include "freestanding.h"
#include "halt.h"

namespace {

struct quotient_remainder {
    uint32_t quotient;
    uint32_t remainder;
};

quotient_remainder divide(uint32_t numerator, uint32_t denominator)
{
    if (denominator == 0)
        report_division_by_zero();

    // Line the divisor up under the dividend's top bit, then walk it back down.
    uint32_t bit = 1;
    while (denominator < numerator && !(denominator & 0x80000000u)) {
        denominator <<= 1;
        bit <<= 1;
    }
    uint32_t quotient = 0;
    for (; bit; bit >>= 1, denominator >>= 1) {
        if (numerator >= denominator) {
            numerator -= denominator;
            quotient |= bit;
        }
    }
    return {quotient, numerator};
}

} // namespace

extern "C" uint32_t __aeabi_uidiv(uint32_t numerator, uint32_t denominator)
{
    return divide(numerator, denominator).quotient;
}

extern "C" uint64_t __aeabi_uidivmod(uint32_t numerator, uint32_t denominator)
{
    const quotient_remainder r = divide(numerator, denominator);
    return r.quotient | static_cast<uint64_t>(r.remainder) << 32;
}
