// Waiting for a key on the firmware's console input, with a time-out.
#pragma once

#include "firmware.h"

// EFI_SUCCESS with the key stroke in *key, EFI_TIMEOUT when `microseconds`
// passed first, EFI_UNSUPPORTED when the firmware has no console input, or the
// status of the event service that failed.  The timer event it makes is
// closed on every road.
[[nodiscard]] EFI_STATUS read_key_with_timeout(UINTN microseconds, EFI_INPUT_KEY *key);
