/* The shim runs from RAM above the place where QEMU puts the device tree for
   a bare ELF on virt (the start of RAM). */
ENTRY(_start)
SECTIONS
{
	. = 0x40200000;
	.shim : { *(.shim) }
	.bss (NOLOAD) : { *(.bss*) }
}
