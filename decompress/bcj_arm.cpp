#include "bcj_arm.h"

namespace {

constexpr uint8_t bl_always_top_byte = 0xeb; // BL, condition AL, little-endian byte 3
// An A32 branch's offset is counted from the instruction's address + 8.
constexpr uint32_t pc_read_ahead = 8;

} // namespace

uint32_t bcj_arm_convert(const xz_filter_state *f, uint8_t *bytes, uint32_t count)
{
    uint32_t i = 0;
    // Written as count - i so that a count near 4 GiB cannot wrap the test.
    for (; count - i >= 4; i += 4) {
        if (bytes[i + 3] != bl_always_top_byte)
            continue;
        const uint32_t target = (bytes[i] | bytes[i + 1] << 8 | static_cast<uint32_t>(bytes[i + 2]) << 16) << 2;
        const uint32_t offset = (target - (f->converted_total + i + pc_read_ahead)) >> 2;
        bytes[i] = static_cast<uint8_t>(offset);
        bytes[i + 1] = static_cast<uint8_t>(offset >> 8);
        bytes[i + 2] = static_cast<uint8_t>(offset >> 16);
    }
    return i;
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
