// PCI bus-master shut-off: no device may write into memory that the kernel
// is about to take over.
#include "pci.h"

#include "console.h"
#include "firmware.h"
#include "system_table.h"

namespace {

EFI_BOOT_SERVICES *boot_services() { return system_table->BootServices; }

EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle)
{
    void *interface = nullptr;
    if (boot_services()->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &interface) != EFI_SUCCESS)
        return nullptr;
    return static_cast<EFI_PCI_IO_PROTOCOL *>(interface);
}

bool read_config_word(EFI_PCI_IO_PROTOCOL *pci, uint32_t offset, uint16_t &word)
{
    return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, &word) == EFI_SUCCESS;
}

// A disconnected driver stops its device, transfers included.  Devices
// behind a bridge (bus 1 and up) lose their drivers; a VGA display keeps its
// own, and with it the console, up to the exit; what sits on bus 0 itself
// only meets the bridges' pass.
void disconnect_off_root_bus(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handle);
    if (!pci)
        return;
    UINTN segment, bus, device, function;
    uint16_t class_word;
    if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS ||
        !read_config_word(pci, PCI_CLASS_WORD_OFFSET, class_word))
        return;
    if (bus != 0 && class_word != PCI_CLASS_WORD_DISPLAY_VGA)
        boot_services()->DisconnectController(handle, nullptr, nullptr);
}

// A bridge that cannot master the bus forwards no transfer from below it.
void stop_bridge_mastering(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handle);
    uint16_t class_word, command;
    if (!pci || !read_config_word(pci, PCI_CLASS_WORD_OFFSET, class_word) || class_word != PCI_CLASS_WORD_BRIDGE_P2P ||
        !read_config_word(pci, PCI_COMMAND_OFFSET, command) || !(command & EFI_PCI_COMMAND_BUS_MASTER))
        return;
    command &= static_cast<uint16_t>(~EFI_PCI_COMMAND_BUS_MASTER);
    if (pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command) != EFI_SUCCESS)
        log_message("\0013ERROR: Failed to disable PCI busmastering\n");
}

} // namespace

void quiesce_pci_devices()
{
    UINTN size = 0;
    EFI_STATUS status = boot_services()->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
        return;
    if (status != EFI_BUFFER_TOO_SMALL) {
        log_message("\0013ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }

    void *buffer = nullptr;
    if (boot_services()->AllocatePool(EfiLoaderData, size, &buffer) != EFI_SUCCESS) {
        log_message("\0013ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    auto *pci_handle = static_cast<EFI_HANDLE *>(buffer);
    const UINTN allocated = size;
    status = boot_services()->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, pci_handle);
    if (status != EFI_SUCCESS) {
        log_message("\0013ERROR: Failed to locate PCI I/O handles'\n");
        boot_services()->FreePool(pci_handle);
        return;
    }

    // Only the handles that the buffer holds, whatever size comes back.
    const UINTN count = (size < allocated ? size : allocated) / sizeof(EFI_HANDLE);
    for (UINTN i = 0; i < count; ++i)
        disconnect_off_root_bus(pci_handle[i]);
    for (UINTN i = 0; i < count; ++i)
        stop_bridge_mastering(pci_handle[i]);
    boot_services()->FreePool(pci_handle);
}
