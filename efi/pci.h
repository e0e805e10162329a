// Stopping PCI devices from mastering the bus before the boot services are
// left.
#pragma once

// Disconnects the firmware's drivers from every PCI device off bus 0 but
// VGA-compatible display controllers, then clears Bus Master Enable in every
// PCI-to-PCI bridge.  It prints its own messages and never stops the exit, so
// the caller learns nothing.
void quiesce_pci_devices(void);
