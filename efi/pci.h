// Stopping PCI bus masters before the exit from the boot services, for the
// option efi=disable_early_pci_dma.
#pragma once

// Over every handle with EFI_PCI_IO_PROTOCOL, in two passes: first the
// firmware's drivers are disconnected from every device off bus 0 that is not
// a VGA-compatible display controller, then every PCI-to-PCI bridge (on any
// bus) has Bus Master Enable cleared in its command register, changing no
// other bit.  A handle whose query fails is skipped in that pass.  Prints at
// most one line per failure, never stops the exit, and frees what it
// allocated.
void quiesce_pci_devices();
