// The option globals and the option words the stub acts on.
#include "options.h"

#include "console.h"
#include "freestanding.h"
#include "graphics.h"
#include "text.h"

uint8_t opt_nokaslr = 1;
uint8_t opt_noinitrd = 0;
uint8_t opt_nochunk = 0;
uint8_t opt_novamap = 0;
uint8_t opt_disable_early_pci_dma = 0;
uint8_t opt_cleared_by_efi = 0;

namespace {

// The items of an "efi" value, in this order: a later "efi" list rewrites the
// chunk and map choices but leaves the PCI choice unless it names it.
void apply_efi_list(const char *list)
{
    // Assigned rather than only set, so each list starts these two afresh: "efi=nochunk efi=debug"
    // ends with opt_nochunk back at 0.
    opt_nochunk = comma_list_contains(list, "nochunk");
    opt_novamap = comma_list_contains(list, "novamap");
    opt_cleared_by_efi = 0;
    if (comma_list_contains(list, "disable_early_pci_dma"))
        opt_disable_early_pci_dma = 1;
    // Tested second, so this one wins when a list holds both items, in whichever order. Items are
    // compared whole, so the longer name never matches the shorter one.
    if (comma_list_contains(list, "no_disable_early_pci_dma"))
        opt_disable_early_pci_dma = 0;
    if (comma_list_contains(list, "debug"))
        message_level_limit = 10;
}

// False for the "--" that ends the stub's part of the line.
bool apply_option(const char *name, const char *value)
{
    // "--=x" has a value and does not end the parsing.
    if (strcmp(name, "--") == 0 && !value)
        return false;
    if (strcmp(name, "nokaslr") == 0)
        opt_nokaslr = 1;
    else if (strcmp(name, "quiet") == 0)
        message_level_limit = 4;
    else if (strcmp(name, "noinitrd") == 0)
        opt_noinitrd = 1;
    else if (strcmp(name, "efi") == 0 && value)
        apply_efi_list(value);
    else if (strcmp(name, "video") == 0 && value && compare_bounded(value, "efifb:", 6) == 0)
        parse_framebuffer_options(value + 6);
    return true;
}

} // namespace

void apply_boot_options(char *line)
{
    for (char *cursor = skip_blank_chars(line); *cursor;) {
        char *name, *value;
        cursor = split_option_token(cursor, &name, &value);
        if (!apply_option(name, value))
            return;
    }
}

// Example: efi="nochunk,debug" quiet gives the name efi, the value nochunk,debug and a return
// pointing at quiet.
char *split_option_token(char *cursor, char **name, char **value)
{
    const bool opens_quoted = *cursor == '"';
    char *start = opens_quoted ? cursor + 1 : cursor;
    bool quoted = opens_quoted;
    char *separator = nullptr;
    char *end = start;
    // A blank inside quotes does not end the token; an unclosed quote runs on to the end of the
    // line.
    for (; *end && (quoted || !is_blank_char(*end)); ++end) {
        // Only the first "=" splits, and never one that opens the token: "a=b=c" has the value
        // "b=c", while "=x" is a name without a value.
        if (*end == '=' && !separator && end != start)
            separator = end;
        if (*end == '"')
            quoted = !quoted;
    }
    // Null for an empty token, such as a lone quote at the end of the line, so that nothing before
    // start is touched.
    char *const last = end > start ? end - 1 : nullptr;

    *name = start;
    *value = nullptr;
    if (separator) {
        *separator = 0;
        *value = separator + 1;
        if (**value == '"') {
            ++*value;
            if (*last == '"')
                *last = 0;
        }
    }
    // Here the quotes enclose the whole token, as in "efi=debug", so the closing one is cut from
    // the value, or from the name without "=".
    if (opens_quoted && last && *last == '"')
        *last = 0;

    // At the end of the line there is no separator to step over; going on would leave the string.
    if (*end) {
        *end = 0;
        ++end;
    }
    return skip_blank_chars(end);
}

int negated_efi_option_flag()
{
    return opt_cleared_by_efi == 0 ? 1 : 0;
}

void load_options_hook_noop(const void **options, uint32_t *size)
{
    (void)options;
    (void)size;
}
