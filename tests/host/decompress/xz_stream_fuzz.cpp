// Fuzzes xz_unpack_buffer over whole streams.  The first two input bytes give
// the output bound; the output ends exactly at a guard page, so any write past
// the bound faults.  Whatever decodes must also decode with liblzma to the
// same bytes, and the heap must be empty again after every run.
#include <lzma.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decoder_globals.h"
#include "xz_stream.h"

namespace {

constexpr size_t max_bound = 0xffff;
constexpr uint64_t oracle_memory_limit = 64u << 20; // large windows are skipped, not compared

alignas(8) unsigned char heap_region[0x10000];

uint8_t *guarded_output_end()
{
    static uint8_t *end = [] {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t span = (max_bound + page - 1) / page * page;
        auto *p = static_cast<uint8_t *>(mmap(nullptr, span + page, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (p == MAP_FAILED || mprotect(p + span, page, PROT_NONE) != 0)
            abort();
        return p + span;
    }();
    return end;
}

void ignore_message(const char *) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint32_t bound = data[0] | data[1] << 8;
    const uint8_t *stream = data + 2;
    const size_t stream_size = size - 2;

    heap_start = reinterpret_cast<uintptr_t>(heap_region);
    heap_end = heap_start + sizeof heap_region;
    heap_next = 0;
    heap_alloc_count = 0;
    uint8_t *output = guarded_output_end() - bound;
    const int status = xz_unpack_buffer(stream, static_cast<uint32_t>(stream_size), output, bound, ignore_message);
    if (heap_alloc_count != 0 || heap_next != heap_start)
        abort();
    if (status != 0)
        return 0;

    // The oracle needs the exact size: find it from our output by decoding again.
    uint8_t *expected = static_cast<uint8_t *>(malloc(bound + 1));
    uint64_t memlimit = oracle_memory_limit;
    size_t in_pos = 0, out_pos = 0;
    const lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, stream, &in_pos, stream_size, expected,
                                                 &out_pos, bound + 1);
    if (r != LZMA_MEMLIMIT_ERROR) {
        if (r != LZMA_OK || out_pos > bound || memcmp(expected, output, out_pos) != 0)
            abort();
    }
    free(expected);
    return 0;
}
