// The host tree's stand-in for the one routine that calls the firmware.
#include "console.h"
#include "console_recording.h"

namespace {
std::vector<std::u16string> writes;
}

uint32_t console_write_wide(const char16_t *text)
{
    writes.emplace_back(text);
    return 0;
}

void console_recording_begin()
{
    writes.clear();
}

const std::vector<std::u16string> &console_recording()
{
    return writes;
}

void console_recording_end()
{
    writes.clear();
}
