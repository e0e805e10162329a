/* The shim is position independent: linked at 0, loaded anywhere. */
ENTRY(_start)
SECTIONS
{
    . = 0;
    .shim : { *(.shim) }
    /DISCARD/ : { *(.ARM.attributes) }
}
