#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "console.h"
#include "fake_firmware/fake_firmware.h"
#include "memory.h"
#include "system_table.h"

namespace {

constexpr uint64_t ram_base = 0x48000000;
constexpr uint64_t page = 4096;

std::u16string console_text(const fake::firmware &fw)
{
    std::u16string all;
    for (const std::u16string &call : fw.console)
        all += call;
    return all;
}

// Widens byte by byte, which is right for ASCII only.
std::u16string widen(const std::string &ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

// Free memory that nothing of interest uses, so that the map has a given
// number of descriptors.
void add_filler_descriptors(size_t count)
{
    for (size_t i = 0; i < count; ++i)
        fake::add_memory(EfiReservedMemoryType, 0x10000000 + i * page, 1);
}

struct fetched_map {
    EFI_STATUS status;
    EFI_MEMORY_DESCRIPTOR *map = nullptr;
    // The key and version start as 0xdead so that tests can see whether a failed read wrote them.
    UINTN map_size = 0, desc_size = 0, map_key = 0xdead, buff_size = 0;
    uint32_t desc_ver = 0xdead;
};

fetched_map fetch()
{
    fetched_map m;
    // The request holds only pointers, so fetch_memory_map writes its answers straight into m.
    const memory_map_request request = {&m.map, &m.map_size, &m.desc_size, &m.desc_ver, &m.map_key, &m.buff_size};
    m.status = fetch_memory_map(&request);
    return m;
}

// The caller owns the map after a successful read and must free it through boot services. After a
// failure there is nothing to free.
void release(const fetched_map &m)
{
    if (m.status == EFI_SUCCESS)
        system_table->BootServices->FreePool(m.map);
}

class FirmwareMemory : public FakeFirmwareTest {
protected:
    void TearDown() override
    {
        // KernelWindow raises the level to 10 to see the debug line; left there, later tests would
        // find that line in their console text.
        message_level_limit = 7;
        FakeFirmwareTest::TearDown();
    }
};

// The first buffer is 1280 bytes. A map is accepted only if at least 8 descriptors would still fit
// behind it; otherwise the buffer is replaced by one of the needed size plus 8 descriptors.
// buffers lists the pool requests this causes, in order.
TEST_F(FirmwareMemory, MapIsReadWithEightSpareSlots)
{
    struct map_case {
        const char *name;
        UINTN descriptor_size;
        size_t descriptors;
        UINTN needed_once; // 0: the fake reports the real need
        std::vector<size_t> buffers;
    };
    const map_case cases[] = {
        // 1280 bytes hold 24 descriptors of 40 with exactly 8 to spare.
        {"eight spare slots are enough", 40, 24, 0, {1280}},
        // 25 descriptors leave 7: read again into 1000 + 8 x 40.
        {"seven spare slots are not", 40, 25, 0, {1280, 1320}},
        // Too small first: the need the firmware reports plus 8 x 48.
        {"too small, 48-byte descriptors", 48, 62, 3000, {1280, 3384}},
        {"too small, real need", 48, 62, 0, {1280, 3360}},
    };
    for (const map_case &c : cases) {
        fake::start();
        fw = &fake::current();
        fw->map_behaviour.descriptor_size = c.descriptor_size;
        fake::add_memory(EfiConventionalMemory, 0x40000000, 0x100);
        // One less, because the conventional region above is a descriptor too.
        add_filler_descriptors(c.descriptors - 1);
        // Overrides the need reported by one too-small answer: 3000 instead of the real 62 x 48 =
        // 2976, hence a second buffer of 3000 + 384 = 3384.
        fw->map_behaviour.needed_size_once = c.needed_once;

        const fetched_map m = fetch();
        ASSERT_EQ(m.status, EFI_SUCCESS) << c.name;
        EXPECT_EQ(fw->pool_requests, c.buffers) << c.name;
        EXPECT_EQ(m.map_size, c.descriptors * c.descriptor_size) << c.name;
        EXPECT_EQ(m.desc_size, c.descriptor_size) << c.name;
        // The reported buffer size is that of the last buffer, spare room included, not the size
        // of the map in it.
        EXPECT_EQ(m.buff_size, c.buffers.back()) << c.name;
        EXPECT_EQ(m.desc_ver, 1u) << c.name;
        EXPECT_EQ(m.map_key, fw->map_key) << c.name;
        // The region added first comes back first, which shows that the map holds the firmware's
        // descriptors and not just a plausible size.
        EXPECT_EQ(m.map->Type, EfiConventionalMemory) << c.name;
        EXPECT_EQ(m.map->PhysicalStart, 0x40000000u) << c.name;
        EXPECT_EQ(m.map->NumberOfPages, 0x100u) << c.name;
        EXPECT_EQ(fw->pool.at(m.map).type, EfiLoaderData) << c.name;
        release(m);
    }
}

TEST_F(FirmwareMemory, MapKeyAndVersionSlotsMayBeNull)
{
    fake::add_memory(EfiConventionalMemory, 0x40000000, 0x100);
    EFI_MEMORY_DESCRIPTOR *map = nullptr;
    UINTN map_size = 0, desc_size = 0, buff_size = 0;
    // The two null slots are the version and the key; the other four are still filled in.
    const memory_map_request request = {&map, &map_size, &desc_size, nullptr, nullptr, &buff_size};
    ASSERT_EQ(fetch_memory_map(&request), EFI_SUCCESS);
    // One region, so one descriptor at the fake's default size of 48.
    EXPECT_EQ(map_size, 48u);
    system_table->BootServices->FreePool(map);
}

TEST_F(FirmwareMemory, FailedReadsLeaveNothingAllocated)
{
    struct failure_case {
        const char *name;
        const fake::service *service;
        // Which call of the service fails, counted from 1.
        uint32_t nth;
        EFI_STATUS injected;
    };
    const failure_case cases[] = {
        {"first buffer", &fake::AllocatePool, 1, EFI_OUT_OF_RESOURCES},
        {"buffer after too small", &fake::AllocatePool, 2, EFI_OUT_OF_RESOURCES},
        {"firmware refuses", &fake::GetMemoryMap, 1, EFI_INVALID_PARAMETER},
        {"firmware refuses the second read", &fake::GetMemoryMap, 2, EFI_INVALID_PARAMETER},
    };
    for (const failure_case &c : cases) {
        fake::start();
        add_filler_descriptors(40); // does not fit the first guess
        // Failing the second call needs a first answer that was too small, or there would be no
        // second buffer and no second read.
        fake::fail(*c.service, c.injected).on_call(c.nth);
        const fetched_map m = fetch();
        EXPECT_EQ(m.status, c.injected) << c.name;
        EXPECT_TRUE(fake::current().pool.empty()) << c.name;
        // The key and version are written only when the read succeeds.
        EXPECT_EQ(m.map_key, 0xdeadu) << c.name;
        EXPECT_EQ(m.desc_ver, 0xdeadu) << c.name;
    }
}

// A descriptor size below the 40 bytes of the record would make the walks
// read past each descriptor, and 0 would divide by zero: refused whenever a
// map comes with it, also after a first answer that was too small.
TEST_F(FirmwareMemory, ShortDescriptorSizesAreRefused)
{
    struct size_case {
        UINTN reported;
        size_t descriptors; // 40: the first read is too small
        EFI_STATUS want;
    };
    // Four descriptors fit the first buffer, so the size is judged at once; 40 take 40 x 48 = 1920
    // bytes and need another read first. 39 and 40 are the two sides of the smallest accepted
    // size.
    const size_case cases[] = {
        {0, 4, EFI_UNSUPPORTED},  {0, 40, EFI_UNSUPPORTED},  {8, 4, EFI_UNSUPPORTED},
        {32, 4, EFI_UNSUPPORTED}, {39, 40, EFI_UNSUPPORTED}, {40, 4, EFI_SUCCESS},
        {48, 4, EFI_SUCCESS},     {48, 40, EFI_SUCCESS},
    };
    for (const size_case &c : cases) {
        fake::start();
        fw = &fake::current();
        fw->map_behaviour.descriptor_size = 48;
        // The fake keeps laying out descriptors of 48 bytes and only the size it reports changes.
        fw->map_behaviour.misreport_descriptor_size = true;
        fw->map_behaviour.reported_descriptor_size = c.reported;
        add_filler_descriptors(c.descriptors);
        const fetched_map m = fetch();
        EXPECT_EQ(m.status, c.want) << c.reported << " with " << c.descriptors << " descriptors";
        // Bounds the retries: a bad size must end in an error, not in reading again and again.
        EXPECT_LE(fake::calls(fake::GetMemoryMap), 3u) << "the read ends";
        release(m);
        EXPECT_TRUE(fw->pool.empty());
    }
}

// A map said to be larger than the buffer it was read into would make every
// walk run past the buffer: refused, on the first read and on one after a
// first answer that was too small.
TEST_F(FirmwareMemory, MapsLargerThanTheirBufferAreRefused)
{
    struct size_case {
        UINTN past;
        size_t descriptors; // 40: the first read is too small
    };
    for (const size_case &c : {size_case{1, 4}, size_case{0x1000, 4}, size_case{1, 40}}) {
        fake::start();
        fw = &fake::current();
        add_filler_descriptors(c.descriptors);
        fw->map_behaviour.size_past_buffer_once = c.past;
        const fetched_map m = fetch();
        EXPECT_EQ(m.status, EFI_UNSUPPORTED) << c.past << " with " << c.descriptors << " descriptors";
        EXPECT_EQ(fake::calls(fake::GetMemoryMap), c.descriptors == 40 ? 2u : 1u);
        EXPECT_TRUE(fw->pool.empty());
        EXPECT_EQ(m.map_key, 0xdeadu);
    }
}

// Firmware need not report the descriptor size along with
// EFI_BUFFER_TOO_SMALL: the next buffer then counts its spare room in the
// smallest descriptors, and the size is checked once a map comes with it.
TEST_F(FirmwareMemory, DescriptorSizeOnlyWithTheMap)
{
    struct size_case {
        UINTN descriptor_size;
        size_t descriptors;
        EFI_STATUS want;
        std::vector<size_t> buffers;
    };
    // For 100 descriptors of 64 the map needs 6400 bytes. 6400 + 8 x 40 = 6720 leaves room for
    // only 5 more, so the last request is 6400 + 8 x 64 = 6912.
    const size_case cases[] = {
        // 40 x 48 = 1920 needed; 1920 + 8 x 40 leaves 6 slots of 48, so once more with 8 x 48.
        {48, 40, EFI_SUCCESS, {1280, 2240, 2304}},
        // 40 x 40 = 1600 needed; 1600 + 8 x 40 is enough.
        {40, 40, EFI_SUCCESS, {1280, 1920}},
        {48, 4, EFI_SUCCESS, {1280}},
        // 100 descriptors: the first answer is too small, the second has no map either.
        {64, 100, EFI_SUCCESS, {1280, 6720, 6912}},
    };
    for (const size_case &c : cases) {
        fake::start();
        fw = &fake::current();
        fw->map_behaviour.descriptor_size = c.descriptor_size;
        // With this set, a too-small answer gives the needed map size but no descriptor size.
        fw->map_behaviour.sizes_only_on_success = true;
        add_filler_descriptors(c.descriptors);
        const fetched_map m = fetch();
        EXPECT_EQ(m.status, c.want) << c.descriptor_size << " with " << c.descriptors << " descriptors";
        EXPECT_EQ(fw->pool_requests, c.buffers) << c.descriptor_size << " with " << c.descriptors << " descriptors";
        EXPECT_EQ(m.desc_size, c.descriptor_size);
        EXPECT_EQ(m.map_size, c.descriptors * c.descriptor_size);
        release(m);
    }
}

// A need so large that its spare room would pass 4 GiB: the size would wrap
// to a small buffer and the firmware would be asked for ever.
TEST_F(FirmwareMemory, NeedBeyondFourGibIsRefused)
{
    // The spare room is 8 x 40 = 0x140 bytes. 0xfffffec0 + 0x140 is exactly 4 GiB and would wrap
    // to 0, so it is the smallest need refused without asking the pool.
    for (const UINTN need : {0xffffffffu, 0xfffffec0u, 0xfffffebfu}) {
        fake::start();
        fw = &fake::current();
        fw->map_behaviour.descriptor_size = 40;
        // 40 x 40 = 1600 bytes do not fit 1280, so the first read is too small and reports the
        // need set below.
        add_filler_descriptors(40);
        fw->map_behaviour.needed_size_once = need;
        const fetched_map m = fetch();
        // 0xfffffebf + 8 x 40 is 4 GiB less one byte: asked for, and refused by the pool.
        EXPECT_EQ(m.status, EFI_OUT_OF_RESOURCES) << std::hex << need;
        // A single request shows that the refusal came before any second allocation.
        const std::vector<size_t> asked =
            need == 0xfffffebfu ? std::vector<size_t>{1280, 0xffffffff} : std::vector<size_t>{1280};
        EXPECT_EQ(fw->pool_requests, asked) << std::hex << need;
        EXPECT_TRUE(fw->pool.empty());
    }
}

TEST_F(FirmwareMemory, PagesBelowALimit)
{
    fake::add_memory(EfiConventionalMemory, 0x40000000, 0x100);
    fake::add_memory(EfiConventionalMemory, 0x5ff00000, 0x200); // up to 0x60100000
    fake::add_memory(EfiConventionalMemory, 0xfff00000, 0x100); // up to 4 GiB
    struct limit_case {
        uint32_t size, max, want;
    };
    // The limit is inclusive and the highest fitting run is taken: 5000 bytes are 2 pages, which
    // end at 4 GiB when they start at 0xffffe000. The last case fills its 256-page region
    // completely.
    const limit_case cases[] = {
        {5000, 0xffffffff, 0xffffe000},  // anywhere in the 32-bit space
        {1, 0x5fffffff, 0x5ffff000},     // the last page may end at the limit
        {4096, 0x5ffffffe, 0x5fffe000},  // a page ending past the limit may not
        {0x100000, 0x400fffff, 0x40000000},
    };
    for (const limit_case &c : cases) {
        uint32_t address = 0;
        ASSERT_EQ(allocate_pages_below(c.size, &address, c.max), EFI_SUCCESS) << std::hex << c.max;
        EXPECT_EQ(address, c.want) << std::hex << c.max;
        const std::vector<fake::page_run> want = {{c.want, (c.size + page - 1) / page}};
        EXPECT_EQ(fake::pages_in_use(), want) << std::hex << c.max;
        // The fake is not restarted in this loop, so the run is given back to leave the next case
        // the same free memory.
        free_page_range(c.size, address);
    }

    uint32_t untouched = 0x1234;
    // 0x200000 bytes are 512 pages, but only the 256 pages of the lowest region lie under this
    // limit.
    EXPECT_EQ(allocate_pages_below(0x200000, &untouched, 0x400fffff), EFI_NOT_FOUND);
    fake::fail(fake::AllocatePages, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(allocate_pages_below(4096, &untouched, 0xffffffff), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(untouched, 0x1234u) << "the output is written only on success";
}

TEST_F(FirmwareMemory, FreePageRangeRoundsUpAndSkipsSizeZero)
{
    fake::add_memory(EfiConventionalMemory, 0x40000000, 0x10);
    struct free_case {
        uint32_t size;
        uint64_t pages_freed;
    };
    // For 4097 bytes 2 pages are freed, which leaves 14 pages from 0x40002000.
    const free_case cases[] = {{1, 1}, {4096, 1}, {4097, 2}, {0x10000, 16}};
    for (const free_case &c : cases) {
        EFI_PHYSICAL_ADDRESS address = 0x40000000;
        // Takes all 16 pages at a fixed address, which works only if the previous case left none
        // of them in use.
        ASSERT_EQ(fake::allocate_pages(AllocateAddress, EfiLoaderData, 16, &address), EFI_SUCCESS);
        free_page_range(c.size, 0x40000000);
        const std::vector<fake::page_run> left =
            c.pages_freed == 16 ? std::vector<fake::page_run>{}
                                : std::vector<fake::page_run>{{0x40000000 + c.pages_freed * page, 16 - c.pages_freed}};
        EXPECT_EQ(fake::pages_in_use(), left) << c.size;
        // Frees the rest, so that the next case can allocate the whole block again.
        if (!left.empty())
            fake::free_pages(left[0].start, static_cast<UINTN>(left[0].pages));
    }
    // Counted just before, because the cases above have already made calls of their own.
    const uint32_t calls = fake::calls(fake::FreePages);
    EXPECT_EQ(free_page_range(0, 0x40000000), EFI_SUCCESS);
    EXPECT_EQ(fake::calls(fake::FreePages), calls) << "size 0 makes no call";
}

TEST_F(FirmwareMemory, FirstFitTakesTheFirstRegionInMapOrderThatHoldsTheRun)
{
    struct region {
        uint32_t type;
        uint64_t start, pages;
    };
    struct fit_case {
        const char *name;
        std::vector<region> map;
        uint32_t size, align, min;
        uint32_t failing_allocation; // 0: none
        EFI_STATUS status;
        uint32_t want;
    };
    const fit_case cases[] = {
        {"map order, not address order",
         {{EfiConventionalMemory, 0x50000000, 0x100}, {EfiConventionalMemory, 0x40000000, 0x100}},
         0x1000, 0x1000, 0, 0, EFI_SUCCESS, 0x50000000},
        {"other types and short regions are passed over",
         {{EfiBootServicesData, 0x40000000, 0x1000}, {EfiConventionalMemory, 0x41000000, 0x1},
          {EfiConventionalMemory, 0x42000000, 0x10}},
         0x2000, 0x1000, 0, 0, EFI_SUCCESS, 0x42000000},
        {"the aligned run would pass the region's end",
         {{EfiConventionalMemory, 0x40001000, 0x180}, {EfiConventionalMemory, 0x40400000, 0x200}},
         0x100000, 0x200000, 0, 0, EFI_SUCCESS, 0x40400000},
        {"aligned upwards inside the region",
         {{EfiConventionalMemory, 0x40001000, 0x400}}, 0x100000, 0x200000, 0, 0, EFI_SUCCESS, 0x40200000},
        {"the lowest address counts",
         {{EfiConventionalMemory, 0x40000000, 0x1000}}, 0x1000, 0x1000, 0x40123456, 0, EFI_SUCCESS, 0x40124000},
        {"alignment below a page is a page",
         {{EfiConventionalMemory, 0x40000000, 0x10}}, 10, 16, 0x40000010, 0, EFI_SUCCESS, 0x40001000},
        {"a refused allocation is passed over",
         {{EfiConventionalMemory, 0x40000000, 0x10}, {EfiConventionalMemory, 0x50000000, 0x10}},
         0x1000, 0x1000, 0, 1, EFI_SUCCESS, 0x50000000},
        {"every allocation refused",
         {{EfiConventionalMemory, 0x40000000, 0x10}}, 0x1000, 0x1000, 0, 1, EFI_NOT_FOUND, 0},
        {"nothing fits", {{EfiConventionalMemory, 0x40000000, 0x10}}, 0x11000, 0x1000, 0, 0, EFI_NOT_FOUND, 0},
        // Addresses are held in 32 bits: runs at or crossing 4 GiB would be
        // used through their low bits.
        {"a region above 4 GiB is passed over",
         {{EfiConventionalMemory, 0x100000000ull, 0x10000}, {EfiConventionalMemory, 0x40000000, 0x1000}},
         0x200000, 0x1000, 0, 0, EFI_SUCCESS, 0x40000000},
        {"a run that would cross 4 GiB is passed over",
         {{EfiConventionalMemory, 0xfff00000, 0x10000}, {EfiConventionalMemory, 0x40000000, 0x1000}},
         0x200000, 0x1000, 0, 0, EFI_SUCCESS, 0x40000000},
        {"a run that ends at 4 GiB is taken",
         {{EfiConventionalMemory, 0xffe00000, 0x10000}}, 0x200000, 0x1000, 0, 0, EFI_SUCCESS, 0xffe00000},
        // A region whose end wraps past 2^64 describes no memory; its end
        // would compare low and the run would land outside it.
        {"a region whose end wraps past 2^64 is passed over",
         {{EfiConventionalMemory, 0xfffffffffffff000ull, 0x2200}, {EfiConventionalMemory, 0x40000000, 0x2200}},
         0x2200000, 0x1000, 0, 0, EFI_SUCCESS, 0x40000000},
        {"so is one that starts low",
         {{EfiConventionalMemory, 0x40000000, (1ull << 52) + 0x10}, {EfiConventionalMemory, 0x50000000, 0x10}},
         0x1000, 0x1000, 0, 0, EFI_SUCCESS, 0x50000000},
        {"an aligned start would wrap past 2^64",
         {{EfiConventionalMemory, 0xfffffffffff00000ull, 0x10}, {EfiConventionalMemory, 0, 0x400}},
         0x1000, 0x200000, 0x1000, 0, EFI_SUCCESS, 0x200000},
    };
    for (const fit_case &c : cases) {
        fake::start();
        for (const region &r : c.map)
            fake::add_memory(r.type, r.start, r.pages);
        if (c.failing_allocation)
            fake::fail(fake::AllocatePages, EFI_NOT_FOUND).on_call(c.failing_allocation);
        uint32_t address = 0xdead;
        EXPECT_EQ(allocate_first_fit_above(c.size, c.align, &address, c.min), c.status) << c.name;
        EXPECT_TRUE(fake::current().pool.empty()) << c.name << ": the map is freed";
        if (c.status != EFI_SUCCESS) {
            EXPECT_EQ(address, 0xdeadu) << c.name;
            EXPECT_TRUE(fake::pages_in_use().empty()) << c.name;
            continue;
        }
        EXPECT_EQ(address, c.want) << c.name;
        const std::vector<fake::page_run> want = {{c.want, (c.size + page - 1) / page}};
        EXPECT_EQ(fake::pages_in_use(), want) << c.name;
        free_page_range(c.size, address);
    }
}

TEST_F(FirmwareMemory, FirstFitPassesOnAFailedMapRead)
{
    fake::add_memory(EfiConventionalMemory, 0x40000000, 0x10);
    fake::fail(fake::GetMemoryMap, EFI_INVALID_PARAMETER);
    uint32_t address = 0;
    // The status of the failed read comes back unchanged, so it is not mistaken for EFI_NOT_FOUND,
    // which means that no region fits.
    EXPECT_EQ(allocate_first_fit_above(0x1000, 0x1000, &address, 0), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fw->pool.empty());
}

// A block of 0x2200 pages is allocated, the kernel base is put on a 2 MiB boundary, and the pages
// around the 32 MiB window at base + 0x3000 are given back. The base may lie below the block as
// long as the window does not.
TEST_F(FirmwareMemory, KernelWindow)
{
    struct window_case {
        uint32_t block;
        uint32_t kernel_base;
        std::vector<fake::page_run> frees;
        bool moved_message;
    };
    // Block 0x40003000 keeps base 0x40000000, because the window starts exactly at the block.
    // Block 0x40004000 starts past that point, so the base moves to 0x40200000 and the window to
    // 0x40203000: 511 pages are freed in front and 1 behind. The freed pages add up to 0x200 in
    // each case, the block less the window.
    const window_case cases[] = {
        {0x40000000, 0x40000000, {{0x40000000, 3}, {0x42003000, 509}}, false},
        {0x40003000, 0x40000000, {{0x42003000, 512}}, false},
        {0x40004000, 0x40200000, {{0x40004000, 511}, {0x42203000, 1}}, true},
        {0x401ff000, 0x40200000, {{0x401ff000, 4}, {0x42203000, 508}}, true},
    };
    for (const window_case &c : cases) {
        fake::start();
        fw = &fake::current();
        // High enough for the DEBUG line, which the expected text includes.
        message_level_limit = 10;
        // Lies below the block but is not free memory, so neither the block nor the base may be
        // taken from it.
        fake::add_memory(EfiBootServicesData, 0x3f000000, 0x1000);
        fake::add_memory(EfiConventionalMemory, c.block, 0x2200);

        uint32_t run = 0, reserve = 0, reserve_size = 0;
        ASSERT_EQ(reserve_kernel_region(&run, &reserve, &reserve_size), EFI_SUCCESS) << std::hex << c.block;
        EXPECT_EQ(reserve, c.kernel_base + 0x3000) << std::hex << c.block;
        EXPECT_EQ(reserve_size, 0x2000000u);
        EXPECT_EQ(run, c.kernel_base + 0x8000) << std::hex << c.block;
        EXPECT_EQ(fw->page_frees, c.frees) << std::hex << c.block;
        // 0x2000 pages are the 0x2000000 bytes in reserve_size.
        const std::vector<fake::page_run> window = {{reserve, 0x2000}};
        EXPECT_EQ(fake::pages_in_use(), window) << std::hex << c.block << ": only the window stays allocated";

        char text[200];
        std::u16string want;
        if (c.moved_message) {
            std::snprintf(text, sizeof text, "EFI stub: Free memory starts at 0x%x, setting kernel_base to 0x%x\n",
                          c.block, c.kernel_base);
            want += widen(text);
        }
        std::snprintf(text, sizeof text, "EFI stub: DEBUG: image addr == 0x%x, reserve_addr == 0x%x\n", run,
                      reserve);
        want += widen(text);
        // The console receives CR LF where the formatted text has LF. After the insertion the LF
        // stands at at + 1, so the step of 2 passes it; a smaller step would find the same LF for
        // ever.
        for (size_t at = 0; (at = want.find(u'\n', at)) != std::u16string::npos; at += 2)
            want.insert(at, 1, u'\r');
        EXPECT_EQ(console_text(*fw), want) << std::hex << c.block;

        free_page_range(0x2000000, reserve);
    }
}

TEST_F(FirmwareMemory, KernelWindowFailure)
{
    // One page short of the 0x2200 that the block needs. The 0x2000 of the window alone would fit,
    // but that is not enough.
    fake::add_memory(EfiConventionalMemory, 0x40000000, 0x21ff);
    uint32_t run = 1, reserve = 2, size = 3;
    EXPECT_EQ(reserve_kernel_region(&run, &reserve, &size), EFI_NOT_FOUND);
    EXPECT_EQ(console_text(*fw), u"EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
    // The starting values 1, 2 and 3 show that no output is written on failure.
    EXPECT_EQ(run, 1u);
    EXPECT_EQ(reserve, 2u);
    EXPECT_EQ(size, 3u);
}

TEST_F(FirmwareMemory, RelocateImageBlock)
{
    // Real memory is needed here, because the image is copied and compared through its addresses.
    ASSERT_TRUE(fake::map_ram(ram_base, 0x100000));
    EFI_PHYSICAL_ADDRESS old_image = ram_base;
    ASSERT_EQ(fake::allocate_pages(AllocateAddress, EfiLoaderCode, 3, &old_image), EFI_SUCCESS);
    uint8_t *old_bytes = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(old_image));
    // Multiplying by 7 makes the bytes repeat only every 256, so a copy that starts a few bytes
    // off does not compare equal.
    for (size_t i = 0; i < 3 * page; ++i)
        old_bytes[i] = static_cast<uint8_t>(i * 7);

    // At the preferred address when it is free.
    uint32_t image = static_cast<uint32_t>(old_image);
    // The image size and the block size are separate: 0x2345 bytes are copied into a block of
    // 0x4000.
    ASSERT_EQ(relocate_image_block(&image, 0x2345, 0x4000, ram_base + 0x80000, 0x1000, 0), EFI_SUCCESS);
    EXPECT_EQ(image, ram_base + 0x80000);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(static_cast<uintptr_t>(image)), old_bytes, 0x2345), 0);

    // Else first fit above the lowest address.
    uint32_t second = static_cast<uint32_t>(old_image);
    // The preferred address is still held by the first copy, so the search takes over: ram_base +
    // 1 rounded up to 0x10000 gives ram_base + 0x10000.
    ASSERT_EQ(relocate_image_block(&second, 0x1000, 0x1000, ram_base + 0x80000, 0x10000, ram_base + 1), EFI_SUCCESS);
    EXPECT_EQ(second, ram_base + 0x10000);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(static_cast<uintptr_t>(second)), old_bytes, 0x1000), 0);
    // Three runs: the old image and the two copies. Relocation does not free its source, which
    // stays the caller's.
    EXPECT_EQ(fake::pages_in_use().size(), 3u) << "the old pages stay allocated";

    struct refused_case {
        uint32_t *address;
        uint32_t image_size, block_size;
    };
    uint32_t any = static_cast<uint32_t>(old_image);
    // In order: no address, an empty image, an empty block, and an image larger than its block.
    const refused_case refused[] = {{nullptr, 1, 1}, {&any, 0, 1}, {&any, 1, 0}, {&any, 2, 1}};
    for (const refused_case &c : refused)
        EXPECT_EQ(relocate_image_block(c.address, c.image_size, c.block_size, 0, 0, 0), EFI_INVALID_PARAMETER);
    // Bad arguments are refused without a message; the error line is for failed allocations.
    EXPECT_TRUE(fw->console.empty());

    uint32_t third = static_cast<uint32_t>(old_image);
    // The block of 2 MiB is larger than the whole 1 MiB of RAM, so both the preferred address and
    // the search fail.
    EXPECT_EQ(relocate_image_block(&third, 1, 0x200000, ram_base, 0x1000, 0), EFI_NOT_FOUND);
    EXPECT_EQ(third, old_image) << "unchanged on failure";
    EXPECT_EQ(console_text(*fw), u"EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");

    // Frees by block size: the image's 0x2345 bytes would round up to only 3 of the 4 pages.
    free_page_range(0x4000, image);
    free_page_range(0x1000, second);
    fake::free_pages(old_image, 3);
}

} // namespace
