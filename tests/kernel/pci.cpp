// The PCI functions behind the tree's generic ECAM host bridge, as the kernel
// finds them: for each function on the bridge's first two buses its IDs, its
// class and its command register, whose bus-master bit the EFI stub clears on
// bridges when asked to.  Configuration space is device memory, read with
// aligned accesses of the field's own width (the ECAM window allows them).
#include "bytes.h"
#include "test_kernel.h"

namespace {

constexpr uint64_t four_gib = uint64_t{1} << 32;
constexpr uint32_t bus_shift = 20;  // ECAM: 1 MiB per bus, 32 KiB per device, 4 KiB per function
constexpr uint32_t device_shift = 15;
constexpr uint32_t function_shift = 12;
constexpr uint32_t devices_per_bus = 32;
constexpr uint32_t functions_per_device = 8;
constexpr uint32_t buses_scanned = 2;

constexpr uint32_t config_vendor = 0x00;
constexpr uint32_t config_device = 0x02;
constexpr uint32_t config_command = 0x04;
constexpr uint32_t config_class = 0x0a;  // base class in the high byte, sub-class in the low
constexpr uint32_t config_header_type = 0x0e;
constexpr uint32_t config_secondary_bus = 0x19;
constexpr uint32_t config_subordinate_bus = 0x1a;
constexpr uint32_t command_bus_master = 1u << 2;
constexpr uint32_t header_multi_function = 0x80;
constexpr uint32_t class_pci_bridge = 0x0604;

uint32_t config_read16(uint32_t function, uint32_t offset)
{
    return *reinterpret_cast<const volatile uint16_t *>(function + offset);
}

uint32_t config_read8(uint32_t function, uint32_t offset)
{
    return *reinterpret_cast<const volatile uint8_t *>(function + offset);
}

bool function_present(uint32_t function)
{
    uint32_t vendor = config_read16(function, config_vendor);
    return vendor != 0xffff && vendor != 0;
}

// "pci.BB:DD.F=VVVV:DDDD class=CCCC command=XXXX bus-master=on|off", and for a
// bridge the buses behind it.
void report_function(report_buffer &r, uint32_t function, uint32_t bus, uint32_t device, uint32_t fn)
{
    report_text(r, "pci.");
    report_hex_width(r, bus, 2);
    report_text(r, ":");
    report_hex_width(r, device, 2);
    report_text(r, ".");
    report_hex_width(r, fn, 1);
    report_text(r, "=");
    report_hex_width(r, config_read16(function, config_vendor), 4);
    report_text(r, ":");
    report_hex_width(r, config_read16(function, config_device), 4);
    uint32_t class_code = config_read16(function, config_class);
    uint32_t command = config_read16(function, config_command);
    report_field_text(r, "class", "");
    report_hex_width(r, class_code, 4);
    report_field_text(r, "command", "");
    report_hex_width(r, command, 4);
    report_field_text(r, "bus-master", (command & command_bus_master) != 0 ? "on" : "off");
    if (class_code == class_pci_bridge) {
        report_field_text(r, "buses", "");
        report_hex_width(r, config_read8(function, config_secondary_bus), 2);
        report_text(r, "-");
        report_hex_width(r, config_read8(function, config_subordinate_bus), 2);
    }
    report_end_line(r);
}

void scan_bus(report_buffer &r, uint32_t bus_base, uint32_t bus)
{
    for (uint32_t device = 0; device < devices_per_bus; ++device) {
        uint32_t first = bus_base + (device << device_shift);
        if (!function_present(first))
            continue;
        bool multi = (config_read8(first, config_header_type) & header_multi_function) != 0;
        for (uint32_t fn = 0; fn < (multi ? functions_per_device : 1); ++fn) {
            uint32_t function = first + (fn << function_shift);
            if (function_present(function))
                report_function(r, function, bus, device, fn);
        }
    }
}

} // namespace

void report_pci(report_buffer &r, const tree_facts &facts)
{
    if (!facts.sound || facts.ecam_reg.data == nullptr)
        return;
    uint32_t ac = facts.address_cells;
    uint32_t sc = facts.size_cells;
    report_key(r, "pci.ecam");
    if (ac == 0 || ac > 2 || sc == 0 || sc > 2 || facts.ecam_reg.length < 4 * (ac + sc)) {
        report_key_text(r, "error", "reg");
        return;
    }
    uint64_t base = read_be_cells(facts.ecam_reg.data, ac);
    uint64_t size = read_be_cells(facts.ecam_reg.data + 4 * ac, sc);
    uint32_t first_bus = 0;
    uint32_t last_bus = 0xff;
    if (facts.ecam_bus_range.data != nullptr && facts.ecam_bus_range.length == 8) {
        first_bus = read_be32(facts.ecam_bus_range.data);
        last_bus = read_be32(facts.ecam_bus_range.data + 4);
    }
    report_hex64(r, base);
    report_field_hex64(r, "size", size);
    report_field_text(r, "buses", "");
    report_hex_width(r, first_bus, 2);
    report_text(r, "-");
    report_hex_width(r, last_bus, 2);
    if (base >= four_gib || size > four_gib - base) {
        report_error(r, "above-4g");
        return;
    }
    if (first_bus > last_bus || last_bus > 0xff || size < (uint64_t{1} << bus_shift)) {
        report_error(r, "bus-range");
        return;
    }
    report_end_line(r);
    uint64_t window_buses = size >> bus_shift;
    for (uint32_t i = 0; i < buses_scanned && first_bus + i <= last_bus && i < window_buses; ++i)
        scan_bus(r, static_cast<uint32_t>(base) + (i << bus_shift), first_bus + i);
}
