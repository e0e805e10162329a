// The stub's own options: the globals they set and the parser that reads
// them from the command line.  Nothing here calls the firmware, so it is the
// same code in every tree; command_line.h holds the two routines that do, and
// text.h the character classes and number routines the parser reads with.
#pragma once

#include <stdint.h>

// Hidden, like every global of the stub: rule before_fixup_hidden_data in
// cmake/tree_image.cmake.
#pragma GCC visibility push(hidden)
// Set while the options are parsed, before anything reads them; never reset.
extern uint8_t opt_nokaslr;
extern uint8_t opt_noinitrd;
extern uint8_t opt_nochunk;
extern uint8_t opt_novamap;
extern uint8_t opt_disable_early_pci_dma;
extern uint8_t opt_cleared_by_efi;
#pragma GCC visibility pop

// Acts on every option of a line, in order, cutting its tokens in place; stops
// at a bare "--".  Unknown options and missing values are ignored silently.
void apply_boot_options(char *line);

// Cuts the token at `cursor` (which is not white space) in place into a name
// and a value (null without "="), dropping the quotes that enclose the token
// or its value, and returns the start of the next token.
char *split_option_token(char *cursor, char **name, char **value);

// Helpers no road of the boot flow calls.
//
// 1 when no "efi" option with a value has cleared opt_cleared_by_efi.
int negated_efi_option_flag();
// Called with the load options before they are searched for file names;
// changes nothing.
void load_options_hook_noop(const void **options, uint32_t *size);
