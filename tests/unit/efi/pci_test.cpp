/*
 * Runs quiesce_pci_devices() against fake firmware and checks which devices lost their drivers,
 * which command words were rewritten and what reached the console. The expected flow is two
 * LocateHandle calls with a pool allocation between them, a first pass that disconnects drivers
 * and a second that clears bus mastering on bridges. Failures injected into single firmware calls
 * show whether the work stops or one device is skipped. Tests that loop over cases start a new
 * fake for each row and reassign fw before adding devices.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_firmware/fake_firmware.h"
#include "fake_firmware/fake_pci.h"
#include "pci.h"
#include "system_table.h"

namespace {

// Class words (base class above sub-class) and the command register's bits,
// typed from the PCI numbers.
constexpr uint16_t vga_display = 0x0300;
constexpr uint16_t pci_bridge = 0x0604;
constexpr uint16_t network = 0x0200;
constexpr uint16_t other_display = 0x0380;
constexpr uint16_t io_memory_master = 0x0007; // I/O space, memory space, bus master
constexpr uint16_t bus_master = 0x0004;
constexpr uint32_t command_offset = 0x04;

// These are compared with the whole console text, so the prefix, the line ending and the absence
// of further output count too.
const std::u16string locate_error = u"EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";
const std::u16string allocation_error = u"EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n";
const std::u16string write_error = u"EFI stub: ERROR: Failed to disable PCI busmastering\r\n";

// The devices belong to the fake; these pointers are taken while more devices are still being
// added, so the fake must keep their addresses stable.
struct topology {
    fake::pci_device *root_bridge, *vga, *bridge, *nic, *idle_bridge, *root_display;
};

// A bridge on bus 0 above a VGA display on bus 1; a bridge on bus 2 with
// more command bits set; a network controller on bus 3; a bridge on bus 4
// that masters nothing already; a display that is no VGA one on bus 0.
topology add_topology()
{
    topology t;
    // The second number in the braces is the bus. Expected name lists below follow the order of
    // these calls.
    t.root_bridge = &fake::add_pci_device("bridge on bus 0", {0, 0, 1, 0}, pci_bridge, io_memory_master);
    t.vga = &fake::add_pci_device("VGA on bus 1", {0, 1, 0, 0}, vga_display, io_memory_master);
    // 0x0547 has bits set above the low three, so a write that did more than clear bit 2 would not
    // give 0x0543.
    t.bridge = &fake::add_pci_device("bridge on bus 2", {0, 2, 0, 0}, pci_bridge, 0x0547);
    t.nic = &fake::add_pci_device("network on bus 3", {0, 3, 0, 0}, network, io_memory_master);
    t.idle_bridge = &fake::add_pci_device("idle bridge on bus 4", {0, 4, 0, 0}, pci_bridge, 0x0003);
    t.root_display = &fake::add_pci_device("display on bus 0", {0, 0, 2, 0}, other_display, io_memory_master);
    return t;
}

// Names come in the order of the fake's device list, not in the order of the disconnect calls.
std::vector<std::string> disconnected()
{
    std::vector<std::string> names;
    for (const fake::pci_device &d : fake::pci().devices)
        if (!d.connected)
            names.push_back(d.name);
    return names;
}

std::vector<std::string> written()
{
    std::vector<std::string> names;
    for (const fake::pci_write &w : fake::pci().writes)
        names.push_back(w.device->name);
    return names;
}

class PciShutOff : public FakeFirmwareTest {};

TEST_F(PciShutOff, DevicesOffBusZeroLoseTheirDriversAndBridgesStopMastering)
{
    const topology t = add_topology();
    const uint16_t bridge_before = t.bridge->word(command_offset);

    quiesce_pci_devices();

    // Bus 0 spares the root bridge and the plain display, and class 0x0300 spares the VGA display
    // on bus 1. Other classes make no difference here: bridges lose their drivers as the network
    // controller does.
    EXPECT_EQ(disconnected(),
              (std::vector<std::string>{"bridge on bus 2", "network on bus 3", "idle bridge on bus 4"}));
    for (const fake::disconnect_call &call : fake::pci().disconnects) {
        EXPECT_EQ(call.driver, nullptr) << "all drivers";
        EXPECT_EQ(call.child, nullptr) << "and all children";
    }
    // The bridge on bus 0 is written although it kept its drivers, as this pass does not go by
    // bus. The idle bridge is absent because 0x0003 already has bit 2 clear.
    EXPECT_EQ(written(), (std::vector<std::string>{"bridge on bus 0", "bridge on bus 2"}));
    for (const fake::pci_write &w : fake::pci().writes) {
        EXPECT_EQ(w.offset, command_offset);
        EXPECT_EQ(w.width, EfiPciIoWidthUint16);
        EXPECT_EQ(w.bytes.size(), 2u) << "one 16-bit word";
    }
    EXPECT_EQ(t.root_bridge->word(command_offset), io_memory_master & ~bus_master);
    EXPECT_EQ(t.bridge->word(command_offset), 0x0543) << "only bit 2 changed";
    EXPECT_EQ(bridge_before ^ t.bridge->word(command_offset), bus_master);
    EXPECT_EQ(t.nic->word(command_offset), io_memory_master) << "not a bridge: its own command word stays";
    EXPECT_EQ(t.vga->word(command_offset), io_memory_master);
    EXPECT_EQ(t.idle_bridge->word(command_offset), 0x0003);
    EXPECT_TRUE(t.vga->connected && t.root_display->connected && t.root_bridge->connected);
    EXPECT_TRUE(fw->console.empty());

    // The bridges' pass comes after every disconnection.
    const std::vector<std::string> names = fake::call_names();
    // names.size() stands for "no write seen yet", which keeps first_write at the earliest write
    // while last_disconnect moves on to the latest disconnection.
    size_t last_disconnect = 0, first_write = names.size();
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == "DisconnectController")
            last_disconnect = i;
        if (names[i] == "PciIo.Pci.Write" && first_write == names.size())
            first_write = i;
    }
    EXPECT_LT(last_disconnect, first_write);
}

TEST_F(PciShutOff, NoHandlesNoWork)
{
    struct empty_case {
        const char *name;
        EFI_STATUS probe; // what the size probe answers
    };
    const empty_case cases[] = {
        {"EFI_NOT_FOUND", EFI_NOT_FOUND},
        {"EFI_SUCCESS without handles", EFI_SUCCESS},
    };
    for (const empty_case &c : cases) {
        SCOPED_TRACE(c.name);
        fw = &fake::start();
        // A fake without devices covers EFI_NOT_FOUND by itself. For the other row a bridge exists
        // but the probe is forced to EFI_SUCCESS, where a size probe with handles to report would
        // answer EFI_BUFFER_TOO_SMALL; the code must then stop without allocating.
        if (c.probe == EFI_SUCCESS) {
            fake::add_pci_device("bridge", {0, 0, 1, 0}, pci_bridge, io_memory_master);
            fake::fail(fake::LocateHandle, EFI_SUCCESS);
        }
        quiesce_pci_devices();
        EXPECT_EQ(fake::call_names(), std::vector<std::string>{"LocateHandle"});
        EXPECT_TRUE(fw->pool_requests.empty());
        EXPECT_TRUE(fw->console.empty());
    }
}

TEST_F(PciShutOff, HandleListFailuresPrintOneLine)
{
    struct list_case {
        const char *name;
        const fake::service *service;
        uint32_t nth;
        std::u16string console;
        size_t locate_calls;
    };
    // The first LocateHandle call asks for the size and the second fills the buffer. Failing the
    // second is the row in which a buffer has already been allocated, so the empty-pool check
    // below matters most there.
    const list_case cases[] = {
        {"size probe", &fake::LocateHandle, 1, locate_error, 1},
        {"buffer", &fake::AllocatePool, 1, allocation_error, 1},
        {"handle list", &fake::LocateHandle, 2, locate_error, 2},
    };
    for (const list_case &c : cases) {
        SCOPED_TRACE(c.name);
        fw = &fake::start();
        add_topology();
        fake::fail(*c.service, EFI_OUT_OF_RESOURCES).on_call(c.nth);
        quiesce_pci_devices();
        EXPECT_EQ(fake::console_text(), c.console);
        EXPECT_EQ(fake::calls(fake::LocateHandle), c.locate_calls);
        EXPECT_EQ(fake::calls(fake::HandleProtocol), 0u);
        EXPECT_TRUE(fake::pci().writes.empty());
        EXPECT_TRUE(fw->pool.empty()) << "the handle buffer is freed";
    }
}

// A failed query skips its handle in that pass only; a failed write prints
// and the next bridge is still served.
TEST_F(PciShutOff, AFailedQuerySkipsTheHandleInThatPassOnly)
{
    enum class device { network, bridge, root_bridge };
    struct skip_case {
        const char *name;
        const fake::service *service;
        uint32_t nth; // of the calls aimed at the device
        device aimed;
        bool disconnected;
        bool root_bridge_cleared, bridge_cleared;
        std::u16string console;
    };
    // The calls are counted per device. For the bridge on bus 2, PciIoRead 1 and 2 are the class
    // word in each pass and 3 is the command word. A failure in the second pass therefore leaves
    // it disconnected but still mastering, whereas one in the first pass leaves the network
    // controller connected and both bridges cleared. The root bridge stays connected because it is
    // on bus 0.
    const skip_case cases[] = {
        {"protocol, first pass", &fake::HandleProtocol, 1, device::network, false, true, true, u""},
        {"location", &fake::PciIoGetLocation, 1, device::network, false, true, true, u""},
        {"class word, first pass", &fake::PciIoRead, 1, device::network, false, true, true, u""},
        {"protocol, second pass", &fake::HandleProtocol, 2, device::bridge, true, true, false, u""},
        {"class word, second pass", &fake::PciIoRead, 2, device::bridge, true, true, false, u""},
        {"command word", &fake::PciIoRead, 3, device::bridge, true, true, false, u""},
        {"write", &fake::PciIoWrite, 1, device::root_bridge, false, false, true, write_error},
    };
    for (const skip_case &c : cases) {
        SCOPED_TRACE(c.name);
        fw = &fake::start();
        const topology t = add_topology();
        fake::pci_device &aimed = c.aimed == device::network  ? *t.nic
                                  : c.aimed == device::bridge ? *t.bridge
                                                              : *t.root_bridge;
        // The reference is kept so that the hit count can be read after the run.
        fake::failure &f = fake::fail(*c.service, EFI_OUT_OF_RESOURCES).on_call(c.nth);
        // Protocol methods are aimed at their instance, HandleProtocol at the handle.
        f.for_handle(c.service == &fake::HandleProtocol ? aimed.handle : static_cast<EFI_HANDLE>(&aimed.protocol));

        quiesce_pci_devices();

        EXPECT_EQ(f.hits, 1u) << "the failure was reached";
        EXPECT_EQ(!aimed.connected, c.disconnected);
        EXPECT_EQ(t.root_bridge->word(command_offset) & bus_master, c.root_bridge_cleared ? 0 : bus_master);
        EXPECT_EQ(t.bridge->word(command_offset) & bus_master, c.bridge_cleared ? 0 : bus_master);
        EXPECT_FALSE(t.idle_bridge->connected) << "the other handles are served";
        EXPECT_EQ(fake::console_text(), c.console);
    }
}

TEST(PciShutOffSweep, EveryFailureStillFreesTheHandleBuffer)
{
    // The total works out at 41 calls. The three disconnections are the devices on buses 2, 3 and
    // 4; the three command words belong to the three bridges, and the idle one needs no write,
    // which leaves two. A firmware call added to or dropped from either pass changes this sum.
    const uint32_t total = fake::sweep([] { add_topology(); }, [] { quiesce_pci_devices(); },
                                       [](const fake::sweep_step &) {
                                           const std::u16string text = fake::console_text();
                                           EXPECT_LE(std::count(text.begin(), text.end(), u'\n'), 1)
                                               << "at most one line per failure";
                                       },
                                       EFI_OUT_OF_RESOURCES);
    // The list twice, its buffer; six handles with three queries each and
    // three disconnections; six protocols and class words again, three
    // command words and two writes.
    EXPECT_EQ(total, 3 + 6 * 3 + 3 + 6 * 2 + 3 + 2u);
}

} // namespace
