// Test definition of report_division_by_zero: where the image halts, the test
// records the call and unwinds to the test that expected it.
#include <csetjmp>

#include "halt.h"
#include "lib_names.h"

namespace {
std::jmp_buf *armed;
int reports;
} // namespace

extern "C" void report_division_by_zero(void)
{
    ++reports;
    if (armed)
        std::longjmp(*armed, 1);
    __builtin_trap();
}

int division_by_zero_reports() { return reports; }

bool divide_reaches_zero_report(uint32_t (*divide)(uint32_t, uint32_t), uint32_t numerator)
{
    std::jmp_buf here;
    armed = &here;
    if (setjmp(here)) {
        armed = nullptr;
        return true;
    }
    volatile uint32_t result = divide(numerator, 0);
    (void)result;
    armed = nullptr;
    return false;
}
