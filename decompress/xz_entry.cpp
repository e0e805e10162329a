// The single-call entry: build the CRC table, take the decoder from the heap,
// run it once over the whole buffer, give the heap back, and turn the result
// into one of five messages.
#include "crc32.h"
#include "heap.h"
#include "xz_stream.h"

xz_stream_state *xz_decoder_create(uint32_t mode, uint32_t window_limit)
{
    // Only the single-call mode is built: the output doubles as the window,
    // so no window is ever taken from the heap.
    if (mode != mode_single_call)
        return nullptr;
    auto *s = static_cast<xz_stream_state *>(heap_alloc(sizeof(xz_stream_state)));
    if (!s)
        return nullptr;
    s->mode = mode;
    auto *f = static_cast<xz_filter_state *>(heap_alloc(sizeof(xz_filter_state)));
    if (!f) {
        heap_release(s);
        return nullptr;
    }
    f->single_call = 1;
    s->filter = f;
    auto *l = static_cast<lzma2_decoder_state *>(heap_alloc(sizeof(lzma2_decoder_state)));
    if (!l) {
        heap_release(f);
        heap_release(s);
        return nullptr;
    }
    lzma2_decoder_setup(l, mode, window_limit);
    s->lzma2 = l;
    return s;
}

const char *xz_result_message(uint32_t result)
{
    switch (result) {
    case xz_out_of_memory: return "XZ decompressor ran out of memory";
    case xz_not_xz_format: return "Input is not in the XZ format (wrong magic bytes)";
    case xz_unsupported_options: return "Input was encoded with settings that are not supported by this XZ decoder";
    case xz_corrupt:
    case xz_no_progress: return "XZ-compressed data is corrupt";
    default: return "Bug in the XZ decompressor";
    }
}

extern "C" int xz_unpack_buffer(const uint8_t *input, uint32_t input_size, uint8_t *output, uint32_t output_size,
                                xz_error_callback on_error)
{
    crc32_build_table();
    xz_stream_state *s = xz_decoder_create(mode_single_call, 0);
    if (!s) {
        on_error(xz_result_message(xz_out_of_memory));
        return -1;
    }
    xz_buffer_record b = {input, 0, input_size, output, 0, output_size};
    const xz_result r = xz_decode_stream(s, &b);
    // The heap is empty again before anything is reported, whatever the result.
    lzma2_decoder_state *lzma2 = s->lzma2;
    xz_filter_state *filter = s->filter;
    heap_release(lzma2);
    heap_release(filter);
    heap_release(s);
    if (r == xz_done)
        return 0;
    on_error(xz_result_message(r));
    return -1;
}
