// The .xz container decoder: one stream, whole input and output in one call.
//
// Accepted: check types none and CRC-32; a block filter chain of LZMA2 alone
// or the ARM branch converter followed by LZMA2; one stream, ending at its
// footer (nothing after the footer is read).  Every integrity field is
// checked: the CRC-32s of the stream header, block headers, index and footer,
// each block's check, each block's declared sizes, the index against the
// blocks actually decoded, and the footer's backward size and flags.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bcj_arm.h"
#include "lzma2.h"
#include "xz_shared.h"

enum decoder_mode : uint32_t {
    mode_single_call = 0,
    // The multi-call modes are not built: xz_decoder_create refuses them.
    mode_multi_call = 1,
    mode_multi_call_heap_window = 2,
};

enum xz_stream_phase : uint32_t {
    phase_stream_header,
    phase_block_start,
    phase_block_header,
    phase_block_data,
    phase_block_padding,
    phase_block_check,
    phase_index,
    phase_index_padding,
    phase_index_check,
    phase_stream_footer,
};

enum xz_index_phase : uint32_t {
    index_record_count,
    index_unpadded_size,
    index_uncompressed_size,
};

// Kept once for the blocks decoded and once for the index records read; at the
// end of the index the two are compared byte for byte.  Each addition runs the
// record's own 24 bytes (little-endian, as they stand) through the CRC, so the
// order of the records counts too.
struct xz_size_hash {
    uint64_t unpadded;
    uint64_t uncompressed;
    uint32_t crc;
    uint8_t zero[4];
};
static_assert(offsetof(xz_size_hash, unpadded) == 0);
static_assert(offsetof(xz_size_hash, uncompressed) == 8);
static_assert(offsetof(xz_size_hash, crc) == 16);
static_assert(sizeof(xz_size_hash) == 24);

constexpr uint32_t xz_staging_capacity = 1024; // the largest block header, (255 + 1) x 4

struct xz_stream_state {
    uint32_t phase;           // xz_stream_phase
    uint32_t bit_pos;         // varint bits taken so far, or the next CRC byte's bit position
    uint64_t varint;          // value being built by xz_read_varint
    uint32_t input_mark;      // where the current accounting stretch of input began
    uint32_t output_mark;     // where the current block-data round's output began
    uint32_t running_crc;     // over the current block's output, or over the index
    uint32_t check_id;        // stream header byte 7: 0 none, 1 CRC-32
    uint32_t mode;            // decoder_mode
    uint8_t stalled_once;     // multi-call only
    uint64_t declared_compressed;   // all ones when the header gives none
    uint64_t declared_uncompressed; // likewise
    uint32_t header_size;
    uint64_t block_compressed;   // without the padding until the padding is read
    uint64_t block_uncompressed;
    uint64_t block_count;
    xz_size_hash block_hash;
    uint32_t index_phase;     // xz_index_phase
    uint64_t index_size;      // index bytes accounted, from the indicator on
    uint64_t index_count;     // records still to read
    xz_size_hash index_hash;
    uint32_t staging_pos;     // bytes gathered, or the parse position in a block header
    uint32_t staging_size;    // bytes wanted; while a header is parsed, its size less the CRC
    uint8_t staging_buf[xz_staging_capacity];
    lzma2_decoder_state *lzma2;
    xz_filter_state *filter;
    uint8_t filter_active;    // the current block's chain starts with the branch converter
};

using xz_error_callback = void (*)(const char *message);

extern "C" {

// The single-call entry.  Decodes the stream at `input` (input_size bytes; the
// stream may be followed by anything, which is never read) into `output`,
// writing at most output_size bytes.  Returns 0 when the stream decoded to its
// end, or -1 after handing one of the decoder's messages to `on_error`.  A
// stream that would produce more than output_size bytes is corrupt.
[[nodiscard]] int xz_unpack_buffer(const uint8_t *input, uint32_t input_size, uint8_t *output,
                                   uint32_t output_size, xz_error_callback on_error);

}

// Takes the stream state, the filter record and the LZMA2 record from the heap,
// or gives null (with nothing left allocated) when the heap refuses one, or for
// the multi-call modes.
[[nodiscard]] xz_stream_state *xz_decoder_create(uint32_t mode, uint32_t window_limit);

// Runs the container state machine over the buffers.  In single-call mode it
// always starts at the stream header, returns xz_done or an error (never
// xz_need_more), and on an error puts both positions back where they were.
[[nodiscard]] xz_result xz_decode_stream(xz_stream_state *s, xz_buffer_record *b);

// Continues the varint held in s->varint and s->bit_pos from bytes[*pos] up to
// `length`: done with the value complete, need_more when the bytes ran out
// first, corrupt for an over-long or non-minimal form.
xz_step xz_read_varint(xz_stream_state *s, const uint8_t *bytes, uint32_t *pos, uint32_t length);

// The message for a result other than xz_done.
[[nodiscard]] const char *xz_result_message(uint32_t result);
