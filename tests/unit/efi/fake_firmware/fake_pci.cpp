// The fake's EFI_PCI_IO_PROTOCOL instances and DisconnectController.
#include "fake_pci.h"

#include <algorithm>

namespace fake {

namespace {

// The last four words are data: RomSize (two words), RomImage and the
// padding to the record's 8-byte alignment.
// clang-format off
constexpr const char *pci_io_names[] = {
    "PollMem", "PollIo", "Mem.Read", "Mem.Write", "Io.Read", "Io.Write", "Pci.Read", "Pci.Write", "CopyMem",
    "Map", "Unmap", "AllocateBuffer", "FreeBuffer", "Flush", "GetLocation", "Attributes", "GetBarAttributes",
    "SetBarAttributes", nullptr, nullptr, nullptr, nullptr};
// clang-format on
constexpr slot_names pci_io_slots{"EFI_PCI_IO_PROTOCOL", 0, pci_io_names, std::size(pci_io_names)};
// There is one name per 4-byte slot, so the 22 entries must span all 88 bytes of the structure. A
// new member, or pointers of another size, stops the build here.
static_assert(4 * std::size(pci_io_names) == sizeof(EFI_PCI_IO_PROTOCOL));
// The size alone would not notice names in the wrong slots, so three positions are pinned as well:
// Pci.Read at slot 6, GetLocation at slot 14 and RomSize at slot 18.
static_assert(4 * 6 == offsetof(EFI_PCI_IO_PROTOCOL, Pci) && 4 * 14 == offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) &&
              4 * 18 == offsetof(EFI_PCI_IO_PROTOCOL, RomSize));

constexpr uint32_t vendor_id = 0x1af4;
constexpr uint32_t header_type_offset = 0x0e;
constexpr uint8_t bridge_header = 1;

// Finds the device by the address of its embedded protocol. That works because the deque never
// moves its elements as devices are added. A foreign pointer fails the test and gives null, which
// callers answer with EFI_INVALID_PARAMETER.
pci_device *device_of(EFI_PCI_IO_PROTOCOL *self)
{
    for (pci_device &d : pci().devices)
        if (&d.protocol == self)
            return &d;
    ADD_FAILURE() << "a PCI I/O method called on " << self << ", which is no PCI I/O instance of this firmware";
    return nullptr;
}

// The bytes a configuration access of `count` items of `width` at `offset`
// covers, or nothing when it is no access the interface allows: the widths
// of 1, 2 and 4 bytes, aligned, inside the 256 bytes.
std::optional<uint32_t> access_bytes(EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset, UINTN count)
{
    // The enumeration lists the 64-bit, FIFO and fill widths after Uint32, so this one comparison
    // refuses them all.
    if (width > EfiPciIoWidthUint32 || count == 0)
        return std::nullopt;
    const uint32_t item = 1u << width;
    // The offset is checked before the subtraction so that it cannot wrap, and dividing avoids an
    // overflow of count * item. At offset 0xf8 with 4-byte items, (256 - 248) / 4 allows two items
    // and refuses a third.
    if (offset % item || offset >= pci_config_size || count > (pci_config_size - offset) / item)
        return std::nullopt;
    return item * count;
}

// The start of a configuration access: counts the call like every service,
// then finds its device and the bytes it covers.  True, with the status to
// answer, when the call ends here.
bool answered_at_once(const service &which, EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset,
                      UINTN count, const void *buffer, EFI_STATUS &status, pci_device *&d, uint32_t &bytes)
{
    // A call that ends here has had no argument checked, and d and bytes are still unset. Callers
    // may use those two only after a false return.
    if (intercept(which, status, {.handle = self}))
        return true;
    d = device_of(self);
    const std::optional<uint32_t> covered = access_bytes(width, offset, count);
    // An unknown device or a null buffer outranks a bad range: a null buffer with a misaligned
    // offset gives EFI_INVALID_PARAMETER, not EFI_UNSUPPORTED.
    status = !d || !buffer ? EFI_INVALID_PARAMETER : !covered ? EFI_UNSUPPORTED : EFI_SUCCESS;
    if (status != EFI_SUCCESS)
        return true;
    bytes = *covered;
    return false;
}

EFI_STATUS config_read(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset, UINTN count,
                       void *buffer)
{
    EFI_STATUS status;
    pci_device *d;
    uint32_t bytes;
    if (answered_at_once(PciIoRead, self, width, offset, count, buffer, status, d, bytes))
        return status;
    // Reports a pool buffer shorter than the access before the copy runs. Buffers outside the pool
    // are not judged.
    check_output_buffer(PciIoRead, buffer, bytes);
    std::memcpy(buffer, d->config.data() + offset, bytes);
    return EFI_SUCCESS;
}

EFI_STATUS config_write(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset, UINTN count,
                        void *buffer)
{
    EFI_STATUS status;
    pci_device *d;
    uint32_t bytes;
    if (answered_at_once(PciIoWrite, self, width, offset, count, buffer, status, d, bytes))
        return status;
    const uint8_t *from = static_cast<const uint8_t *>(buffer);
    // The log takes its own copy of the bytes, so later changes to the caller's buffer do not
    // alter it. Writing the word 0x0006 at offset 4 records the bytes 06 00. Intercepted and
    // refused writes leave no entry.
    pci().writes.push_back({d, offset, width, {from, from + bytes}});
    // Configuration space is plain storage without read-only registers: even a write to the vendor
    // id sticks and is read back.
    std::memcpy(d->config.data() + offset, from, bytes);
    return EFI_SUCCESS;
}

EFI_STATUS get_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device, UINTN *function)
{
    EFI_STATUS status;
    if (intercept(PciIoGetLocation, status, {.handle = self}))
        return status;
    // All pointers are checked before the first store, so a refused call leaves every output as it
    // was.
    pci_device *d = device_of(self);
    if (!d || !segment || !bus || !device || !function)
        return EFI_INVALID_PARAMETER;
    *segment = d->location.segment;
    *bus = d->location.bus;
    *device = d->location.device;
    *function = d->location.function;
    return EFI_SUCCESS;
}

EFI_STATUS disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child)
{
    EFI_STATUS status;
    if (intercept(DisconnectController, status, {.handle = controller}))
        return status;
    const std::deque<handle_record> &handles = current().handles;
    // A handle is the address of its record, so it is looked up by comparing addresses and is
    // never dereferenced.
    if (std::none_of(handles.begin(), handles.end(),
                     [controller](const handle_record &h) { return &h == controller; })) {
        ADD_FAILURE() << "DisconnectController on " << controller << ", which is no handle of this firmware";
        return EFI_INVALID_PARAMETER;
    }
    pci_state &state = pci();
    // Logged for any known handle, whether or not a PCI device sits on it.
    state.disconnects.push_back({controller, driver, child});
    // Only a disconnect of all drivers and children clears the flag. One that names a driver or a
    // child is just logged.
    for (pci_device &d : state.devices)
        if (d.handle == controller && !driver && !child)
            d.connected = false;
    return EFI_SUCCESS;
}

} // namespace

// Little-endian: the bytes 06 01 read as 0x0106. The offset is not checked and may be at most 254,
// because two bytes are read.
uint16_t pci_device::word(uint32_t offset) const
{
    return static_cast<uint16_t>(config[offset] | config[offset + 1] << 8);
}

// The counterpart of word(), with the same limit on the offset; it bypasses the log of writes.
void pci_device::set_word(uint32_t offset, uint16_t value)
{
    config[offset] = static_cast<uint8_t>(value);
    config[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void install_disconnect_controller() { current().boot_services.DisconnectController = disconnect_controller; }

pci_device &add_pci_device(std::string name, pci_location at, uint16_t class_word, uint16_t command)
{
    pci_state &state = pci();
    // Later devices leave the table entry alone, so a replacement made after the first device
    // stays in force.
    if (state.devices.empty())
        install_disconnect_controller();
    // The returned reference and the registered protocol pointer both rely on the deque keeping
    // this element in place.
    pci_device &d = state.devices.emplace_back();
    d.name = std::move(name);
    d.location = at;
    d.set_word(offsetof(PCI_DEVICE_INDEPENDENT_REGION, VendorId), vendor_id);
    // The size already includes the new device, so the first gets the id 0x1001 and the second
    // 0x1002.
    d.set_word(offsetof(PCI_DEVICE_INDEPENDENT_REGION, DeviceId), static_cast<uint16_t>(0x1000 + state.devices.size()));
    d.set_word(PCI_COMMAND_OFFSET, command);
    d.set_word(PCI_CLASS_WORD_OFFSET, class_word);
    d.config[header_type_offset] = class_word == PCI_CLASS_WORD_BRIDGE_P2P ? bridge_header : 0;
    // The traps go in first; filling afterwards would overwrite the three working methods set
    // below.
    fill_with_traps<pci_io_slots>(&d.protocol);
    d.protocol.Pci.Read = config_read;
    d.protocol.Pci.Write = config_write;
    d.protocol.GetLocation = get_location;
    d.handle = add_handle(d.name);
    install_protocol(d.handle, EFI_PCI_IO_PROTOCOL_GUID, &d.protocol);
    return d;
}

pci_state &pci() { return extension<pci_state>(); }

} // namespace fake
