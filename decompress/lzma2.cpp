// The LZMA2 chunk layer: the chunked form of LZMA inside an .xz block.  Each
// chunk begins with a control byte that says whether it is stored or LZMA
// coded and what it resets, then big-endian sizes and, when the coder's
// parameters change, a properties byte.  LZMA data is decoded in place from
// the caller's input; only the last 20 bytes before the end of the available
// input are staged, because the decoder reads ahead of the symbol it begins.
#include "lzma2.h"

#include "freestanding.h"
#include "lzma_decoder.h"

namespace {

// The decoder is always handed lzma_read_margin bytes beyond the point where
// it may begin a symbol.  While more than staging_threshold bytes remain it
// reads the input in place; the tail of a chunk is gathered in staged_input,
// up to staged_data_capacity bytes of data followed by the zero fill.
constexpr uint32_t staging_threshold = lzma_read_margin - 1;
constexpr uint32_t staged_data_capacity = 2 * lzma_read_margin;
static_assert(staged_data_capacity + lzma_read_margin == lzma2_staging_capacity);

constexpr uint32_t range_start_bytes = 5;
constexpr uint32_t largest_properties_byte = 224;  // (pb 4 * 5 + lp 4) * 9 + lc 8

constexpr uint32_t window_size_for(uint32_t p) { return (2u | (p & 1u)) << (p / 2 + 11); }
static_assert(window_size_for(0) == 4096 && window_size_for(1) == 6144);
static_assert(window_size_for(26) == 32u << 20 && window_size_for(39) == 3u << 30);

constexpr uint32_t min(uint32_t a, uint32_t b) { return a < b ? a : b; }

uint32_t available(const xz_buffer_record *b) { return b->input_size - b->input_pos; }

uint8_t take_byte(xz_buffer_record *b) { return b->input[b->input_pos++]; }

// A window reset forgets the dictionary: no match may reach before this
// point.  The single-call window starts over at the current output position.
void window_reset(lzma2_decoder_state *s, const xz_buffer_record *b)
{
    lzma2_window &w = s->window;
    s->chunk.window_reset_needed = 0;
    s->chunk.properties_needed = 1;
    w.flush_start = w.window_pos = w.window_limit = w.window_filled = 0;
    w.window_base = b->output + b->output_pos;
    w.window_end = b->output_size - b->output_pos;
}

xz_step take_control_byte(lzma2_decoder_state *s, xz_buffer_record *b)
{
    lzma2_chunk_layer &ch = s->chunk;
    const uint32_t c = take_byte(b);
    if (c == 0x00)
        return xz_step::done;
    if (c <= 0x02) {
        if (c == 0x01)
            window_reset(s, b);
        else if (ch.window_reset_needed)
            return xz_step::corrupt;
        ch.chunk_state = lzma2_chunk_compressed_high;
        ch.chunk_next_state = lzma2_chunk_stored_data;
        return xz_step::go_on;
    }
    if (c < 0x80)
        return xz_step::corrupt;
    if (c >= 0xE0) {
        window_reset(s, b);
    } else if (ch.window_reset_needed) {
        return xz_step::corrupt;
    }
    if (c >= 0xC0) {
        ch.properties_needed = 0;
        ch.chunk_next_state = lzma2_chunk_properties;
    } else {
        if (ch.properties_needed)
            return xz_step::corrupt;
        if (c >= 0xA0) {
            lzma_state_reset(s);
            lzma_range_decoder_reset(&s->rc);
        }
        ch.chunk_next_state = lzma2_chunk_range_start;
    }
    ch.uncompressed_left = (c & 0x1F) << 16;
    ch.chunk_state = lzma2_chunk_uncompressed_high;
    return xz_step::go_on;
}

// pb, lp and lc packed as (pb * 5 + lp) * 9 + lc; lc + lp may not exceed 4
// because the literal coders are sized for 16 contexts.
xz_step take_properties_byte(lzma2_decoder_state *s, xz_buffer_record *b)
{
    uint32_t p = take_byte(b);
    if (p > largest_properties_byte)
        return xz_step::corrupt;
    const uint32_t pb = p / 45;
    p -= pb * 45;
    const uint32_t lp = p / 9;
    const uint32_t lc = p - lp * 9;
    if (lc + lp > 4)
        return xz_step::corrupt;
    s->lzma.lc = lc;
    s->lzma.lp_mask = (1u << lp) - 1;
    s->lzma.pb_mask = (1u << pb) - 1;
    lzma_state_reset(s);
    lzma_range_decoder_reset(&s->rc);
    s->chunk.chunk_state = lzma2_chunk_range_start;
    return s->chunk.compressed_left < range_start_bytes ? xz_step::corrupt : xz_step::go_on;
}

// The two big-endian sizes: bits 8-15, then bits 0-7 plus one, of the
// uncompressed size (LZMA chunks only) and then of the data size.
xz_step take_size_byte(lzma2_decoder_state *s, xz_buffer_record *b)
{
    lzma2_chunk_layer &ch = s->chunk;
    const uint32_t byte = take_byte(b);
    switch (ch.chunk_state) {
    case lzma2_chunk_uncompressed_high:
        ch.uncompressed_left += byte << 8;
        ch.chunk_state = lzma2_chunk_uncompressed_low;
        return xz_step::go_on;
    case lzma2_chunk_uncompressed_low:
        ch.uncompressed_left += byte + 1;
        ch.chunk_state = lzma2_chunk_compressed_high;
        return xz_step::go_on;
    case lzma2_chunk_compressed_high:
        ch.compressed_left = byte << 8;
        ch.chunk_state = lzma2_chunk_compressed_low;
        return xz_step::go_on;
    case lzma2_chunk_compressed_low:
        ch.compressed_left += byte + 1;
        ch.chunk_state = ch.chunk_next_state;
        return xz_step::go_on;
    default:
        return xz_step::corrupt;
    }
}

// The start bytes come straight from the input, never through the staging;
// the first of them is shifted out of the 32-bit code unchecked.
xz_step take_range_start(lzma2_decoder_state *s, xz_buffer_record *b)
{
    lzma_range_decoder &rc = s->rc;
    if (s->chunk.compressed_left < range_start_bytes)
        return xz_step::corrupt;
    while (rc.init_bytes_pending > 0 && b->input_pos < b->input_size) {
        rc.code = (rc.code << 8) + take_byte(b);
        --rc.init_bytes_pending;
    }
    if (rc.init_bytes_pending == 0) {
        s->chunk.compressed_left -= range_start_bytes;
        s->chunk.chunk_state = lzma2_chunk_lzma_data;
    }
    return xz_step::go_on;
}

// The chunk's data is (partly) held in staged_input: top it up from the input
// and decode from there.  Bytes copied but not reached by the decoder stay in
// the input and are read again in place later.  Staged bytes left over
// (staged_size above 0 afterwards) wait for more input: the pass then only
// hands on what it produced.
xz_step decode_from_staging(lzma2_decoder_state *s, xz_buffer_record *b)
{
    lzma2_input_staging &st = s->staging;
    lzma2_chunk_layer &ch = s->chunk;
    const uint32_t t = min(min(staged_data_capacity - st.staged_size, available(b)),
                           ch.compressed_left - st.staged_size);
    memcpy(st.staged_input + st.staged_size, b->input + b->input_pos, t);
    const uint32_t held = st.staged_size + t;
    if (held == ch.compressed_left) {
        memset(st.staged_input + held, 0, lzma2_staging_capacity - held);
        s->rc.source_limit = held;
    } else if (held <= staging_threshold) {
        st.staged_size = held;
        b->input_pos += t;
        return xz_step::go_on;
    } else {
        s->rc.source_limit = held - lzma_read_margin;
    }
    s->rc.source = st.staged_input;
    s->rc.source_pos = 0;
    if (lzma_decode_symbols(s) != xz_step::go_on || s->rc.source_pos > held)
        return xz_step::corrupt;
    const uint32_t used = s->rc.source_pos;
    ch.compressed_left -= used;
    if (used < st.staged_size) {
        st.staged_size -= used;
        memmove(st.staged_input, st.staged_input + used, st.staged_size);
        return xz_step::go_on;
    }
    b->input_pos += used - st.staged_size;
    st.staged_size = 0;
    return xz_step::go_on;
}

// More than staging_threshold bytes are available: decode from the input in
// place, up to the chunk's end when all of it and the margin are there.
xz_step decode_in_place(lzma2_decoder_state *s, xz_buffer_record *b)
{
    lzma2_chunk_layer &ch = s->chunk;
    s->rc.source = b->input;
    s->rc.source_pos = b->input_pos;
    s->rc.source_limit = available(b) >= ch.compressed_left + lzma_read_margin
                             ? b->input_pos + ch.compressed_left
                             : b->input_size - lzma_read_margin;
    if (lzma_decode_symbols(s) != xz_step::go_on)
        return xz_step::corrupt;
    const uint32_t consumed = s->rc.source_pos - b->input_pos;
    if (consumed > ch.compressed_left)
        return xz_step::corrupt;
    ch.compressed_left -= consumed;
    b->input_pos = s->rc.source_pos;
    return xz_step::go_on;
}

void stage_input_tail(lzma2_decoder_state *s, xz_buffer_record *b)
{
    const uint32_t n = min(available(b), s->chunk.compressed_left);
    memcpy(s->staging.staged_input, b->input + b->input_pos, n);
    s->staging.staged_size = n;
    b->input_pos += n;
}

// One pass over an LZMA chunk's data: decode as far as the output room, the
// chunk's size and the input allow, hand the new bytes on, and check the
// chunk's end.
xz_step decode_lzma_data(lzma2_decoder_state *s, xz_buffer_record *b)
{
    lzma2_window &w = s->window;
    lzma2_chunk_layer &ch = s->chunk;
    const uint32_t room = min(b->output_size - b->output_pos, ch.uncompressed_left);
    w.window_limit = room < w.window_end - w.window_pos ? w.window_pos + room : w.window_end;

    if (s->staging.staged_size > 0 || ch.compressed_left == 0) {
        if (decode_from_staging(s, b) != xz_step::go_on)
            return xz_step::corrupt;
    }
    // With nothing held back in the staging, the rest comes from the input.
    if (s->staging.staged_size == 0) {
        if (available(b) > staging_threshold && decode_in_place(s, b) != xz_step::go_on)
            return xz_step::corrupt;
        if (available(b) <= staging_threshold)
            stage_input_tail(s, b);
    }

    // The single-call window is the output itself: handing bytes on is only
    // moving the positions.
    const uint32_t produced = w.window_pos - w.flush_start;
    w.flush_start = w.window_pos;
    b->output_pos += produced;
    ch.uncompressed_left -= produced;

    if (ch.uncompressed_left == 0) {
        // A clean end has used every data byte, finished its last match and
        // left the coder at code 0.
        if (ch.compressed_left != 0 || s->lzma.pending_length != 0 || s->rc.code != 0)
            return xz_step::corrupt;
        ch.chunk_state = lzma2_chunk_control;
        lzma_range_decoder_reset(&s->rc);
        return xz_step::go_on;
    }
    if (b->output_pos == b->output_size)
        return xz_step::need_more;
    if (b->input_pos == b->input_size && s->staging.staged_size < ch.compressed_left)
        return xz_step::need_more;
    return xz_step::go_on;
}

xz_step copy_stored_data(lzma2_decoder_state *s, xz_buffer_record *b)
{
    lzma2_window &w = s->window;
    lzma2_chunk_layer &ch = s->chunk;
    while (ch.compressed_left > 0) {
        if (b->output_pos == b->output_size)
            return xz_step::need_more;
        const uint32_t n = min(min(w.window_end - w.window_pos, b->output_size - b->output_pos),
                               min(ch.compressed_left, available(b)));
        ch.compressed_left -= n;
        memmove(w.window_base + w.window_pos, b->input + b->input_pos, n);
        w.window_pos += n;
        if (w.window_filled < w.window_pos)
            w.window_filled = w.window_pos;
        w.flush_start = w.window_pos;
        b->output_pos += n;
        b->input_pos += n;
        if (ch.compressed_left > 0 && b->input_pos == b->input_size)
            return xz_step::need_more;
    }
    ch.chunk_state = lzma2_chunk_control;
    return xz_step::go_on;
}

xz_step run_chunk_state(lzma2_decoder_state *s, xz_buffer_record *b)
{
    switch (s->chunk.chunk_state) {
    case lzma2_chunk_control:
        return take_control_byte(s, b);
    case lzma2_chunk_uncompressed_high:
    case lzma2_chunk_uncompressed_low:
    case lzma2_chunk_compressed_high:
    case lzma2_chunk_compressed_low:
        return take_size_byte(s, b);
    case lzma2_chunk_properties:
        return take_properties_byte(s, b);
    case lzma2_chunk_range_start:
        return take_range_start(s, b);
    case lzma2_chunk_lzma_data:
        return decode_lzma_data(s, b);
    case lzma2_chunk_stored_data:
        return copy_stored_data(s, b);
    default:
        return xz_step::corrupt;
    }
}

} // namespace

extern "C" void lzma2_decoder_setup(lzma2_decoder_state *s, uint32_t window_mode, uint32_t window_size_limit)
{
    s->window.window_mode = window_mode;
    s->window.window_size_limit = window_size_limit;
    if (window_mode == lzma2_mode_multi_call_heap_window) {
        s->window.window_base = nullptr;
        s->window.window_allocated = 0;
    }
}

extern "C" xz_result lzma2_decoder_reset(lzma2_decoder_state *s, uint8_t properties)
{
    s->window.window_size = window_size_for(properties);
    if (s->window.window_mode != lzma2_mode_single_call)
        return xz_window_over_limit;
    s->lzma.pending_length = 0;
    s->chunk.chunk_state = lzma2_chunk_control;
    s->chunk.window_reset_needed = 1;
    s->staging.staged_size = 0;
    return xz_need_more;
}

extern "C" xz_result lzma2_decode_chunks(lzma2_decoder_state *s, xz_buffer_record *b)
{
    // The single-call window ends where the output does.  Taking its capacity
    // from this call's output_size lets a caller that stopped for want of
    // room go on with more; the value is the one of the window reset as long
    // as output_size stays the same.
    if (!s->chunk.window_reset_needed)
        s->window.window_end = b->output_size - b->output_pos + s->window.window_pos;

    while (b->input_pos < b->input_size || s->chunk.chunk_state == lzma2_chunk_lzma_data) {
        if (const xz_step r = run_chunk_state(s, b); r != xz_step::go_on)
            return xz_result_of(r);
    }
    return xz_need_more;
}
