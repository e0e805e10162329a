// The character output of the decompressor and its halt routine.  It writes
// nothing on either road (there is no console the image may touch at this
// point): it walks the text to its NUL and returns.  The texts are still
// produced and passed to it in order, and they are part of the contract, so
// the tests link their own definition that records them.
#pragma once

#ifndef __ASSEMBLER__
#ifdef __cplusplus
extern "C" {
#endif

// Uses no stack and no globals, and changes only r0 and r1 (halt_with_message
// relies on that: it calls this with no stack of its own).
void char_output_write(const char *text);

#ifdef __cplusplus
}
#endif
#endif
