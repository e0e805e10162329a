// PLACEHOLDER until the PCI shut-off exists: the exit from the boot services
// calls quiesce_pci_devices when the "efi" option asks for it, and the image
// must link meanwhile.  It does nothing.  Delete this file (and its line in
// CMakeLists.txt) when efi/pci.cpp defines quiesce_pci_devices.
#include "pci.h"

void quiesce_pci_devices(void)
{
}
