// The streams that make_fixtures.py wrote at build time, and a decode helper
// that runs the single-call entry into a bounded, guarded output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

bytes read_fixture(const std::string &name);

struct fixture_case {
    std::string name;
    std::string expect; // "ok" or a result code
    std::string original;
};
std::vector<fixture_case> fixture_cases();

struct decode_outcome {
    int status = 0;         // xz_unpack_buffer's return
    std::string message;    // what the error callback received ("" when none)
    bytes output;           // the bytes the decoder produced (up to the bound)
    bool guard_intact = true; // nothing written past the bound
};

// Decodes with output bound `bound`, on a fresh 64 KiB heap (or `heap_size`).
decode_outcome decode(const bytes &stream, uint32_t bound, uint32_t heap_size = 0x10000);

std::string message_for(int code);
