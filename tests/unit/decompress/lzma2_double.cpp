// TEMPORARY test double of the LZMA2 layer: stored chunks only.
#include <cstring>
#include "lzma2.h"
xz_result lzma2_decoder_reset(lzma2_decoder_state *s, uint8_t properties)
{
    // Even properties give a power of two and odd ones half as much again: 0 gives 2 << 11 = 4096,
    // 1 gives 3 << 11 = 6144.
    s->window_size = (2u | (properties & 1u)) << (properties / 2 + 11);
    s->chunk_state = 0;
    s->window_reset_needed = 1;
    return xz_done;
}
xz_result lzma2_decode_chunks(lzma2_decoder_state *s, xz_buffer_record *b)
{
    while (b->input_pos < b->input_size) {
        uint8_t c = b->input[b->input_pos];
        if (c == 0) { b->input_pos++; return xz_done; }
        if (c > 2 || (c == 2 && s->window_reset_needed)) return xz_corrupt;
        if (b->input_size - b->input_pos < 3) return xz_need_more;
        // The size is stored big-endian and less one, so bytes 00 04 mean 5.
        uint32_t n = (b->input[b->input_pos + 1] << 8 | b->input[b->input_pos + 2]) + 1;
        // Nothing is consumed until the whole chunk is present and fits the output, so a later
        // call starts again at the same control byte.
        if (b->input_size - b->input_pos - 3 < n) return xz_need_more;
        if (b->output_size - b->output_pos < n) return xz_need_more;
        s->window_reset_needed = 0;
        std::memcpy(b->output + b->output_pos, b->input + b->input_pos + 3, n);
        b->input_pos += 3 + n; b->output_pos += n;
    }
    return xz_need_more;
}
