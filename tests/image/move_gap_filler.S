// Lengthens the code between fixup_and_decompress and the clean routines by
// 0x200 bytes: an image linked with it must be refused by the link script,
// because the old copy would then run code that a move has overwritten.
    .section .text.startup.fixup, "ax", %progbits
    .balign 4
    .space  0x200
