// Test-only read-only bytes that shift the payload (and so its size trailer)
// by PAD_BYTES against the image proper; linked last, so they end the
// read-only data.
    .section .rodata.zz_test_pad, "a"
    .if PAD_BYTES
    .space PAD_BYTES, 0xa5
    .endif
