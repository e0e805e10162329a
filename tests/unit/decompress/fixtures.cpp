/*
 * Loads the XZ test streams and runs the decoder on them under controlled conditions. Each decode
 * starts from reset decoder globals and writes into a buffer with a patterned tail, which shows
 * afterwards whether the output bound was kept. The error callback leaves its text in a file-level
 * string that decode clears first and copies into the outcome.
 */
#include "fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "seams.h"
#include "xz_stream.h"

namespace {

std::string last_message;
void record_message(const char *m) { last_message = m; }

constexpr size_t guard_bytes = 64;
constexpr uint8_t guard_value = 0xc5;

} // namespace

bytes read_fixture(const std::string &name)
{
    std::ifstream f(std::string(KOVRA_XZ_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(f.good()) << name;
    return bytes(std::istreambuf_iterator<char>(f), {});
}

std::vector<fixture_case> fixture_cases()
{
    std::ifstream f(std::string(KOVRA_XZ_FIXTURES) + "/cases.txt");
    std::vector<fixture_case> cases;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        fixture_case c;
        in >> c.name >> c.expect >> c.original;
        // A blank line leaves the name empty and adds no case.
        if (!c.name.empty())
            cases.push_back(c);
    }
    return cases;
}

decode_outcome decode(const bytes &stream, uint32_t bound, uint32_t heap_size)
{
    reset_decoder_globals(heap_size);
    bytes out(bound + guard_bytes, guard_value);
    last_message.clear();
    decode_outcome o;
    // A copy sized exactly: the sanitizers catch any read past the input.
    bytes input(stream);
    o.status = xz_unpack_buffer(input.data(), static_cast<uint32_t>(input.size()), out.data(), bound,
                                record_message);
    o.message = last_message;
    for (size_t i = bound; i < out.size(); ++i)
        o.guard_intact = o.guard_intact && out[i] == guard_value;
    // Drops the guard but keeps all bound bytes; those the decoder never wrote still hold 0xc5.
    out.resize(bound);
    o.output = out;
    return o;
}

std::string message_for(int code)
{
    // Codes 7 and 8 share one text, so the message alone can't tell them apart.
    switch (code) {
    case 3: return "XZ decompressor ran out of memory";
    case 5: return "Input is not in the XZ format (wrong magic bytes)";
    case 6: return "Input was encoded with settings that are not supported by this XZ decoder";
    case 7:
    case 8: return "XZ-compressed data is corrupt";
    default: return "Bug in the XZ decompressor";
    }
}
