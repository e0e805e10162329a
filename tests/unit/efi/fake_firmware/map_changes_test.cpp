// Map changes at chosen calls: they land where they are aimed, once, and make
// the key that the stub read before them stale.
#include <gtest/gtest.h>

#include <vector>

#include "fake_firmware.h"
#include "fake_map_changes.h"
#include "system_table.h"

namespace {

struct map_read {
    EFI_STATUS status;
    UINTN size, key;
};

// The descriptors go into a static buffer that the next call overwrites; only the status, the size
// and the key outlive a call.
map_read read_map()
{
    static uint8_t buffer[1024];
    map_read r{0, sizeof buffer, 0};
    UINTN desc_size;
    uint32_t version;
    r.status = system_table->BootServices->GetMemoryMap(&r.size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer),
                                                        &r.key, &desc_size, &version);
    return r;
}

TEST_F(FakeFirmwareTest, AChangeBeforeTheExitMakesTheKeyStaleOnce)
{
    fake::add_memory(EfiConventionalMemory, 0x40000000, 16);
    map_read first = read_map();
    // The change runs inside the first ExitBootServices, before the key is judged, so a key that
    // was current when passed is already stale. The new region costs one 48-byte descriptor in the
    // next read.
    fake::change_map_before(fake::ExitBootServices, 1,
                            [] { fake::add_memory(EfiRuntimeServicesData, 0x50000000, 1, EFI_MEMORY_RUNTIME); });
    EXPECT_EQ(system_table->BootServices->ExitBootServices(fake::image_handle(), first.key), EFI_INVALID_PARAMETER);
    map_read second = read_map();
    EXPECT_EQ(second.size, first.size + 48) << "the change shows in the next read";
    EXPECT_NE(second.key, first.key);
    EXPECT_EQ(system_table->BootServices->ExitBootServices(fake::image_handle(), second.key), EFI_SUCCESS)
        << "the change ran once";
    EXPECT_TRUE(fw->exited);
}

TEST_F(FakeFirmwareTest, ChangesBeforeMapReadsCountFromNow)
{
    fake::add_memory(EfiConventionalMemory, 0x40000000, 16);
    const map_read before = read_map();
    // The read above is not counted, so 2 and 3 mean the second and third turn of the loop. One
    // region gives 48 bytes, the added one makes 96, and two descriptors of 40 bytes make 80.
    fake::change_map_before(fake::GetMemoryMap, 2, [] { fake::add_memory(EfiReservedMemoryType, 0x60000000, 1); });
    fake::change_map_before(fake::GetMemoryMap, 3, [] { fake::current().map_behaviour.descriptor_size = 40; });
    std::vector<UINTN> sizes;
    for (int i = 0; i < 3; ++i)
        sizes.push_back(read_map().size);
    EXPECT_EQ(sizes, (std::vector<UINTN>{before.size, before.size + 48, 2 * 40}));
}

} // namespace
