// The packed kernel and the size table's build value, as tools/pack_kernel.py
// wrote them for this image; the build points the assembler's include path at
// its output folder.
//
// payload_start and payload_end bound the .xz stream with its 4-byte size
// trailer; the decompressor reaches both through the address table, the
// start-up code reads the trailer byte by byte (it may lie at any address).

    .section .kovra.size_word3, "a"
    .incbin "size_word3.bin"

    .section .kovra.payload, "a"
    .globl payload_start
    .globl payload_end
    .globl payload_size_trailer
payload_start:
    .incbin "payload.bin"
payload_end:
    .set payload_size_trailer, payload_end - 4

// Nothing in the image runs code from a stack.  Without this note the linker
// would take this object to need an executable one (the compiled objects carry
// no note either; the image's link says it for them).
    .section .note.GNU-stack, "", %progbits
