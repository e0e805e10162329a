// The fake's console input: ConIn's ReadKeyStroke and its WaitForKey event,
// which is signalled while a key waits, or no ConIn at all.
//
//   fake::set_up_text_input();       // also sets up the events (fake_events.h)
//   fake::press_key(u'y');           // keys are read in the order pressed
//   fake::remove_text_input();       // firmware without console input
#pragma once

#include <deque>
#include <vector>

#include "fake_firmware.h"

namespace fake {

inline constexpr service ReadKeyStroke{"ConIn.ReadKeyStroke"};

// Not used by the stub itself, so not in efi/firmware.h.
inline constexpr EFI_STATUS EFI_NOT_READY = 0x80000006u;

struct text_input_state {
    std::deque<EFI_INPUT_KEY> waiting;
    std::vector<EFI_INPUT_KEY> read; // every key ReadKeyStroke gave, in order
};

void set_up_text_input();
text_input_state &text_input();
void press_key(char16_t character, uint16_t scan_code = 0);
// The system table's ConIn (and its handle) become null.
void remove_text_input();

} // namespace fake
