/* Stand-in image layout for the entry tests until the real link script is
   merged: boot_entry at 0x1000, then the rest of the code, a GOT, and the
   zero data and stack above the file as in the real image. */
ENTRY(harness_header)
SECTIONS
{
	. = 0;
	.text : {
		KEEP(*(.text.harness_header))
		. = 0x1000;
		KEEP(*(.text.startup.entry))
		*(.text*)
		*(.rodata*)
	}
	.got : { *(.got.plt) *(.got) }
	.data : { *(.data*) }
	file_end = .;
	. = ALIGN(8) + 0x418;
	. += 0x1000;
	startup_stack_top = .;
	/* The guard is boot_entry's first word: see boot/stack_guard.cpp. */
	__stack_chk_guard = boot_entry;
	/DISCARD/ : { *(.ARM.exidx*) *(.comment) }
}
