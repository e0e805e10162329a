// What reached the firmware console, one entry per OutputString call, as
// UTF-16 units.  In the ARM tree the fake firmware records it; in the host
// tree, where firmware records have no 32-bit layout, a test definition of
// console_write_wide does.
#pragma once

#include <string>
#include <vector>

void console_recording_begin();
const std::vector<std::u16string> &console_recording();
void console_recording_end();
