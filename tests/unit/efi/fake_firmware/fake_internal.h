// What the parts of the fake share among themselves.
#pragma once

#include "fake_firmware.h"

namespace fake {

// Counts the call; true when an injected failure is due, with its status.
bool injected(service which, EFI_STATUS &status);

void report_page_leaks(const firmware &fw);
void unmap_ram(firmware &fw);

} // namespace fake
