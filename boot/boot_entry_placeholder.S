// PLACEHOLDER until the boot-loader entry exists: the header's branch at 0x20
// comes here, and the image stops for good.  Delete this file when the real
// boot_entry takes its place in .text.startup.entry.

    .syntax unified
    .arm
    .section .text.startup.entry, "ax"
    .globl boot_entry
    .type boot_entry, %function
// boot_entry (placeholder)
//   In:   anything; the boot loader's registers are left as they are.
//   Out:  never returns: branches to itself.
boot_entry:
    b       boot_entry
    .size boot_entry, . - boot_entry
