// The ARM branch converter: the decode direction of the container's ARM
// filter (id 0x07, no properties, start offset 0).  The encoder replaced the
// offset field of every BL instruction by its absolute target, which makes
// calls to one routine alike and so compress better; this stage turns the
// fields back into offsets relative to the instruction.
//
// Only the single-call road is built: the LZMA2 layer decodes the whole block
// into the output, and the stage converts it in place in one pass.  The
// piecewise road, which holds up to 16 bytes back between calls, is not built
// because no decoder of this image works in pieces.
#pragma once

#include <stdint.h>

#include "lzma2.h"
#include "xz_shared.h"

constexpr uint32_t bcj_filter_arm = 0x07;

struct xz_filter_state {
    uint32_t filter_id;       // the stage converts only for bcj_filter_arm
    uint32_t next_result;     // latest result of the LZMA2 layer
    uint8_t single_call;      // fixed at creation; always 1 in this image
    uint32_t converted_total; // block offset of the next byte to convert; a multiple of 4
};

// Converts the whole 4-byte groups at the start of `bytes`, the first byte
// lying at block offset converted_total, and returns how many bytes they cover
// (count rounded down to 4).  converted_total is left for the caller to add to.
[[nodiscard]] uint32_t bcj_arm_convert(const xz_filter_state *f, uint8_t *bytes, uint32_t count);

// Made at each block header that lists the filter: offsets count from the
// block's first output byte.
void bcj_filter_reset(xz_filter_state *f);

// One block-data step: runs the LZMA2 layer into the caller's output and
// converts what it produced once the block's data is complete.  Returns the
// LZMA2 layer's result.
[[nodiscard]] xz_result bcj_filter_run(xz_filter_state *f, lzma2_decoder_state *lzma2, xz_buffer_record *b);
