// The one place where console text reaches the firmware.
#include "console.h"
#include "system_table.h"

uint32_t console_write_wide(const char16_t *text)
{
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = system_table->ConOut;
    return out->OutputString(out, text);
}
