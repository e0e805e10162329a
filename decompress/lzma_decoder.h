// The LZMA decoder as the LZMA2 chunk layer drives it, and its state: the
// range decoder and the LZMA state with its probabilities.  Both are groups of
// the LZMA2 layer's record (lzma2.h), which hands the decoder the window too,
// so the routines take that record.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "xz_shared.h"

// Range decoder: the arithmetic coder's registers and where it reads.
struct lzma_range_decoder {
    uint32_t range;
    uint32_t code;
    uint32_t init_bytes_pending;  // start bytes of the current chunk still to read
    const uint8_t *source;        // the input buffer or staged_input
    uint32_t source_pos;
    uint32_t source_limit;        // no symbol begins while source_pos is above it
};

constexpr uint32_t lzma_probability_count = 14134;

struct lzma_decoder_state {
    uint32_t rep0, rep1, rep2, rep3;  // latest match distances, each minus one
    uint32_t lzma_state;              // 0..11
    uint32_t pending_length;          // bytes of the current match not yet copied
    uint32_t lc;
    uint32_t lp_mask;
    uint32_t pb_mask;
    uint16_t probabilities[lzma_probability_count];  // chance of a 0 bit, in 1/2048
};

#if UINTPTR_MAX == 0xffffffffu
static_assert(offsetof(lzma_range_decoder, range) == 0);
static_assert(offsetof(lzma_range_decoder, code) == 4);
static_assert(offsetof(lzma_range_decoder, init_bytes_pending) == 8);
static_assert(offsetof(lzma_range_decoder, source) == 12);
static_assert(offsetof(lzma_range_decoder, source_pos) == 16);
static_assert(offsetof(lzma_range_decoder, source_limit) == 20);
static_assert(sizeof(lzma_range_decoder) == 24);
#endif
static_assert(offsetof(lzma_decoder_state, rep0) == 0);
static_assert(offsetof(lzma_decoder_state, rep3) == 12);
static_assert(offsetof(lzma_decoder_state, lzma_state) == 16);
static_assert(offsetof(lzma_decoder_state, pending_length) == 20);
static_assert(offsetof(lzma_decoder_state, lc) == 24);
static_assert(offsetof(lzma_decoder_state, lp_mask) == 28);
static_assert(offsetof(lzma_decoder_state, pb_mask) == 32);
static_assert(offsetof(lzma_decoder_state, probabilities) == 36);
static_assert(sizeof(lzma_decoder_state) == 36 + 14134 * 2);

// The record of the LZMA2 layer (lzma2.h) that holds both groups.
struct lzma2_decoder_state;

#ifdef __cplusplus
extern "C" {
#endif

// Decodes symbols into the window until window_pos reaches window_limit or a
// new symbol would begin past rc.source_limit.  The caller must have set
// source, source_pos, source_limit and window_limit, and must provide at least
// lzma_read_margin readable bytes beyond source_limit: positions are not
// tested inside a symbol.  Goes on when it stopped so; corrupt for a match
// distance that reaches before the window's first byte or beyond the
// dictionary size.
xz_step lzma_decode_symbols(lzma2_decoder_state *s);

// lzma_state 0, the four distances 0 and every probability 1/2; leaves
// pending_length alone.
void lzma_state_reset(lzma2_decoder_state *s);

// Ready for the five start bytes of the next LZMA chunk.
void lzma_range_decoder_reset(lzma_range_decoder *rc);

#ifdef __cplusplus
}
#endif

// One symbol reads at most 20 bytes (22 probability bits that each narrow the
// range by less than 7 bits, plus 26 direct bits), and the normalisation that
// ends a step at most one more.  A normalisation looks at the next byte even
// when it does not take it, which stays within the same bytes.
constexpr uint32_t lzma_read_margin = 21;
