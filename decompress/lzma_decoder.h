// The LZMA decoder as the LZMA2 chunk layer drives it.  The decoder's state is
// part of lzma2_decoder_state (range decoder, LZMA state, probabilities).
#pragma once

#include <stdint.h>

#include "lzma2.h"

#ifdef __cplusplus
extern "C" {
#endif

// Decodes symbols into the window until window_pos reaches window_limit or a
// new symbol would begin past rc.source_limit.  The caller must have set
// source, source_pos, source_limit and window_limit, and must provide at least
// lzma_read_margin readable bytes beyond source_limit: positions are not
// tested inside a symbol.  1 when it stopped so, 0 for a match distance that
// reaches before the window's first byte or beyond the dictionary size.
[[nodiscard]] uint32_t lzma_decode_symbols(lzma2_decoder_state *s);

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
// ends a step at most one more.
constexpr uint32_t lzma_read_margin = 21;
