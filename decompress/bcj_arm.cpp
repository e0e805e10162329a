#include "bcj_arm.h"

namespace {

constexpr uint8_t bl_always_top_byte = 0xeb; // BL, condition AL, little-endian byte 3
// An A32 branch's offset is counted from the instruction's address + 8.
constexpr uint32_t pc_read_ahead = 8;

// A BL's 24-bit field counts words from the instruction's address + 8; the
// encoder put the absolute target there instead.
[[gnu::always_inline]] inline uint32_t relative_field(uint32_t field, uint32_t block_offset)
{
    return ((field << 2) - (block_offset + pc_read_ahead)) >> 2;
}

} // namespace

uint32_t bcj_arm_convert(const xz_filter_state *f, uint8_t *bytes, uint32_t count)
{
    const uint32_t end = count & ~3u;
    const uint32_t start = f->converted_total;
    if ((reinterpret_cast<uintptr_t>(bytes) & 3) == 0) {
        // The groups are words in memory (a block's output starts word
        // aligned in the image): one load and one test a group.
        static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte 3 is the word's top byte");
        for (uint32_t i = 0; i != end; i += 4) {
            uint8_t *const at = static_cast<uint8_t *>(__builtin_assume_aligned(bytes + i, 4));
            uint32_t word;
            __builtin_memcpy(&word, at, 4);
            // Most words are no BL: the conversion stays off the loop's path.
            if (__builtin_expect(word >> 24 != bl_always_top_byte, 1))
                continue;
            word = (word & 0xff000000u) | (relative_field(word, start + i) & 0x00ffffffu);
            __builtin_memcpy(at, &word, 4);
        }
        return end;
    }
    for (uint32_t i = 0; i != end; i += 4) {
        if (bytes[i + 3] != bl_always_top_byte)
            continue;
        const uint32_t offset =
            relative_field(bytes[i] | bytes[i + 1] << 8 | static_cast<uint32_t>(bytes[i + 2]) << 16, start + i);
        bytes[i] = static_cast<uint8_t>(offset);
        bytes[i + 1] = static_cast<uint8_t>(offset >> 8);
        bytes[i + 2] = static_cast<uint8_t>(offset >> 16);
    }
    return end;
}

void bcj_filter_reset(xz_filter_state *f)
{
    f->filter_id = bcj_filter_arm;
    f->next_result = xz_need_more;
    f->converted_total = 0;
}

xz_result bcj_filter_run(xz_filter_state *f, lzma2_decoder_state *lzma2, xz_buffer_record *b)
{
    const uint32_t start = b->output_pos;
    const xz_result r = lzma2_decode_chunks(lzma2, b);
    f->next_result = r;
    // Only a complete block is converted: in single-call mode anything else
    // ends the decode, and the last 1 to 3 bytes of a block whose size is not
    // a multiple of 4 stay as the LZMA2 layer wrote them.
    if (r == xz_done && f->filter_id == bcj_filter_arm)
        f->converted_total += bcj_arm_convert(f, b->output + start, b->output_pos - start);
    return r;
}
