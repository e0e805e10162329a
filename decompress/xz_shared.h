// What every layer of the XZ decoder shares: the caller's buffers, advanced in
// place by each layer, the result codes they hand to the layer above, and the
// step that every routine inside a layer returns.
//
// The decoder runs in one call over the whole input into one output buffer
// (the output doubles as the LZMA2 dictionary), so the positions only grow.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct xz_buffer_record {
    const uint8_t *input;
    uint32_t input_pos;   // bytes of input consumed
    uint32_t input_size;  // input length
    uint8_t *output;
    uint32_t output_pos;  // bytes of output produced
    uint32_t output_size; // output capacity
};

#if UINTPTR_MAX == 0xffffffffu
static_assert(offsetof(xz_buffer_record, input) == 0);
static_assert(offsetof(xz_buffer_record, input_pos) == 4);
static_assert(offsetof(xz_buffer_record, input_size) == 8);
static_assert(offsetof(xz_buffer_record, output) == 12);
static_assert(offsetof(xz_buffer_record, output_pos) == 16);
static_assert(offsetof(xz_buffer_record, output_size) == 20);
static_assert(sizeof(xz_buffer_record) == 24);
#endif

// Result codes of the stream decoder, the LZMA2 layer and the branch
// converter.  The numbers are part of the contract between the layers.
enum xz_result : uint32_t {
    xz_need_more = 0,          // more input or output space is needed
    xz_done = 1,               // end of the stream, or of a block's LZMA2 data
    xz_check_unsupported = 2,  // never produced
    xz_out_of_memory = 3,      // a heap allocation failed
    xz_window_over_limit = 4,  // multi-call modes only
    xz_not_xz_format = 5,      // wrong magic bytes
    xz_unsupported_options = 6, // valid but unsupported options
    xz_corrupt = 7,            // corrupt or truncated data
    xz_no_progress = 8,        // cannot go on with the buffers given
};

// What a routine inside a layer leaves its caller to do: go on with the next
// action, or stop with a result.  Every routine that may stop the decode
// returns one (a predicate that only answers a question stays a bool), and
// each layer turns the step it stops with into its xz_result when it returns
// to the layer above.  The stopping steps carry the numbers of the results
// they become.
enum class [[nodiscard]] xz_step : uint32_t {
    need_more = xz_need_more,
    done = xz_done,
    out_of_memory = xz_out_of_memory,
    window_over_limit = xz_window_over_limit,
    not_xz_format = xz_not_xz_format,
    unsupported_options = xz_unsupported_options,
    corrupt = xz_corrupt,
    go_on = 0x100,  // the action finished and the next one runs; never a result
};

// The result of a layer that stopped with `s`; never called with go_on, which
// the layers' loops consume.
[[nodiscard]] constexpr xz_result xz_result_of(xz_step s) { return static_cast<xz_result>(s); }

// A lower layer's result as a step of the layer that called it.
[[nodiscard]] constexpr xz_step xz_step_of(xz_result r) { return static_cast<xz_step>(r); }
