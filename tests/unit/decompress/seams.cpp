/*
 * Records the texts and halts of the code under test in one shared capture and lends it a static
 * heap. runs_into_halt arms a jump target in its own frame; halt_with_message returns while
 * returns_left lasts, then jumps there. Neither clears the capture, so clear_captured has to come
 * first.
 */
#include "seams.h"

#include <cstring>

#include "decoder_globals.h"

namespace {

text_capture capture;
std::jmp_buf *armed;
int returns_left;
alignas(8) unsigned char heap_region[0x10000];

} // namespace

text_capture &captured() { return capture; }

void clear_captured() { capture = text_capture{}; }

extern "C" void char_output_write(const char *text) { capture.output.emplace_back(text); }

// Declared here without [[noreturn]]: a test may let it return, as an error
// callback that returns would.
extern "C" void halt_with_message(const char *message)
{
    capture.halts.emplace_back(message);
    if (returns_left > 0) {
        --returns_left;
        return;
    }
    // Both ways out of runs_into_halt clear armed, so a halt outside it traps instead of jumping
    // into a dead frame.
    if (armed)
        std::longjmp(*armed, 1);
    __builtin_trap();
}

bool runs_into_halt(void (*body)(void *), void *context, int returns_allowed)
{
    std::jmp_buf here;
    armed = &here;
    returns_left = returns_allowed;
    if (setjmp(here)) {
        armed = nullptr;
        return true;
    }
    body(context);
    armed = nullptr;
    return false;
}

uintptr_t test_heap_base() { return reinterpret_cast<uintptr_t>(heap_region); }

void reset_decoder_globals(uint32_t heap_size)
{
    heap_next = 0;
    heap_alloc_count = 0;
    output_base = 0;
    machine_number = 0;
    std::memset(crc32_table, 0, sizeof crc32_table);
    heap_start = test_heap_base();
    heap_end = heap_start + heap_size;
}
