// The key wait: the console's key event and a timer, whichever comes first.
#include "console_input.h"

#include "system_table.h"

namespace {

// SetTimer counts in units of 100 ns.
constexpr uint64_t timer_units_per_microsecond = 10;

} // namespace

EFI_STATUS read_key_with_timeout(UINTN microseconds, EFI_INPUT_KEY *key)
{
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in = system_table->ConIn;
    if (!con_in)
        return EFI_UNSUPPORTED;
    EFI_BOOT_SERVICES *bs = system_table->BootServices;

    EFI_EVENT timer;
    EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS)
        return status;
    status = bs->SetTimer(timer, TimerRelative, uint64_t{microseconds} * timer_units_per_microsecond);
    if (status == EFI_SUCCESS) {
        EFI_EVENT events[2] = {con_in->WaitForKey, timer};
        UINTN index;
        status = bs->WaitForEvent(2, events, &index);
        if (status == EFI_SUCCESS)
            status = index == 0 ? con_in->ReadKeyStroke(con_in, key) : EFI_TIMEOUT;
    }
    bs->CloseEvent(timer);
    return status;
}
