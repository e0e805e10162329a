// The decompression driver's entry, called once per boot by the start-up code
// after it has fixed the global address table and cleared the zero-initialised
// data.
#pragma once

#ifndef __ASSEMBLER__
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Decodes the compressed payload to `output` using [heap_start, heap_end) for
// the decoder's records, and returns; a failure ends in halt_with_message.
// Follows the procedure-call standard, so r4-r11 and sp are kept: the start-up
// code holds the run address, machine number and boot data there.  The output
// is bounded by the payload's size trailer.
void unpack_kernel(uintptr_t output, uintptr_t heap_start, uintptr_t heap_end, uint32_t machine_number);

#ifdef __cplusplus
}
#endif
#endif
