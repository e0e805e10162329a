// The decompression driver: record the bounds, decode the payload into the
// kernel's run address, and return; every failure halts the machine.
#include "unpack.h"

#include "decoder_globals.h"
#include "halt.h"
#include "xz_stream.h"

uintptr_t output_base;
uint32_t machine_number;

// The payload's bounds come from the image layout: the .xz stream starts at
// payload_start, and payload_end lies just past the 4-byte size trailer that
// follows the stream.
extern "C" const uint8_t payload_start[];
extern "C" const uint8_t payload_end[];

namespace {

constexpr uint32_t size_trailer_bytes = 4;

// The trailer follows the stream at any byte address and the MMU may be off,
// so it is read one byte at a time.  It lies before payload_end, which is a
// bound rather than an object, hence the address arithmetic.
uint32_t read_size_trailer(uintptr_t end)
{
    const auto *t = reinterpret_cast<const uint8_t *>(end - size_trailer_bytes);
    return t[0] | t[1] << 8 | t[2] << 16 | static_cast<uint32_t>(t[3]) << 24;
}

} // namespace

extern "C" void unpack_kernel(uintptr_t output, uintptr_t heap_lo, uintptr_t heap_hi, uint32_t machine)
{
    output_base = output;
    heap_start = heap_lo;
    heap_end = heap_hi;
    machine_number = machine;
    char_output_write("Uncompressing Kovra...");

    // The decoder gets the trailer's size as its output bound: a damaged
    // stream must not write past the kernel's area (on the boot-loader road
    // the moved image lies right behind it) before a check catches it.  The
    // trailer is inside the length passed, and the decoder stops at the
    // stream's footer without reading it.
    const uintptr_t start = reinterpret_cast<uintptr_t>(payload_start);
    const uintptr_t end = reinterpret_cast<uintptr_t>(payload_end);
    const int r = xz_unpack_buffer(payload_start, static_cast<uint32_t>(end - start),
                                   reinterpret_cast<uint8_t *>(output), read_size_trailer(end), halt_with_message);
    // Reached only if an error callback returns.
    if (r != 0)
        halt_with_message("decompressor returned an error");
    char_output_write(" done, booting the kernel.\n");
}
