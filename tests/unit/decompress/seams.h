// Test definitions of what the image does with its texts: the character
// output records each text, and halt_with_message records its message and
// jumps back to the test that expected it.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

struct text_capture {
    std::vector<std::string> output; // every char_output_write text, in order
    std::vector<std::string> halts;  // every halt_with_message message, in order
};

text_capture &captured();
void clear_captured();

// Runs `body`; true when it ended in halt_with_message.  With
// returns_allowed > 0 that many halts return to their caller first, as an
// error callback that returns would.
bool runs_into_halt(void (*body)(void *), void *context, int returns_allowed = 0);

// Clears the decoder's globals as the start-up code does and gives the heap
// the 64 KiB region of the image (or `size` bytes of it).
uintptr_t test_heap_base();
void reset_decoder_globals(uint32_t heap_size = 0x10000);
