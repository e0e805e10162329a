// The fake's console input.
#include "fake_text_input.h"

#include "fake_events.h"
#include "fake_internal.h"

namespace fake {

namespace {

// Plays the console input from a queue of keys: press_key adds at the back, and read_key_stroke
// takes from the front and keeps a record. The WaitForKey event looks at the same queue, so it is
// signalled exactly while a read would find a key. An empty queue gives EFI_NOT_READY.
EFI_STATUS read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key)
{
    EFI_STATUS status;
    if (intercept(ReadKeyStroke, status, {.handle = self}))
        return status;
    EXPECT_EQ(self, &current().con_in) << "ReadKeyStroke called on another protocol instance";
    if (!key)
        return EFI_INVALID_PARAMETER;
    text_input_state &state = text_input();
    if (state.waiting.empty())
        return EFI_NOT_READY;
    *key = state.waiting.front();
    state.waiting.pop_front();
    state.read.push_back(*key);
    return EFI_SUCCESS;
}

} // namespace

void set_up_text_input()
{
    // The events come first, because WaitForKey is made as one of them.
    set_up_events();
    firmware &fw = current();
    fw.con_in.ReadKeyStroke = read_key_stroke;
    fw.con_in.WaitForKey = add_firmware_event("ConIn.WaitForKey", [] { return !text_input().waiting.empty(); });
}

text_input_state &text_input()
{
    return extension<text_input_state>();
}

void press_key(char16_t character, uint16_t scan_code)
{
    // The structure holds the scan code first, the reverse of the parameters.
    text_input().waiting.push_back({scan_code, character});
}

void remove_text_input()
{
    firmware &fw = current();
    fw.system_table.ConIn = nullptr;
    fw.system_table.ConsoleInHandle = nullptr;
}

} // namespace fake
