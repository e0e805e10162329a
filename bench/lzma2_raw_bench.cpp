// Raw LZMA2 decoding speed of this decoder's LZMA2 layer against liblzma's
// lzma_raw_buffer_decode on the same data, in the same run.
//
// usage: lzma2_raw_bench [-p PRESET] [-r REPEATS] FILE...
//
// The files are concatenated and compressed once with liblzma's raw LZMA2
// encoder; then each decoder runs REPEATS times and the fastest run counts.
#include <lzma.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lzma2.h"

namespace {

using bytes = std::vector<uint8_t>;
using clock_type = std::chrono::steady_clock;

// Appends the files in argument order into one buffer, so the encoder can find matches across file
// borders. A file that can't be opened ends the program with status 2, before anything is timed.
bytes read_files(int count, char **names)
{
    bytes all;
    for (int i = 0; i < count; ++i) {
        FILE *f = std::fopen(names[i], "rb");
        if (!f) {
            std::perror(names[i]);
            std::exit(2);
        }
        uint8_t buf[1 << 16];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            all.insert(all.end(), buf, buf + n);
        std::fclose(f);
    }
    return all;
}

// The smallest property byte whose window holds the dictionary.
uint8_t property_for(uint32_t dict_size)
{
    for (uint8_t p = 0; p < 40; ++p) {
        // Window sizes alternate between 2 and 3 times a power of two. An 8 MiB dictionary gives p
        // = 22: p = 21 holds only 3 << 21 = 6 MiB, while 2 << 22 is exactly 8 MiB. The largest
        // value tried, 39, gives 3 << 30, which still fits in 32 bits.
        if (((2u | (p & 1u)) << (p / 2 + 11)) >= dict_size)
            return p;
    }
    return 39;
}

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

bool decode_ours(const bytes &raw, uint8_t property, bytes &out, lzma2_decoder_state *s)
{
    lzma2_decoder_setup(s, 0, 0);
    // Here xz_need_more is the success result: the property was accepted and the decoder waits for
    // input.
    if (lzma2_decoder_reset(s, property) != xz_need_more)
        return false;
    xz_buffer_record b = {raw.data(), 0, static_cast<uint32_t>(raw.size()), out.data(), 0,
                          static_cast<uint32_t>(out.size())};
    // Reaching the end isn't enough: output shorter than the buffer also counts as a failure.
    return lzma2_decode_chunks(s, &b) == xz_done && b.output_pos == out.size();
}

bool decode_liblzma(const bytes &raw, const lzma_filter *filters, bytes &out)
{
    size_t in_pos = 0, out_pos = 0;
    return lzma_raw_buffer_decode(filters, nullptr, raw.data(), &in_pos, raw.size(), out.data(), &out_pos,
                                  out.size()) == LZMA_OK &&
           out_pos == out.size();
}

} // namespace

int main(int argc, char **argv)
{
    uint32_t preset = 6;
    int repeats = 5;
    int first = 1;
    // An option is read only when another argument follows it. A trailing "-p", or an unknown word
    // with a dash, is therefore taken as the first file name.
    while (first + 1 < argc && argv[first][0] == '-') {
        if (std::strcmp(argv[first], "-p") == 0)
            preset = static_cast<uint32_t>(std::atoi(argv[first + 1]));
        else if (std::strcmp(argv[first], "-r") == 0)
            repeats = std::atoi(argv[first + 1]);
        else
            break;
        first += 2;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: %s [-p PRESET] [-r REPEATS] FILE...\n", argv[0]);
        return 2;
    }
    const bytes plain = read_files(argc - first, argv + first);

    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, preset)) {
        std::fprintf(stderr, "bad preset %u\n", preset);
        return 2;
    }
    // The filter entry keeps a pointer to the options, so they must stay alive through the
    // encoding and every liblzma decode below.
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Room for data that doesn't compress: 1 MiB of input gets 65536 + 1024 spare bytes. The
    // constant part leaves space for the end marker when the input is empty.
    bytes raw(plain.size() + plain.size() / 16 + 1024);
    size_t raw_size = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, plain.data(), plain.size(), raw.data(), &raw_size, raw.size()) !=
        LZMA_OK) {
        std::fprintf(stderr, "encoding failed\n");
        return 2;
    }
    raw.resize(raw_size);
    // A raw LZMA2 stream doesn't record its dictionary size, so this decoder must be told it
    // separately.
    const uint8_t property = property_for(options.dict_size);

    // Allocated once outside the timed region; decode_ours sets it up afresh on each run.
    auto state = std::make_unique<lzma2_decoder_state>();
    bytes out(plain.size());
    double best_ours = 1e9, best_ref = 1e9;
    for (int i = 0; i < repeats; ++i) {
        // Wipes the previous run's result, so stale bytes can't pass the comparison after
        // decode_ours.
        std::memset(out.data(), 0, out.size());
        auto start = clock_type::now();
        bool ok = decode_ours(raw, property, out, state.get());
        // The clock is read before the comparison, which keeps its cost out of the result.
        best_ours = std::min(best_ours, seconds_since(start));
        if (!ok || out != plain) {
            std::fprintf(stderr, "this decoder's output differs from the input\n");
            return 1;
        }
        start = clock_type::now();
        ok = decode_liblzma(raw, filters, out);
        best_ref = std::min(best_ref, seconds_since(start));
        if (!ok || out != plain) {
            std::fprintf(stderr, "liblzma's output differs from the input\n");
            return 1;
        }
    }
    // Speeds count decompressed bytes: 64 MiB decoded in 0.5 s prints as 128.0 MiB/s.
    const double mib = plain.size() / 1048576.0;
    std::printf("%.1f MiB -> %.1f MiB raw LZMA2 (preset %u), best of %d\n", mib, raw.size() / 1048576.0, preset,
                repeats);
    std::printf("this decoder: %8.1f ms  %7.1f MiB/s\n", best_ours * 1e3, mib / best_ours);
    std::printf("liblzma:      %8.1f ms  %7.1f MiB/s\n", best_ref * 1e3, mib / best_ref);
    // Below 1 this decoder is the faster one; 150 ms against 100 ms gives 1.500.
    std::printf("time ratio (this / liblzma): %.3f\n", best_ours / best_ref);
    return 0;
}
