// Decoder benchmark: this decoder's single-call entry against liblzma's
// lzma_stream_buffer_decode, on the same .xz files, in the same run.
//
// usage: xz_bench [--runs N] FILE.xz...
//
// Both decode into pre-touched buffers of the decompressed size; the first
// run of each checks that both give the same bytes (or both fail).  Prints
// for each file the MiB/s of each decoder (median of N runs), their ratio,
// and this decoder's heap and stack use.
#include <lzma.h>
#include <ucontext.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decoder_globals.h"
#include "heap.h"
#include "xz_stream.h"

namespace {

using bytes = std::vector<uint8_t>;
using clock_type = std::chrono::steady_clock;

alignas(8) unsigned char heap_region[0x10000];

bytes read_file(const char *path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), {});
}

// The decompressed size, from a streaming liblzma pass that keeps nothing.
bool decompressed_size(const bytes &in, size_t *size)
{
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&s, UINT64_MAX, 0) != LZMA_OK)
        return false;
    static uint8_t sink[1 << 20];
    s.next_in = in.data();
    s.avail_in = in.size();
    lzma_ret r;
    do {
        s.next_out = sink;
        s.avail_out = sizeof sink;
        r = lzma_code(&s, LZMA_FINISH);
    } while (r == LZMA_OK);
    *size = s.total_out;
    lzma_end(&s);
    return r == LZMA_STREAM_END;
}

void reset_heap()
{
    heap_start = reinterpret_cast<uintptr_t>(heap_region);
    heap_end = heap_start + sizeof heap_region;
    heap_next = 0;
    heap_alloc_count = 0;
}

void ignore_message(const char *) {}

bool ours(const bytes &in, bytes &out)
{
    reset_heap();
    return xz_unpack_buffer(in.data(), static_cast<uint32_t>(in.size()), out.data(),
                            static_cast<uint32_t>(out.size()), ignore_message) == 0;
}

bool theirs(const bytes &in, bytes &out)
{
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    return lzma_stream_buffer_decode(&memlimit, 0, nullptr, in.data(), &in_pos, in.size(), out.data(), &out_pos,
                                     out.size()) == LZMA_OK && out_pos == out.size();
}

template <typename F> double seconds_of(F f, bool *ok)
{
    const auto t0 = clock_type::now();
    *ok = f();
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Stack use of one decode, measured on a painted stack of its own.
struct stack_probe {
    const bytes *in;
    bytes *out;
};
stack_probe probe;
ucontext_t caller, callee;
void run_probe() { ours(*probe.in, *probe.out); }

size_t stack_use(const bytes &in, bytes &out)
{
    constexpr size_t size = 1 << 18;
    constexpr uint8_t paint = 0xa5;
    std::vector<uint8_t> stack(size, paint);
    probe = {&in, &out};
    getcontext(&callee);
    callee.uc_stack.ss_sp = stack.data();
    callee.uc_stack.ss_size = size;
    callee.uc_link = &caller;
    makecontext(&callee, run_probe, 0);
    swapcontext(&caller, &callee);
    size_t untouched = 0;
    while (untouched < size && stack[untouched] == paint)
        ++untouched;
    return size - untouched;
}

size_t heap_use()
{
    reset_heap();
    xz_stream_state *s = xz_decoder_create(mode_single_call, 0);
    const size_t used = heap_next - heap_start;
    heap_release(s->lzma2);
    heap_release(s->filter);
    heap_release(s);
    return used;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 7;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--runs") == 0) {
        runs = std::max(5, std::atoi(argv[2]));
        first = 3;
    }
    std::printf("%-12s %9s %9s %12s %12s %7s %6s %6s\n", "file", "MiB", "xz MiB", "this MiB/s", "liblzma MiB/s",
                "ratio", "heap", "stack");
    int status = 0;
    for (int i = first; i < argc; ++i) {
        const bytes in = read_file(argv[i]);
        size_t size = 0;
        const bool known = decompressed_size(in, &size);
        bytes a(known ? size : 1 << 20, 0), b(a.size(), 0); // pre-touched
        std::vector<double> ta, tb;
        bool agree = true;
        for (int r = 0; r < runs; ++r) {
            bool ok_a, ok_b;
            ta.push_back(seconds_of([&] { return ours(in, a); }, &ok_a));
            tb.push_back(seconds_of([&] { return theirs(in, b); }, &ok_b));
            if (r == 0)
                agree = ok_a == ok_b && (!ok_a || a == b);
        }
        const double mib = static_cast<double>(size) / (1 << 20);
        const double speed_a = mib / median(ta), speed_b = mib / median(tb);
        std::string name = argv[i];
        name = name.substr(name.find_last_of('/') + 1);
        std::printf("%-12s %9.1f %9.2f %12.1f %12.1f %7.2f %6zu %6zu%s\n", name.c_str(), mib,
                    static_cast<double>(in.size()) / (1 << 20), speed_a, speed_b, speed_a / speed_b, heap_use(),
                    stack_use(in, a), agree ? "" : "  OUTPUTS DIFFER");
        if (!agree)
            status = 1;
    }
    return status;
}
