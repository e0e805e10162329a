// The fake must catch what the stub's tests rely on it to catch.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>

#include "fake_firmware.h"
#include "system_table.h"

namespace {

// Free guest memory under qemu-arm, well away from the program, its libraries
// and its stack.
constexpr uint64_t ram_base = 0x48000000;

TEST(FakeFirmware, LedgerCatchesLeaksDoubleFreesAndOverruns)
{
    EXPECT_NONFATAL_FAILURE(
        {
            fake::start();
            void *buffer = nullptr;
            EXPECT_EQ(fake::allocate_pool(EfiLoaderData, 24, &buffer), EFI_SUCCESS);
            fake::stop();
        },
        "pool buffer of 24 bytes (type 2) leaked");

    EXPECT_NONFATAL_FAILURE(
        {
            fake::start();
            void *buffer = nullptr;
            EXPECT_EQ(fake::allocate_pool(EfiLoaderData, 8, &buffer), EFI_SUCCESS);
            EXPECT_EQ(fake::free_pool(buffer), EFI_SUCCESS);
            EXPECT_EQ(fake::free_pool(buffer), EFI_INVALID_PARAMETER);
            fake::stop();
        },
        "double free");

    EXPECT_NONFATAL_FAILURE(
        {
            fake::start();
            void *buffer = nullptr;
            EXPECT_EQ(fake::allocate_pool(EfiLoaderData, 8, &buffer), EFI_SUCCESS);
            static_cast<char *>(buffer)[8] = 0;
            fake::free_pool(buffer);
            fake::stop();
        },
        "wrote past the end");

    EXPECT_NONFATAL_FAILURE(
        {
            fake::start();
            fake::add_memory(EfiConventionalMemory, 0x40000000, 16);
            EFI_PHYSICAL_ADDRESS address = 0xffffffff;
            EXPECT_EQ(fake::allocate_pages(AllocateMaxAddress, EfiLoaderData, 2, &address), EFI_SUCCESS);
            fake::stop();
        },
        "2 pages at 0x4000e000 leaked");

    EXPECT_NONFATAL_FAILURE(
        {
            fake::start();
            fake::add_memory(EfiConventionalMemory, 0x40000000, 16);
            EFI_PHYSICAL_ADDRESS address = 0xffffffff;
            EXPECT_EQ(fake::allocate_pages(AllocateMaxAddress, EfiLoaderData, 2, &address), EFI_SUCCESS);
            EXPECT_EQ(fake::free_pages(address, 2), EFI_SUCCESS);
            EXPECT_EQ(fake::free_pages(address, 1), EFI_NOT_FOUND);
            fake::stop();
        },
        "double free");
}

TEST_F(FakeFirmwareTest, InjectedFailureHitsOnlyTheNthCall)
{
    fake::fail_call(fake::service::allocate_pool, 2, EFI_OUT_OF_RESOURCES);
    void *first = nullptr, *second = nullptr, *third = nullptr;
    EXPECT_EQ(fake::allocate_pool(EfiLoaderData, 4, &first), EFI_SUCCESS);
    EXPECT_EQ(fake::allocate_pool(EfiLoaderData, 4, &second), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(second, nullptr) << "a failed call has no effect";
    EXPECT_EQ(fake::allocate_pool(EfiLoaderData, 4, &third), EFI_SUCCESS);
    EXPECT_EQ(fake::calls(fake::service::allocate_pool), 3u);
    fake::free_pool(first);
    fake::free_pool(third);
}

TEST_F(FakeFirmwareTest, TablesReachTheFake)
{
    ASSERT_EQ(system_table, &fw->system_table);
    EXPECT_EQ(system_table->Hdr.Signature, 0x5453595320494249ull);
    system_table->ConOut->OutputString(system_table->ConOut, u"hi");
    EXPECT_EQ(fw->console, std::vector<std::u16string>{u"hi"});
}

TEST_F(FakeFirmwareTest, MappedRamIsRealMemoryAtItsGuestAddress)
{
    ASSERT_TRUE(fake::map_ram(ram_base, 0x100000));
    EFI_PHYSICAL_ADDRESS address = ram_base + 0x7ffff;
    ASSERT_EQ(fake::allocate_pages(AllocateMaxAddress, EfiLoaderData, 4, &address), EFI_SUCCESS);
    EXPECT_EQ(address, ram_base + 0x80000 - 4 * 4096) << "highest pages ending at or below the limit";
    std::memset(reinterpret_cast<void *>(static_cast<uintptr_t>(address)), 0x5a, 4 * 4096);
    EXPECT_EQ(fake::pages_in_use(), (std::vector<fake::page_run>{{address, 4}}));
    EXPECT_EQ(fake::free_pages(address, 4), EFI_SUCCESS);
    EXPECT_TRUE(fake::pages_in_use().empty());
}

} // namespace
