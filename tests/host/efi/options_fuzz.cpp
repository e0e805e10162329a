// Fuzzes the option parser and the text routines it reads with: a command
// line of up to 1023 bytes in a heap buffer of exactly its size, so
// AddressSanitizer sees any byte read or written past it.  The tokens must stay inside the line and every step must
// move on; the option globals may only take the values the options give.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "console.h"
#include "graphics.h"
#include "options.h"
#include "text.h"

namespace {

struct exact_copy {
    std::vector<char> bytes;
    exact_copy(const uint8_t *data, size_t size)
    {
        size_t length = 0;
        while (length < size && length < 1023 && data[length])
            ++length;
        bytes.assign(data, data + length);
        bytes.push_back(0);
    }
    char *text() { return bytes.data(); }
    bool holds(const char *p) const { return p >= bytes.data() && p < bytes.data() + bytes.size(); }
};

void reset_options()
{
    message_level_limit = 7;
    opt_nokaslr = 1;
    opt_noinitrd = opt_nochunk = opt_novamap = opt_disable_early_pci_dma = opt_cleared_by_efi = 0;
    graphics_request = {};
}

void check_tokens(const uint8_t *data, size_t size)
{
    exact_copy line(data, size);
    char *cursor = skip_blank_chars(line.text());
    while (*cursor) {
        char *name, *value;
        char *next = split_option_token(cursor, &name, &value);
        if (next <= cursor || !line.holds(next) || !line.holds(name) || (value && !line.holds(value)))
            __builtin_trap();
        cursor = next;
    }
}

void check_numbers_and_lists(const uint8_t *data, size_t size)
{
    exact_copy text(data, size);
    static const uint32_t bases[] = {0, 8, 10, 16};
    const char *end = nullptr;
    parse_unsigned_number(text.text(), &end, bases[size % 4]);
    if (!text.holds(end))
        __builtin_trap();
    // The first half as a list, the second as an item or pattern.
    const size_t half = text.bytes.size() / 2;
    std::vector<char> list(text.bytes.begin(), text.bytes.begin() + static_cast<long>(half));
    list.push_back(0);
    const char *item = text.text() + half;
    comma_list_contains(list.data(), item);
    const char *found = find_substring(list.data(), item);
    if (found && std::memcmp(found, item, std::strlen(item)) != 0)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check_tokens(data, size);
    check_numbers_and_lists(data, size);

    reset_options();
    exact_copy line(data, size);
    apply_boot_options(line.text());
    const int32_t limit = message_level_limit;
    if ((limit != 7 && limit != 4 && limit != 10) || opt_nokaslr != 1 || opt_noinitrd > 1 || opt_nochunk > 1 ||
        opt_novamap > 1 || opt_disable_early_pci_dma > 1 || opt_cleared_by_efi != 0 ||
        graphics_request.kind > graphics_request_list)
        __builtin_trap();

    exact_copy video(data, size);
    parse_framebuffer_options(video.text());
    return 0;
}
