// The fake's text console: ConOut records what it is given; ConIn has only
// its traps until the text-input family sets it up.
#include "fake_internal.h"

namespace fake {

namespace {

EFI_STATUS output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text)
{
    EFI_STATUS status;
    if (intercept(OutputString, status, {.handle = self}))
        return status;
    firmware &fw = current();
    EXPECT_EQ(self, &fw.con_out) << "OutputString called on another protocol instance";
    if (!text)
        return EFI_INVALID_PARAMETER;
    fw.console.emplace_back(text);
    return EFI_SUCCESS;
}

} // namespace

void install_console(firmware &fw)
{
    fw.con_out.OutputString = output_string;
}

} // namespace fake
