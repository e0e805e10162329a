// The fake's PCI family: handles with EFI_PCI_IO_PROTOCOL, each with its
// location and a 256-byte configuration space, and DisconnectController.
#pragma once

#include "fake_firmware.h"

namespace fake {

inline constexpr service PciIoRead{"PciIo.Pci.Read"};
inline constexpr service PciIoWrite{"PciIo.Pci.Write"};
inline constexpr service PciIoGetLocation{"PciIo.GetLocation"};
inline constexpr service DisconnectController{"DisconnectController"};

constexpr size_t pci_config_size = 256;

struct pci_location {
    UINTN segment = 0, bus = 0, device = 0, function = 0;
};

struct pci_device {
    std::string name;
    pci_location location;
    std::array<uint8_t, pci_config_size> config{};
    EFI_PCI_IO_PROTOCOL protocol; // also what a failure aims at: the methods' This
    EFI_HANDLE handle = nullptr;
    bool connected = true; // until DisconnectController

    uint16_t word(uint32_t offset) const;
    void set_word(uint32_t offset, uint16_t value);
};

// One Pci.Write call: where, how wide, and the bytes it wrote.
struct pci_write {
    const pci_device *device;
    uint32_t offset;
    EFI_PCI_IO_PROTOCOL_WIDTH width;
    std::vector<uint8_t> bytes;
};

struct disconnect_call {
    EFI_HANDLE controller, driver, child;
};

struct pci_state {
    std::deque<pci_device> devices;
    std::vector<pci_write> writes;
    std::vector<disconnect_call> disconnects;
};

// A PCI function on a handle of its own: vendor and device id, the class
// word at 0x0a (base class above sub-class), the header type that goes with
// it (1 for a PCI-to-PCI bridge), and the command word at 0x04.  The first
// device also sets up DisconnectController.
pci_device &add_pci_device(std::string name, pci_location at, uint16_t class_word, uint16_t command);
// DisconnectController, for tests that need it without devices.
void install_disconnect_controller();
pci_state &pci();

} // namespace fake
