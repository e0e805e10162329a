// The fake's services answer as the firmware interface defines them, so that
// what the stub's tests see is what firmware would do.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>

#include "cpu_registers.h"
#include "fake_firmware.h"
#include "handoff.h"
#include "system_table.h"

namespace {

// The two GUIDs differ in Data1 alone, which is why that one number is enough to tell entries
// apart in the expected lists below.
constexpr EFI_GUID guid_a = {0xaaaaaaaa, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID guid_b = {0xbbbbbbbb, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
// The tests use only the addresses of these integers, as tables, as interfaces and once as a wrong
// handle, so their values and type do not matter.
int table_1, table_2, table_3;

// One table list lives through all the rows, so each row starts from what the row before it left.
// Reordering or dropping a row changes the expected result of those after it.
TEST_F(FakeFirmwareTest, ConfigurationTablesAreAddedReplacedAndRemoved)
{
    struct step {
        const EFI_GUID *guid;
        void *table;
        EFI_STATUS want;
        std::vector<std::pair<uint32_t, void *>> after; // Data1 of each GUID, and its table
    };
    // Replacing keeps the entry's place: guid_a stays first when table_1 becomes table_3. Removing
    // closes the gap: once guid_a is gone, guid_b moves from index 1 to index 0. The failing rows
    // repeat the list before them, since a refused call must change nothing.
    const step steps[] = {
        {&guid_a, nullptr, EFI_NOT_FOUND, {}},
        {&guid_a, &table_1, EFI_SUCCESS, {{0xaaaaaaaa, &table_1}}},
        {&guid_b, &table_2, EFI_SUCCESS, {{0xaaaaaaaa, &table_1}, {0xbbbbbbbb, &table_2}}},
        {&guid_a, &table_3, EFI_SUCCESS, {{0xaaaaaaaa, &table_3}, {0xbbbbbbbb, &table_2}}},
        {&guid_a, nullptr, EFI_SUCCESS, {{0xbbbbbbbb, &table_2}}},
        {&guid_a, nullptr, EFI_NOT_FOUND, {{0xbbbbbbbb, &table_2}}},
        {nullptr, &table_1, EFI_INVALID_PARAMETER, {{0xbbbbbbbb, &table_2}}},
        {&guid_b, nullptr, EFI_SUCCESS, {}},
    };
    for (const step &s : steps) {
        // Calling through the system table also checks that the fake has put its function in
        // BootServices; the direct calls further down would not notice a missing pointer.
        EXPECT_EQ(system_table->BootServices->InstallConfigurationTable(s.guid, s.table), s.want);
        std::vector<std::pair<uint32_t, void *>> got;
        for (UINTN i = 0; i < system_table->NumberOfTableEntries; ++i)
            got.push_back({system_table->ConfigurationTable[i].VendorGuid.Data1,
                           system_table->ConfigurationTable[i].VendorTable});
        EXPECT_EQ(got, s.after);
    }

    // The last row left the list empty, so exactly max_configuration_tables entries fit.
    // add_firmware_table appends without looking for the GUID, which lets guid_b fill every slot;
    // one more call would report a test failure instead of a status.
    for (size_t i = 0; i < fake::max_configuration_tables; ++i)
        fake::add_firmware_table(guid_b, &table_1);
    EXPECT_EQ(fake::install_configuration_table(&guid_a, &table_1), EFI_OUT_OF_RESOURCES);
    // The lookup by GUID comes before the check for room, so a full list refuses only a GUID it
    // does not hold yet.
    EXPECT_EQ(fake::install_configuration_table(&guid_b, &table_2), EFI_SUCCESS) << "replacing needs no room";
    // Only the entry at the lowest index was replaced, and the lookup stops at that same entry;
    // the copies behind it still hold table_1.
    EXPECT_EQ(fake::installed_table(guid_b), &table_2) << "the first entry of the GUID";
}

TEST_F(FakeFirmwareTest, RegistryFindsHandlesAndProtocols)
{
    // The order of creation matters: the searches below expect gop_1 before gop_2.
    EFI_HANDLE gop_1 = fake::add_handle("gop 1"), gop_2 = fake::add_handle("gop 2");
    fake::install_protocol(gop_1, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &table_1);
    fake::install_protocol(gop_2, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &table_2);
    fake::install_protocol(gop_2, EFI_CONSOLE_OUT_DEVICE_GUID, &table_3);

    void *interface = nullptr;
    EXPECT_EQ(fake::handle_protocol(gop_2, &EFI_CONSOLE_OUT_DEVICE_GUID, &interface), EFI_SUCCESS);
    EXPECT_EQ(interface, &table_3);
    EXPECT_EQ(fake::handle_protocol(gop_1, &EFI_CONSOLE_OUT_DEVICE_GUID, &interface), EFI_UNSUPPORTED);
    EXPECT_EQ(fake::handle_protocol(gop_1, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr), EFI_INVALID_PARAMETER);
    // An address that add_handle never gave is treated as a mistake of the caller and fails the
    // running test. EXPECT_NONFATAL_FAILURE catches that failure, and itself passes only if there
    // is exactly one and its text contains the given words.
    EXPECT_NONFATAL_FAILURE(fake::handle_protocol(&interface, &guid_a, &interface), "which is no handle");

    EXPECT_EQ(fake::locate_protocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
    EXPECT_EQ(interface, &table_1) << "the first handle made";
    EXPECT_EQ(fake::locate_protocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface), EFI_NOT_FOUND);
    // The pointer still held table_1 from the search before, so null here shows that a failed
    // search clears the output.
    EXPECT_EQ(interface, nullptr);

    // The size probe, a buffer one handle short, the list.
    UINTN size = 0;
    // Sizes are in bytes and a handle takes 4 of them on this 32-bit target, so the two graphics
    // handles need 8.
    EXPECT_EQ(fake::locate_handle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 8u);
    EFI_HANDLE handles[3] = {};
    size = 4;
    EXPECT_EQ(fake::locate_handle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, handles),
              EFI_BUFFER_TOO_SMALL);
    // A list that does not fit is not written in part, although the first handle alone would have
    // fitted in the 4 bytes.
    EXPECT_EQ(handles[0], nullptr);
    size = sizeof handles;
    EXPECT_EQ(fake::locate_handle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, handles),
              EFI_SUCCESS);
    // The size goes in as the room, 12 bytes for three handles, and comes back as the 8 bytes
    // used. As every call may change it, it is set again before the next one.
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(handles[0], gop_1);
    EXPECT_EQ(handles[1], gop_2);
    size = 0;
    EXPECT_EQ(fake::locate_handle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr), EFI_NOT_FOUND);
    size = 0;
    EXPECT_EQ(fake::locate_handle(AllHandles, nullptr, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 12u) << "the image's handle and the two others";

    // A protocol installed without an interface is found, and so is its null.
    fake::install_protocol(gop_1, EFI_RNG_PROTOCOL_GUID, nullptr);
    // A non-null start value is needed: a null read back afterwards can then only have been
    // written by the call.
    interface = &table_1;
    EXPECT_EQ(fake::handle_protocol(gop_1, &EFI_RNG_PROTOCOL_GUID, &interface), EFI_SUCCESS);
    EXPECT_EQ(interface, nullptr);
    interface = &table_1;
    EXPECT_EQ(fake::locate_protocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
    EXPECT_EQ(interface, nullptr);
    size = 0;
    EXPECT_EQ(fake::locate_handle(ByProtocol, &EFI_RNG_PROTOCOL_GUID, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 4u);
}

// Builds one device path node: type, subtype, a 16-bit little-endian length that counts the 4-byte
// header too, then the data. The high length byte is fixed at 0, so the data may have at most 251
// bytes. Two bytes of data give a length of 6.
std::vector<uint8_t> node(uint8_t type, uint8_t subtype, std::vector<uint8_t> data)
{
    std::vector<uint8_t> bytes = {type, subtype, static_cast<uint8_t>(4 + data.size()), 0};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

std::vector<uint8_t> path_of(std::initializer_list<std::vector<uint8_t>> nodes)
{
    std::vector<uint8_t> path;
    for (const std::vector<uint8_t> &n : nodes)
        path.insert(path.end(), n.begin(), n.end());
    // The end node for the entire path, 4 bytes long and without data. Code that walks a path
    // finds its end by this node alone, so every path needs it.
    path.insert(path.end(), {0x7f, 0xff, 4, 0});
    return path;
}

TEST_F(FakeFirmwareTest, LocateDevicePathTakesTheLongestWholeNodePrefix)
{
    // The nodes take 6, 8 and 6 bytes. The offsets in the cases follow from this: 6 behind pci,
    // and 6 + 8 = 14 behind pci and disk.
    const std::vector<uint8_t> pci = node(1, 1, {0, 1}), disk = node(3, 1, {0, 0, 0, 0}), file = node(4, 4, {'a', 0});
    EFI_HANDLE bus = fake::add_handle("bus"), drive = fake::add_handle("drive"), other = fake::add_handle("other");
    fake::install_device_path(bus, path_of({pci}));
    fake::install_device_path(drive, path_of({pci, disk}));
    fake::install_device_path(other, path_of({node(1, 1, {0, 2})}));
    // All three handles carry the protocol, so the path alone decides which one is found.
    for (EFI_HANDLE h : {bus, drive, other})
        fake::install_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, &table_1);

    struct path_case {
        const char *name;
        std::vector<uint8_t> path;
        EFI_STATUS want;
        EFI_HANDLE device;
        size_t rest; // bytes of the path before the rest
    };
    // With a whole path the rest begins at the end node, still at 14. In the last case the data
    // begins with the same two bytes as the bus's node, but the node is 7 bytes long instead of 6,
    // so it is a different node. Where nothing matches, the path pointer must stay at offset 0 and
    // the device null.
    const path_case cases[] = {
        {"the deepest handle", path_of({pci, disk, file}), EFI_SUCCESS, drive, 14},
        {"a whole path", path_of({pci, disk}), EFI_SUCCESS, drive, 14},
        {"the bus only", path_of({pci, file}), EFI_SUCCESS, bus, 6},
        {"no prefix", path_of({file}), EFI_NOT_FOUND, nullptr, 0},
        {"a part of a node is no prefix", path_of({node(1, 1, {0, 1, 9})}), EFI_NOT_FOUND, nullptr, 0},
    };
    for (const path_case &c : cases) {
        // The case is const and the protocol takes a pointer to non-const, so each case works on
        // its own copy.
        std::vector<uint8_t> path = c.path;
        auto *rest = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data());
        EFI_HANDLE device = nullptr;
        EXPECT_EQ(fake::locate_device_path(&EFI_LOAD_FILE2_PROTOCOL_GUID, &rest, &device), c.want) << c.name;
        EXPECT_EQ(device, c.device) << c.name;
        EXPECT_EQ(reinterpret_cast<uint8_t *>(rest) - path.data(), static_cast<long>(c.rest)) << c.name;
    }
    // This path matches the bus exactly, so only the protocol asked for can make the search fail.
    std::vector<uint8_t> path = path_of({pci});
    auto *rest = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data());
    EFI_HANDLE device = nullptr;
    EXPECT_EQ(fake::locate_device_path(&EFI_RNG_PROTOCOL_GUID, &rest, &device), EFI_NOT_FOUND)
        << "only handles with the protocol";
}

TEST_F(FakeFirmwareTest, VariablesAnswerFromTheStore)
{
    // Attributes 6 are boot-service and runtime access (2 + 4); 7 adds the non-volatile bit, so
    // the two variables can be told apart by their attributes.
    fake::set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {1});
    fake::set_variable(u"Long", EFI_GLOBAL_VARIABLE, 7, {1, 2, 3});
    struct variable_case {
        const char16_t *name;
        const EFI_GUID *vendor;
        UINTN size;
        EFI_STATUS want;
        UINTN size_after;
        uint32_t attributes_after;
    };
    // 0xdead is the value put in before the call, so it marks the rows where the attributes must
    // stay untouched. Names are compared with their case and together with the vendor. A buffer
    // too small for "Long" gets the needed size 3 and the attributes as well, while a buffer of 8
    // has its size cut to the 3 bytes stored.
    const variable_case cases[] = {
        {u"SecureBoot", &EFI_GLOBAL_VARIABLE, 1, EFI_SUCCESS, 1, 6},
        {u"SecureBoot", &guid_a, 1, EFI_NOT_FOUND, 1, 0xdead},
        {u"Secureboot", &EFI_GLOBAL_VARIABLE, 1, EFI_NOT_FOUND, 1, 0xdead},
        {u"Long", &EFI_GLOBAL_VARIABLE, 1, EFI_BUFFER_TOO_SMALL, 3, 7},
        {u"Long", &EFI_GLOBAL_VARIABLE, 8, EFI_SUCCESS, 3, 7},
    };
    for (const variable_case &c : cases) {
        uint8_t data[8] = {};
        UINTN size = c.size;
        uint32_t attributes = 0xdead;
        EXPECT_EQ(fake::get_variable(c.name, c.vendor, &attributes, &size, data), c.want);
        EXPECT_EQ(size, c.size_after);
        EXPECT_EQ(attributes, c.attributes_after);
        // Both stored values begin with 1, so one check serves every successful row.
        if (c.want == EFI_SUCCESS) {
            EXPECT_EQ(data[0], 1);
        }
    }
    // The size must be enough for the value: with 0 the call would answer EFI_BUFFER_TOO_SMALL
    // before it looked at the null data pointer.
    UINTN size = 1;
    EXPECT_EQ(fake::get_variable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
}

// Runtime regions are described with their attributes, and memory of the
// runtime types that the stub allocates is runtime memory.
TEST_F(FakeFirmwareTest, MemoryMapCarriesAttributesAndVirtualStarts)
{
    fake::add_memory(EfiRuntimeServicesCode, 0x8f000000, 0x10, EFI_MEMORY_RUNTIME | 0xf, 0x20000000);
    fake::add_memory(EfiConventionalMemory, 0x40000000, 0x10, 0xf);
    // AllocateAddress takes the wanted address from this variable. It is the first page of the
    // conventional region, so the allocation splits that region into 1 and 15 pages, and the map
    // has three entries instead of two.
    EFI_PHYSICAL_ADDRESS record = 0x40000000;
    ASSERT_EQ(fake::allocate_pages(AllocateAddress, EfiRuntimeServicesData, 1, &record), EFI_SUCCESS);

    EFI_MEMORY_DESCRIPTOR map[8];
    UINTN size = sizeof map, key = 0, descriptor_size = 0;
    uint32_t version = 0;
    // Entries lie descriptor_size bytes apart, 48 in the tests below. Indexing map[] as a plain
    // array is right only when that distance equals the size of the structure.
    fw->map_behaviour.descriptor_size = sizeof(EFI_MEMORY_DESCRIPTOR);
    ASSERT_EQ(fake::get_memory_map(&size, map, &key, &descriptor_size, &version), EFI_SUCCESS);
    ASSERT_EQ(size, 3 * sizeof(EFI_MEMORY_DESCRIPTOR));
    EXPECT_EQ(map[0].Attribute, EFI_MEMORY_RUNTIME | 0xf);
    EXPECT_EQ(map[0].VirtualStart, 0x20000000u);
    EXPECT_EQ(map[1].Type, EfiRuntimeServicesData);
    // The page came from a region with attributes 0xf; the runtime bit was added because of the
    // type it was allocated as.
    EXPECT_EQ(map[1].Attribute, EFI_MEMORY_RUNTIME | 0xf);
    EXPECT_EQ(map[2].Attribute, 0xfu);

    fake::free_pages(record, 1);
    size = sizeof map;
    ASSERT_EQ(fake::get_memory_map(&size, map, &key, &descriptor_size, &version), EFI_SUCCESS);
    ASSERT_EQ(size, 2 * sizeof(EFI_MEMORY_DESCRIPTOR)) << "freed, the pages join their neighbour again";
    EXPECT_EQ(map[1].Attribute, 0xfu);
}

TEST_F(FakeFirmwareTest, MemoryMapSizesOnlyWithTheMap)
{
    fake::add_memory(EfiConventionalMemory, 0x40000000, 0x10);
    fw->map_behaviour.sizes_only_on_success = true;
    // The zeros are what the checks after the size probe look for, as they show that the
    // descriptor size and version were not written.
    UINTN size = 0, key = 0, descriptor_size = 0;
    uint32_t version = 0;
    EXPECT_EQ(fake::get_memory_map(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 48u);
    EXPECT_EQ(descriptor_size, 0u);
    EXPECT_EQ(version, 0u);
    uint8_t map[48];
    // The size goes in as the probe left it, 48 bytes, which is exactly one entry.
    EXPECT_EQ(fake::get_memory_map(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map), &key, &descriptor_size,
                                   &version),
              EFI_SUCCESS);
    EXPECT_EQ(descriptor_size, 48u);
    EXPECT_EQ(version, 1u);
}

TEST_F(FakeFirmwareTest, MemoryMapSizePastItsBufferOnce)
{
    fake::add_memory(EfiConventionalMemory, 0x40000000, 0x10);
    fw->map_behaviour.size_past_buffer_once = 8;
    uint8_t map[2 * 48];
    UINTN size = sizeof map, key = 0, descriptor_size = 0;
    uint32_t version = 0;
    EXPECT_EQ(fake::get_memory_map(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map), &key, &descriptor_size,
                                   &version),
              EFI_SUCCESS);
    // The call reports success with 96 + 8 = 104 bytes for a buffer of 96. A caller that walked
    // the map by this size would leave its buffer.
    EXPECT_EQ(size, sizeof map + 8);
    size = sizeof map;
    EXPECT_EQ(fake::get_memory_map(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map), &key, &descriptor_size,
                                   &version),
              EFI_SUCCESS);
    EXPECT_EQ(size, 48u) << "once";
}

// Reads the whole map only for its key, which holds until the map changes, so callers read it
// right before they use it. There is room for 16 entries of 48 bytes; a larger map would fail the
// check. It uses EXPECT because ASSERT cannot be used in a function that returns a value.
UINTN read_map_key()
{
    uint8_t map[16 * 48];
    UINTN size = sizeof map, key = 0, descriptor_size;
    uint32_t version;
    EXPECT_EQ(fake::get_memory_map(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map), &key, &descriptor_size,
                                   &version),
              EFI_SUCCESS);
    return key;
}

TEST_F(FakeFirmwareTest, ExitBootServicesWantsTheImageAndTheCurrentKey)
{
    fake::add_memory(EfiConventionalMemory, 0x40000000, 0x10);
    const UINTN key = read_map_key();
    fake::change_memory_map();
    EXPECT_EQ(fake::exit_boot_services(fake::image_handle(), key), EFI_INVALID_PARAMETER) << "a stale key";
    EXPECT_FALSE(fw->exited);
    // The key is a fresh one, so the wrong handle is the only thing to complain about.
    EXPECT_NONFATAL_FAILURE(fake::exit_boot_services(&table_1, read_map_key()), "which is not the image's handle");
    EXPECT_EQ(fake::exit_boot_services(fake::image_handle(), read_map_key()), EFI_SUCCESS);
    EXPECT_TRUE(fw->exited);

    // Runtime services go on; boot services and the console do not.
    UINTN size = 1;
    uint8_t byte;
    // No variable of this name is stored, so EFI_NOT_FOUND is the service's ordinary answer and
    // shows that it still runs after the exit.
    EXPECT_EQ(fake::get_variable(u"X", &guid_a, nullptr, &size, &byte), EFI_NOT_FOUND);
    EXPECT_NONFATAL_FAILURE(fake::free_pool(&byte), "FreePool called after a successful ExitBootServices");
    EXPECT_NONFATAL_FAILURE(system_table->ConOut->OutputString(system_table->ConOut, u"x"),
                            "ConOut.OutputString called after");
    EXPECT_TRUE(fw->console.empty());
}

TEST_F(FakeFirmwareTest, VirtualMapIsRecordedAndTakenOnce)
{
    fake::add_memory(EfiRuntimeServicesData, 0x8f000000, 0x10, EFI_MEMORY_RUNTIME);
    fake::add_memory(EfiConventionalMemory, 0x40000000, 0x10);
    ASSERT_EQ(fake::exit_boot_services(fake::image_handle(), read_map_key()), EFI_SUCCESS);

    uint8_t entries[2 * 48] = {};
    // One descriptor is copied to the front of a zeroed 48-byte slot, because the map is handed
    // over with entries 48 bytes apart, whatever the size of the structure.
    EFI_MEMORY_DESCRIPTOR d = {EfiRuntimeServicesData, 0x8f000000, 0x20000000, 0x10, EFI_MEMORY_RUNTIME};
    std::memcpy(entries, &d, sizeof d);
    fw->virtual_map_status = EFI_UNSUPPORTED;
    auto *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(entries);
    EXPECT_EQ(fake::set_virtual_address_map(48, 48, 1, map), EFI_UNSUPPORTED) << "the scripted status";
    EXPECT_EQ(fake::set_virtual_address_map(48, 48, 1, map), EFI_UNSUPPORTED) << "and only once";
    // Calls that were refused are recorded too, with the bytes of the map and not just its
    // address.
    ASSERT_EQ(fw->virtual_map_calls.size(), 2u);
    const fake::virtual_map_call &first = fw->virtual_map_calls[0];
    EXPECT_EQ(first.map_size, 48u);
    EXPECT_EQ(first.descriptor_size, 48u);
    EXPECT_EQ(first.descriptor_version, 1u);
    EXPECT_EQ(first.map, std::vector<uint8_t>(entries, entries + 48));

    // Leaving boot services and setting the virtual map cannot be undone within one fake, so each
    // further case starts a new one, adds its memory again and exits again. After this, fw must be
    // fetched anew before it is used.
    fake::start();
    fw = &fake::current();
    fake::add_memory(EfiRuntimeServicesData, 0x8f000000, 0x10, EFI_MEMORY_RUNTIME);
    ASSERT_EQ(fake::exit_boot_services(fake::image_handle(), read_map_key()), EFI_SUCCESS);
    // 48 bytes divided by entries of 40 leaves 8 over.
    EXPECT_EQ(fake::set_virtual_address_map(48, 40, 1, map), EFI_INVALID_PARAMETER) << "not a whole number of entries";
    fake::start();
    fake::add_memory(EfiRuntimeServicesData, 0x8f000000, 0x10, EFI_MEMORY_RUNTIME);
    ASSERT_EQ(fake::exit_boot_services(fake::image_handle(), read_map_key()), EFI_SUCCESS);
    // The region was added with 0x10 pages, so an entry of 0x11 no longer agrees with it, and the
    // fake fails the test, naming the entry.
    d.NumberOfPages = 0x11;
    std::memcpy(entries, &d, sizeof d);
    EXPECT_NONFATAL_FAILURE(fake::set_virtual_address_map(48, 48, 1, map), "entry 0 (type 6, 0x8f000000, 0x11 pages");
}

TEST_F(FakeFirmwareTest, RegisterDoublesAndTheHandOff)
{
    // The low five bits of CPSR are the processor mode: 0x1da gives 0x1a, HYP mode, where HSCTLR
    // may be read. 0x1df further down gives 0x1f, System mode, where the double reports the read
    // as a failure.
    fw->cpu.cpsr = 0x1da;
    fw->cpu.hsctlr = 0x30c50831;
    EXPECT_EQ(read_cpsr(), 0x1dau);
    EXPECT_EQ(read_hsctlr(), 0x30c50831u) << "in HYP mode";
    EXPECT_EQ(read_sctlr(), fw->cpu.sctlr);
    EXPECT_EQ(read_id_mmfr0(), 0x10201105u);
    fw->cpu.cpsr = 0x1df;
    EXPECT_NONFATAL_FAILURE(read_hsctlr(), "HSCTLR read in mode 0x1f");

    EXPECT_EQ(fake::run_until_handoff([] {}), std::nullopt) << "a boot that returns";
    fake::add_memory(EfiConventionalMemory, 0x40000000, 0x10);
    // This state replaces fw->cpu only when the exit succeeds: CPSR is 0x1df until then and reads
    // 0x1d3, Supervisor mode, afterwards.
    fw->cpu_after_exit = fake::processor_state{0x1d3, 0x00c50878, 0, 0x10201105};
    ASSERT_EQ(fake::exit_boot_services(fake::image_handle(), read_map_key()), EFI_SUCCESS);
    EXPECT_EQ(read_cpsr(), 0x1d3u) << "the state the firmware leaves after the exit";
    EXPECT_EQ(read_sctlr(), 0x00c50878u);
    int after = 0;
    // Control leaves the lambda inside efi_handoff_entry, and run_until_handoff gives back the
    // three arguments as plain numbers. The assignment behind the call must therefore never run,
    // which the last check confirms.
    const std::optional<fake::handoff_registers> registers = fake::run_until_handoff([&after] {
        efi_handoff_entry(0x40208000, reinterpret_cast<const void *>(0x4a000000), 0x1234);
        after = 1;
    });
    EXPECT_EQ(registers, (fake::handoff_registers{0x40208000, 0x4a000000, 0x1234}));
    EXPECT_EQ(after, 0) << "the hand-off does not return";
}

} // namespace
