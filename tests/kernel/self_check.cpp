// The kernel's check of its own bytes.  The code and stack area were covered
// by a CRC-32 at entry; the filler behind them is regenerated here from the
// seed in the header and compared word by word, so that a wrong byte anywhere
// in the kernel is found and its offset reported.
//
// The filler is pseudo-random but compresses about as well as a real kernel:
// half of it is runs of words repeated from up to 4 KiB back, the rest words
// shaped like ARM branch-with-link instructions (which the payload's branch
// converter rewrites) and loads, small numbers and random words.
// make_kernel.py writes the same sequence.
#include "test_kernel.h"

namespace {

uint32_t read_word(uint32_t address)
{
    return *reinterpret_cast<const volatile uint32_t *>(address);
}

struct filler_state {
    uint32_t random;
    uint32_t run_left;      // words still to repeat
    uint32_t run_distance;  // in words
};

uint32_t next_random(filler_state &s)
{
    s.random ^= s.random << 13;
    s.random ^= s.random >> 17;
    s.random ^= s.random << 5;
    return s.random;
}

// The expected word at index `index` of the filler.  A repeat refers back to
// a word that has already been checked, so it is read from memory.
uint32_t expected_word(filler_state &s, uint32_t filler, uint32_t index)
{
    if (s.run_left != 0) {
        --s.run_left;
        return read_word(filler + 4 * (index - s.run_distance));
    }
    uint32_t r = next_random(s);
    switch (r >> 29) {
    case 0:
    case 1:
    case 2:
    case 3: {
        uint32_t distance = 1 + ((r >> 8) & 0x3ff);
        if (distance > index)
            return r;
        s.run_distance = distance;
        s.run_left = (r >> 18) & 7;
        return read_word(filler + 4 * (index - distance));
    }
    case 4:
        return 0xeb000000 | (r & 0x00ffffff);
    case 5:
        return r & 0xff;
    case 6:
        return 0xe5900000 | (r & 0x000ff0ff);
    default:
        return next_random(s);
    }
}

// Offset of the first wrong byte from the filler's start, or `size` when none.
uint32_t first_filler_mismatch(uint32_t filler, uint32_t size, uint32_t seed)
{
    filler_state state{seed, 0, 0};
    for (uint32_t index = 0; 4 * index < size; ++index) {
        uint32_t expected = expected_word(state, filler, index);
        uint32_t actual = read_word(filler + 4 * index);
        uint32_t bytes = size - 4 * index < 4 ? size - 4 * index : 4;
        for (uint32_t b = 0; b < bytes; ++b) {
            if (((expected ^ actual) >> (8 * b) & 0xff) != 0)
                return 4 * index + b;
        }
    }
    return size;
}

} // namespace

bool report_self_check(report_buffer &r, const entry_record &entry, uint32_t image_end)
{
    uint32_t filler_size = read_word(entry.base + header_filler_size_offset);
    uint32_t seed = read_word(entry.base + header_filler_seed_offset);
    report_key_hex(r, "size", image_end - entry.base + filler_size);
    if (read_word(entry.base + header_magic_offset) != header_magic) {
        report_key_text(r, "check", "header");
        return false;
    }
    if (read_word(entry.base + header_crc_offset) != entry.image_crc) {
        report_key_text(r, "check", "code-crc");
        return false;
    }
    uint32_t mismatch = first_filler_mismatch(image_end, filler_size, seed);
    if (mismatch != filler_size) {
        report_key(r, "check");
        report_text(r, "filler@");
        report_hex(r, image_end - entry.base + mismatch);
        report_end_line(r);
        return false;
    }
    report_key_text(r, "check", "ok");
    return true;
}
