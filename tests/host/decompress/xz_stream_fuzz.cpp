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

// This decoder shifts the first of each LZMA chunk's five range-decoder start
// bytes out unread, as the image must; liblzma insists that it is 0.  Before
// the streams are compared that byte is cleared in a copy, walking the
// structure that this decoder has just accepted.  False if the walk leaves
// the bytes (then there is nothing to compare).
bool clear_range_start_bytes(uint8_t *s, size_t n)
{
    const bool crc32_check = s[7] == 1;
    size_t pos = 12;
    while (pos < n && s[pos] != 0) {
        pos += (s[pos] + 1u) * 4;
        const size_t data_start = pos;
        for (;;) {
            if (pos >= n)
                return false;
            const uint8_t control = s[pos];
            if (control == 0) {
                ++pos;
                break;
            }
            if (pos + 5 > n)
                return false;
            if (control < 0x80) {
                pos += 3 + ((s[pos + 1] << 8 | s[pos + 2]) + 1u);
                continue;
            }
            const size_t header = control >= 0xc0 ? 6 : 5;
            if (pos + header >= n)
                return false;
            s[pos + header] = 0;
            pos += header + ((s[pos + 3] << 8 | s[pos + 4]) + 1u);
        }
        pos += (4 - (pos - data_start) % 4) % 4 + (crc32_check ? 4 : 0);
    }
    return pos < n;
}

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

    uint8_t *copy = static_cast<uint8_t *>(malloc(stream_size));
    memcpy(copy, stream, stream_size);
    if (!clear_range_start_bytes(copy, stream_size))
        abort();
    // One byte more room than the bound, so that liblzma can show more output.
    uint8_t *expected = static_cast<uint8_t *>(malloc(bound + 1));
    uint64_t memlimit = oracle_memory_limit;
    size_t in_pos = 0, out_pos = 0;
    const lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, copy, &in_pos, stream_size, expected,
                                                 &out_pos, bound + 1);
    if (r != LZMA_MEMLIMIT_ERROR) {
        if (r != LZMA_OK || out_pos > bound || memcmp(expected, output, out_pos) != 0)
            abort();
    }
    free(expected);
    free(copy);
    return 0;
}
