// The driver's payload in the test programs, laid out as the image lays it
// out: the stream at payload_start, the size trailer right behind it, and
// payload_end just past the trailer.  It sits one byte past a word boundary,
// so the trailer is unaligned, and in writable data, so a test can damage it.
    .data
    .balign 4
    .byte   0
    .global payload_start
payload_start:
    .incbin KOVRA_PAYLOAD_FILE
    .global payload_end
payload_end:
    .byte   0
