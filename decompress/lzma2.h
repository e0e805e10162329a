// The LZMA2 chunk layer's record, which also holds the LZMA decoder's state
// (lzma_decoder.h): one record, taken from the heap uncleared by the decoder's
// creation and released with it.  Every field is written by the creation
// set-up or by a reset before it is read.
//
// Only the single-call window is built: the whole input is present and the
// caller's output buffer is the dictionary itself, so match sources are read
// back out of the output.  The multi-call fields are kept so that the record
// has its full layout, but no window mode other than 0 decodes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lzma_decoder.h"
#include "xz_shared.h"

// The dictionary window.  In single-call mode window_base points into the
// output buffer and positions never wrap, so window_filled == window_pos.
struct lzma2_window {
    uint8_t *window_base;
    uint32_t flush_start;        // first position not yet handed on to the output
    uint32_t window_pos;         // next position to write
    uint32_t window_filled;      // highest position written since the last window reset
    uint32_t window_limit;       // where the LZMA decoder stops in this step
    uint32_t window_end;         // capacity
    uint32_t window_size;        // dictionary size from the block's property byte
    uint32_t window_size_limit;  // multi-call modes only
    uint32_t window_allocated;   // heap window of mode 2 only
    uint32_t window_mode;        // decoder_mode given at creation
};

enum : uint32_t {
    lzma2_mode_single_call = 0,
    lzma2_mode_multi_call = 1,
    lzma2_mode_multi_call_heap_window = 2,
};

// Chunk states of lzma2_decode_chunks.
enum : uint32_t {
    lzma2_chunk_control = 0,
    lzma2_chunk_uncompressed_high = 1,
    lzma2_chunk_uncompressed_low = 2,
    lzma2_chunk_compressed_high = 3,
    lzma2_chunk_compressed_low = 4,
    lzma2_chunk_properties = 5,
    lzma2_chunk_range_start = 6,
    lzma2_chunk_lzma_data = 7,
    lzma2_chunk_stored_data = 8,
};

struct lzma2_chunk_layer {
    uint32_t chunk_state;
    uint32_t chunk_next_state;   // entered after the data-size bytes: 5, 6 or 8
    uint32_t uncompressed_left;  // bytes the current LZMA chunk still has to produce
    uint32_t compressed_left;    // data bytes of the current chunk not yet consumed
    uint8_t window_reset_needed;
    uint8_t properties_needed;
};

// A chunk's data that reaches within 20 bytes of the end of the available
// input is held here, so the decoder always has 21 readable bytes beyond the
// point where it may begin a symbol: 42 bytes of data and 21 of zero fill.
constexpr uint32_t lzma2_staging_capacity = 63;

struct lzma2_input_staging {
    uint32_t staged_size;
    uint8_t staged_input[lzma2_staging_capacity];
};

struct lzma2_decoder_state {
    lzma_range_decoder rc;
    lzma2_window window;
    lzma2_chunk_layer chunk;
    lzma_decoder_state lzma;
    lzma2_input_staging staging;
};

#if UINTPTR_MAX == 0xffffffffu
static_assert(offsetof(lzma2_decoder_state, rc.range) == 0);
static_assert(offsetof(lzma2_decoder_state, rc.source) == 12);
static_assert(offsetof(lzma2_decoder_state, rc.source_limit) == 20);
static_assert(offsetof(lzma2_decoder_state, window.window_base) == 24);
static_assert(offsetof(lzma2_decoder_state, window.window_mode) == 60);
static_assert(offsetof(lzma2_decoder_state, chunk.chunk_state) == 64);
static_assert(offsetof(lzma2_decoder_state, chunk.window_reset_needed) == 80);
static_assert(offsetof(lzma2_decoder_state, chunk.properties_needed) == 81);
static_assert(offsetof(lzma2_decoder_state, lzma.rep0) == 84);
static_assert(offsetof(lzma2_decoder_state, lzma.pb_mask) == 116);
static_assert(offsetof(lzma2_decoder_state, lzma.probabilities) == 120);
static_assert(offsetof(lzma2_decoder_state, staging.staged_size) == 120 + 14134 * 2);
static_assert(offsetof(lzma2_decoder_state, staging.staged_input) == 124 + 14134 * 2);
static_assert(sizeof(lzma2_decoder_state) == 28456);
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The creation set-up that xz_decoder_create makes on the fresh record: the
// window mode and the window limit (0 and 0 in this system).  Nothing else of
// the record is written.
void lzma2_decoder_setup(lzma2_decoder_state *s, uint32_t window_mode, uint32_t window_size_limit);

// Readies the layer for the first chunk of a block whose LZMA2 property byte
// is p (already checked to be at most 39 by the caller).  In single-call mode
// it always gives xz_need_more, the code of "no error"; the multi-call modes
// are not built and are refused with xz_window_over_limit, as if every window
// size were above their limit.
[[nodiscard]] xz_result lzma2_decoder_reset(lzma2_decoder_state *s, uint8_t properties);

// One step over the buffers: xz_need_more when it stops for want of input or
// of output room (a later call with more of either goes on where it stopped),
// xz_done after the end byte 0x00 (input_pos just past it), xz_corrupt for
// corrupt data.  It writes output only below output_size.  Between calls the
// caller keeps output and the bytes already produced in place: they are the
// dictionary.
[[nodiscard]] xz_result lzma2_decode_chunks(lzma2_decoder_state *s, xz_buffer_record *b);

#ifdef __cplusplus
}
#endif
