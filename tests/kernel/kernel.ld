/* The test kernel, linked at 0 and run wherever it is placed: all code and
 * constants, then a zero-filled stack area that is part of the file (so that
 * the entry can check it before use), then the filler that make_kernel.py
 * appends.  Writable data would need a place the loader knows nothing about,
 * so there is none. */
ENTRY(kernel_entry)

SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(.text.entry))
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(8);
    }
    .stack : {
        kernel_stack_bottom = .;
        . += 0x2000 - 4;
        LONG(0)
        kernel_stack_top = .;
    }
    .data : { *(.data .data.* .bss .bss.* COMMON .got .got.plt) }
    ASSERT(SIZEOF(.data) == 0, "the test kernel must have no writable data")
    ASSERT(kernel_entry == 0, "the test kernel is entered at its first byte")
    ASSERT((kernel_stack_top & 7) == 0, "the stack top must be 8-byte aligned")

    /DISCARD/ : { *(.ARM.exidx* .ARM.extab* .comment .note*) }
}
