// Test-only: a read-only word holding a link address, which the image must
// never contain outside its address table, link table and header fields.
    .section .rodata.zz_test_absolute, "a"
    .balign 4
    .word payload_start
