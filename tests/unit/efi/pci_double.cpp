// The double of the PCI shut-off for the tests of the device-tree hand-off
// and of the exit, which see when the exit calls it; the boot flow's tests
// link the real one.
#include "fake_firmware/fake_firmware.h"
#include "handoff_test_support.h"
#include "pci.h"

pci_double_record &pci_double()
{
    return fake::extension<pci_double_record>();
}

// The PCI shut-off is another part of the stub, with tests of its own.
void quiesce_pci_devices(void)
{
    pci_double_record &record = pci_double();
    record.firmware_calls_before.push_back(fake::call_names().size());
    if (record.hook)
        record.hook();
}
