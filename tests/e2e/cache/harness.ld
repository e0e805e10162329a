/* The cache harness, linked 1 MiB above the board's RAM base (given with
 * --defsym RAM_BASE=...), so that the low MiB stays free for translation
 * tables.  The cache routines come first, gathered in one block sorted by
 * section name as the image lays them out, so that the harness can also copy
 * them and run them elsewhere. */
ENTRY(_start)
SECTIONS
{
  . = RAM_BASE + 0x100000;
  .text : {
    mmu_on_code_start = .;
    *(.text.start)
    . = ALIGN(64);
    __cache_code_start = .;
    KEEP(*(SORT_BY_NAME(.text.cache.*)))
    __cache_code_end = .;
    *(.text .text.*)
    __text_end = .;
    mmu_on_code_end = .;
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss (NOLOAD) : { *(.bss .bss.* COMMON) }
  /DISCARD/ : { *(.ARM.exidx* .ARM.extab* .comment) }
}
/* With the MMU on, ARMv7 executes only from cached sections; outside the
 * window those are the MiB of the section-map builder and the next one, and
 * every MiB of the harness's code, which runs with the MMU on and which the
 * map takes from mmu_on_code_start to mmu_on_code_end. */
ASSERT(__text_end - RAM_BASE <= 0x200000, "the harness code must fit the builder's MiB")
