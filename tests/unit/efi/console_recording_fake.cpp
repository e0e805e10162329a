/*
 * Implements console recording on the fake firmware, whose captured console calls it hands out.
 */
#include "console_recording.h"

#include "fake_firmware/fake_firmware.h"

void console_recording_begin()
{
    fake::start();
}

const std::vector<std::u16string> &console_recording()
{
    return fake::current().console;
}

void console_recording_end()
{
    fake::stop();
}
