// From the firmware's UTF-16 load options to the 8-bit command line.
#include "command_line.h"

#include "console.h"
#include "format.h"
#include "freestanding.h"
#include "options.h"
#include "system_table.h"
#include "text.h"
#include "utf16.h"

namespace {

// The line and the parser's copy stay below 1 KiB.
constexpr uint32_t line_limit = 1024;

// The UTF-8 bytes of one character at units[i] (of `count`), and how many
// units it takes; 0 bytes for a high surrogate that is the last unit, which
// is not counted.
uint32_t utf8_bytes_of(const char16_t *units, uint32_t i, uint32_t count, uint32_t &taken)
{
    const char16_t unit = units[i];
    taken = 1;
    if (unit <= 0x7f)
        return 1;
    if (unit <= 0x7ff)
        return 2;
    if (!is_high_surrogate(unit))
        return 3;
    if (i + 1 == count)
        return 0;
    if (!is_low_surrogate(units[i + 1]))
        return 3;
    taken = 2;
    return 4;
}

// The counted length of the line: what the formatter will write within it,
// except that a lone high surrogate right before the end is counted but not
// written.  A line that would reach 1024 bytes is cut at the last blank
// outside quotes, so the kernel never sees half a word.
uint32_t command_line_length(const char16_t *units, uint32_t count)
{
    uint32_t length = 0, cut_point = 0;
    bool quoted = false;
    for (uint32_t i = 0; i < count && units[i] != 0 && units[i] != u'\n';) {
        const char16_t unit = units[i];
        if (unit == u'"')
            quoted = !quoted;
        else if (unit <= 0x7f && !quoted && is_blank_char(static_cast<char>(unit)))
            cut_point = length;

        uint32_t taken;
        const uint32_t bytes = utf8_bytes_of(units, i, count, taken);
        if (bytes == 0)
            break;
        if (length + bytes >= line_limit) {
            log_message("\0013ERROR: Command line is too long: truncated to %d bytes\n", cut_point);
            return cut_point;
        }
        length += bytes;
        i += taken;
    }
    return length;
}

} // namespace

char *command_line_from_load_options(const EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t *size)
{
    const char16_t *options = static_cast<const char16_t *>(image->LoadOptions);
    const uint32_t units = options ? image->LoadOptionsSize / 2 : 0;
    const uint32_t length = command_line_length(options, units);

    void *line;
    if (system_table->BootServices->AllocatePool(EfiLoaderData, length + 1, &line) != EFI_SUCCESS)
        return nullptr;
    format_text(static_cast<char *>(line), length + 1, "%.*ls", static_cast<int>(length), options);
    *size = length + 1;
    return static_cast<char *>(line);
}

EFI_STATUS parse_boot_options(const char *line)
{
    if (!line)
        return EFI_SUCCESS;
    const uint32_t length = strnlen(line, line_limit - 1);
    void *copy;
    const EFI_STATUS status = system_table->BootServices->AllocatePool(EfiLoaderData, length + 1, &copy);
    if (status != EFI_SUCCESS)
        return status;
    memcpy(copy, line, length);
    static_cast<char *>(copy)[length] = 0;
    apply_boot_options(static_cast<char *>(copy));
    system_table->BootServices->FreePool(copy);
    return EFI_SUCCESS;
}
