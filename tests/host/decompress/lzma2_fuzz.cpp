// Raw LZMA2 from the fuzzer through the LZMA2 layer.  Input and output each
// end at an inaccessible page, so a read past the input or a write at or past
// output_size faults at once.
//
// Fuzz input: byte 0 picks the window (property byte mod 20, 4 KiB to 3 MiB),
// bytes 1-2 the output capacity (little-endian, times 4), the rest is the
// LZMA2 data.  Checks beyond memory safety:
// - a stop for want of input or room really lacks one of them;
// - input fed in pieces decodes exactly as the whole input does;
// - where liblzma's raw decoder also decodes the data, the output is the same.
#include <lzma.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lzma2.h"

namespace {

// size bytes that end where an inaccessible page begins.
struct guarded {
    uint8_t *map = nullptr;
    size_t map_size = 0;
    uint8_t *data = nullptr;

    explicit guarded(size_t size)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t body = (size + page - 1) / page * page;
        map_size = body + page;
        void *p = mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            std::abort();
        map = static_cast<uint8_t *>(p);
        if (mprotect(map + body, page, PROT_NONE) != 0)
            std::abort();
        data = map + body - size;
    }
    ~guarded() { munmap(map, map_size); }
    guarded(const guarded &) = delete;
    guarded &operator=(const guarded &) = delete;
};

struct run {
    xz_result result;
    uint32_t input_pos;
    uint32_t output_pos;
};

void check_stop(const run &r, uint32_t input_size, uint32_t output_size)
{
    if (r.input_pos > input_size || r.output_pos > output_size)
        std::abort();
    if (r.result == xz_need_more && r.input_pos != input_size && r.output_pos != output_size)
        std::abort();
    if (r.result != xz_need_more && r.result != xz_done && r.result != xz_corrupt)
        std::abort();
}

std::unique_ptr<lzma2_decoder_state> fresh_decoder(uint8_t property)
{
    std::unique_ptr<lzma2_decoder_state> s(new lzma2_decoder_state);
    std::memset(s.get(), 0xA5, sizeof(lzma2_decoder_state));
    lzma2_decoder_setup(s.get(), 0, 0);
    if (lzma2_decoder_reset(s.get(), property) != xz_need_more)
        std::abort();
    return s;
}

run decode_whole(uint8_t property, const uint8_t *in, uint32_t in_size, uint8_t *out, uint32_t out_size)
{
    auto s = fresh_decoder(property);
    xz_buffer_record b = {in, 0, in_size, out, 0, out_size};
    run r = {lzma2_decode_chunks(s.get(), &b), b.input_pos, b.output_pos};
    check_stop(r, in_size, out_size);
    return r;
}

// The input handed over in pieces of 1 to 64 bytes, each call seeing the
// growing prefix, as a caller that reads its input as it arrives would.
run decode_in_pieces(uint8_t property, const uint8_t *in, uint32_t in_size, uint8_t *out, uint32_t out_size)
{
    auto s = fresh_decoder(property);
    xz_buffer_record b = {in, 0, 0, out, 0, out_size};
    uint32_t seed = in_size * 2654435761u;
    run r = {xz_need_more, 0, 0};
    while (r.result == xz_need_more) {
        seed = seed * 1103515245u + 12345u;
        uint32_t grow = 1 + ((seed >> 16) & 63);
        bool last = in_size - b.input_size <= grow;
        b.input_size = last ? in_size : b.input_size + grow;
        r = {lzma2_decode_chunks(s.get(), &b), b.input_pos, b.output_pos};
        check_stop(r, b.input_size, out_size);
        if (last)
            break;
    }
    return r;
}

bool liblzma_decodes(uint32_t window_size, const uint8_t *in, size_t in_size, uint8_t *out, size_t out_size,
                     size_t *in_pos, size_t *out_pos)
{
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 0);
    options.dict_size = window_size;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    *in_pos = *out_pos = 0;
    return lzma_raw_buffer_decode(filters, nullptr, in, in_pos, in_size, out, out_pos, out_size) == LZMA_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > (1u << 20))
        return 0;
    const uint8_t property = data[0] % 20;
    const uint32_t window_size = (2u | (property & 1u)) << (property / 2 + 11);
    const uint32_t out_size = static_cast<uint32_t>(data[1] | (data[2] << 8)) * 4;
    const uint32_t in_size = static_cast<uint32_t>(size - 3);

    guarded in(in_size);
    std::memcpy(in.data, data + 3, in_size);
    guarded out(out_size);
    guarded out_pieces(out_size);

    const run whole = decode_whole(property, in.data, in_size, out.data, out_size);
    const run pieces = decode_in_pieces(property, in.data, in_size, out_pieces.data, out_size);
    if ((whole.result == xz_done) != (pieces.result == xz_done))
        std::abort();
    if (whole.result == xz_done &&
        (whole.input_pos != pieces.input_pos || whole.output_pos != pieces.output_pos ||
         std::memcmp(out.data, out_pieces.data, whole.output_pos) != 0))
        std::abort();

    guarded reference(out_size);
    size_t ref_in = 0, ref_out = 0;
    if (whole.result == xz_done &&
        liblzma_decodes(window_size, in.data, in_size, reference.data, out_size, &ref_in, &ref_out)) {
        if (ref_in != whole.input_pos || ref_out != whole.output_pos ||
            std::memcmp(reference.data, out.data, ref_out) != 0)
            std::abort();
    }
    return 0;
}
