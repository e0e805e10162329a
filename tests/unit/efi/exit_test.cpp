// The exit from the boot services with its one retry, the final memory map
// in the tree, the runtime regions' virtual addresses and the virtual map,
// against the fake firmware, whose guards fail a test for any firmware call
// between the final map read and ExitBootServices and for any boot service
// after it.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "exit.h"
#include "fake_firmware/fake_firmware.h"
#include "fake_firmware/fake_map_changes.h"
#include "fdt_handoff.h"
#include "handoff_test_support.h"
#include "memory.h"
#include "options.h"
#include "system_table.h"

namespace {

void *as_pointer(uint64_t address)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

// Gives each test a running fake, and undoes the changes the tests make to the stub's global
// switches. Those outlive a test, so one left set would alter how the next test's regions are
// placed or how its exit begins.
class Exit : public FakeFirmwareTest {
protected:
    void TearDown() override
    {
        opt_novamap = 0;
        opt_disable_early_pci_dma = 0;
        flat_va_mapping = 0;
        FakeFirmwareTest::TearDown();
    }
    // Lets a loop over cases begin each one with new firmware: memory, arranged failures and call
    // counts belong to the fake that is stopped. fw must be pointed at the new fake, since the old
    // one is gone. The global switches are not touched, so a case has to set those it depends on.
    void restart()
    {
        fake::stop();
        fw = &fake::start();
    }
};

// ---- The runtime regions' virtual addresses.

struct region {
    uint32_t type;
    uint64_t start, pages;
    // Independent of the type: this flag becomes EFI_MEMORY_RUNTIME, the attribute that
    // runtime_virtual_starts selects by. That is how the memory-mapped region in the example
    // counts among the runtime ones.
    bool runtime;
};

// A map as firmware lays it out: descriptors at `stride`, the bytes past the
// 40 of the record filled with a pattern, so that copies show their length.
struct laid_out_map {
    std::vector<uint8_t> bytes;
    size_t stride;

    // The stride must be at least 40, because a whole record is copied to each slot. With 48 the
    // last 8 bytes of each slot keep the 0x5c pattern.
    laid_out_map(const std::vector<region> &regions, size_t stride_)
        : bytes(regions.size() * stride_, 0x5c), stride(stride_)
    {
        for (size_t i = 0; i < regions.size(); ++i) {
            EFI_MEMORY_DESCRIPTOR d = {};
            d.Type = regions[i].type;
            d.PhysicalStart = regions[i].start;
            // Serves as a marker as well: a test that finds it again knows that the code left this
            // descriptor alone.
            d.VirtualStart = 0x0badull << 32; // what the firmware left there
            d.NumberOfPages = regions[i].pages;
            d.Attribute = regions[i].runtime ? EFI_MEMORY_RUNTIME | 0xf : 0xf;
            std::memcpy(bytes.data() + i * stride, &d, sizeof d);
        }
    }
    // Points into bytes, so what the code under test writes through it shows up in descriptors()
    // and in comparisons of the raw bytes.
    EFI_MEMORY_DESCRIPTOR *map() { return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(bytes.data()); }
    std::vector<EFI_MEMORY_DESCRIPTOR> descriptors() const
    {
        return descriptors_of(bytes.data(), bytes.size(), stride);
    }
};

// The runtime regions of the example window, in map order, between regions
// that are not the runtime services'; the last one shows where the base
// ended.
const std::vector<region> example_regions = {
    {EfiConventionalMemory, 0x40000000, 0x10000, false},
    {EfiRuntimeServicesCode, 0x8f000000, 0x300, true},
    {EfiBootServicesData, 0x8f800000, 0x10, false},
    {EfiRuntimeServicesData, 0x8ff01000, 2, true},
    {EfiRuntimeServicesData, 0x90000000, 0x10, true},
    {EfiMemoryMappedIO, 0x90200000, 0x200, true},
    {EfiRuntimeServicesData, 0x91000000, 1, true},
};
// Worked out from the base 0x20000000. The first region takes 3 MiB, up to 0x20300000; the second
// keeps its offset 0x1000 within 64 KiB, giving 0x20301000. The third goes on the next 64 KiB,
// 0x20310000. The fourth is 2 MiB on a 2 MiB boundary, so it moves up to 0x20400000 and ends at
// 0x20600000, where the last one starts.
const std::vector<uint64_t> example_virtual_starts = {0x20000000, 0x20301000, 0x20310000, 0x20400000, 0x20600000};

struct region_map_result {
    bool fitted;
    uint32_t count;
    std::vector<EFI_MEMORY_DESCRIPTOR> map, copies;
    // The whole buffer behind the copies, guard bytes included, so tests can also see what was not
    // written.
    std::vector<uint8_t> copy_bytes;
};

// Runs build_runtime_region_map on the map in place and gathers both outputs: the map as changed
// and the copies made for the runtime services.
region_map_result build_map(laid_out_map &m, size_t capacity)
{
    // The 64 bytes past the capacity are never announced to the function, so a changed 0xee there
    // shows a write beyond the room it was given.
    std::vector<uint8_t> runtime_map(capacity + 64, 0xee);
    region_map_result r{};
    // A value that no case expects, so a count that was never written cannot pass for a result.
    // This matters most for refusals, which must report 0.
    r.count = 99;
    r.fitted = build_runtime_region_map(m.map(), m.bytes.size(), m.stride,
                                        reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(runtime_map.data()), capacity,
                                        &r.count);
    r.map = m.descriptors();
    r.copies = descriptors_of(runtime_map.data(), r.count * m.stride, m.stride);
    r.copy_bytes = runtime_map;
    return r;
}

// Keeps the map's order and selects by attribute, not by type, so one list can be compared against
// both the map and its copies.
std::vector<uint64_t> runtime_virtual_starts(const std::vector<EFI_MEMORY_DESCRIPTOR> &ds)
{
    std::vector<uint64_t> starts;
    for (const EFI_MEMORY_DESCRIPTOR &d : ds)
        if (d.Attribute & EFI_MEMORY_RUNTIME)
            starts.push_back(d.VirtualStart);
    return starts;
}

TEST_F(Exit, RuntimeRegionsArePlacedUpwardsFromTheWindowBase)
{
    // 40 is the bare record and 48 has 8 bytes after it. Code that stepped by the size of its own
    // structure instead of the reported stride would get through the first and fail the second.
    for (const size_t stride : {40u, 48u}) {
        SCOPED_TRACE(stride);
        laid_out_map m(example_regions, stride);
        const region_map_result r = build_map(m, 4096);
        ASSERT_TRUE(r.fitted);
        EXPECT_EQ(runtime_virtual_starts(r.map), example_virtual_starts);
        EXPECT_EQ(r.map[0].VirtualStart, 0x0badull << 32) << "other descriptors are left alone";
        EXPECT_EQ(r.map[2].VirtualStart, 0x0badull << 32);
        // Each copy is the whole descriptor at the firmware's stride.
        ASSERT_EQ(r.count, 5u);
        // Counts the copies while i counts the map. They drift apart at each region that is not
        // runtime: the region at index 3 is copied to slot 1.
        size_t slot = 0;
        for (size_t i = 0; i < example_regions.size(); ++i) {
            if (!example_regions[i].runtime)
                continue;
            // The map is compared as it stands after the run, so the copy must hold the new
            // VirtualStart as well as the pattern bytes at the end of the slot.
            EXPECT_EQ(std::memcmp(r.copy_bytes.data() + slot * stride, m.bytes.data() + i * stride, stride), 0) << i;
            ++slot;
        }
        EXPECT_EQ(r.copy_bytes[5 * stride], 0xee) << "nothing past the copies";
        EXPECT_EQ(runtime_va_base, 0x20000000u) << "the base is only read";
    }
}

// Each case has two regions, since the start of the second shows both how it was aligned and where
// the first one ended.
TEST_F(Exit, EachRegionIsAlignedByItsOwnPlaceAndSize)
{
    struct placement_case {
        const char *what;
        std::vector<region> regions;
        std::vector<uint64_t> virtual_starts;
    };
    // In the first three cases the first region ends at 0x20001000, so the second lands on
    // 0x20010000 or 0x20200000 depending on its alignment. In the last case 0xf000 of offset and
    // 0x1ff000 of pages end at 0x2020e000, and the next 64 KiB boundary is 0x20210000.
    const placement_case cases[] = {
        {"a region of less than 2 MiB on a 2 MiB boundary goes on 64 KiB",
         {{EfiRuntimeServicesCode, 0x8f000000, 1, true}, {EfiRuntimeServicesData, 0x90000000, 0x1ff, true}},
         {0x20000000, 0x20010000}},
        {"2 MiB or more on a 2 MiB boundary goes on 2 MiB",
         {{EfiRuntimeServicesCode, 0x8f000000, 1, true}, {EfiRuntimeServicesData, 0x90000000, 0x200, true}},
         {0x20000000, 0x20200000}},
        {"2 MiB or more elsewhere goes on 64 KiB",
         {{EfiRuntimeServicesCode, 0x8f000000, 1, true}, {EfiRuntimeServicesData, 0x90010000, 0x300, true}},
         {0x20000000, 0x20010000}},
        {"the offset within 64 KiB is kept, and counts towards the size",
         {{EfiRuntimeServicesData, 0x9000f000, 0x1ff, true}, {EfiRuntimeServicesData, 0x91000000, 1, true}},
         {0x2000f000, 0x20210000}},
    };
    for (const placement_case &c : cases) {
        SCOPED_TRACE(c.what);
        laid_out_map m(c.regions, 48);
        const region_map_result r = build_map(m, 4096);
        ASSERT_TRUE(r.fitted);
        EXPECT_EQ(runtime_virtual_starts(r.map), c.virtual_starts);
        EXPECT_EQ(runtime_virtual_starts(r.copies), c.virtual_starts);
    }
}

// Both modes give each runtime region its physical address as its virtual one. They differ in the
// copies: the flat mapping still makes all five, novamap makes none.
TEST_F(Exit, FlatMappingAndNoVirtualMap)
{
    struct mode_case {
        const char *what;
        uint8_t novamap, flat;
        uint32_t copies;
    };
    for (const mode_case &c : {mode_case{"flat", 0, 1, 5}, mode_case{"novamap", 1, 0, 0},
                               mode_case{"novamap wins over flat", 1, 1, 0}}) {
        SCOPED_TRACE(c.what);
        opt_novamap = c.novamap;
        flat_va_mapping = c.flat;
        laid_out_map m(example_regions, 48);
        // With novamap the capacity is 0, so the buffer consists of guard bytes alone and any
        // write at all would show.
        const region_map_result r = build_map(m, c.novamap ? 0 : 4096);
        ASSERT_TRUE(r.fitted) << "without copies no room is needed";
        EXPECT_EQ(r.count, c.copies);
        std::vector<uint64_t> physical;
        for (const region &g : example_regions)
            if (g.runtime)
                physical.push_back(g.start);
        // The map itself is filled in even with novamap, so the markers must be gone from its
        // runtime descriptors.
        EXPECT_EQ(runtime_virtual_starts(r.map), physical);
        EXPECT_EQ(runtime_virtual_starts(r.copies), c.copies ? physical : std::vector<uint64_t>{});
        if (!c.copies) {
            EXPECT_EQ(r.copy_bytes, std::vector<uint8_t>(r.copy_bytes.size(), 0xee));
        }
    }
}

TEST_F(Exit, EveryRunDescribesOnlyItsOwnMap)
{
    laid_out_map none({{EfiConventionalMemory, 0x40000000, 16, false}}, 48);
    // The count starts at 99 in build_map, so 0 here means that it was written.
    EXPECT_EQ(build_map(none, 4096).count, 0u) << "no runtime descriptors";

    // A remainder of the map size is no descriptor: the runtime region
    // whose record it would begin is left alone.
    laid_out_map m(example_regions, 48);
    uint32_t count = 7;
    std::vector<uint8_t> runtime_map(4096);
    // 4 * 48 + 20 is 212 bytes, which is four whole descriptors and the beginning of a fifth. Of
    // the four, those at index 1 and 3 are runtime regions, hence a count of 2.
    ASSERT_TRUE(build_runtime_region_map(m.map(), 4 * 48 + 20, 48,
                                         reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(runtime_map.data()), 4096,
                                         &count));
    EXPECT_EQ(count, 2u);
    // Index 4 is the cut-off descriptor. It does exist in the test's buffer, so a write to it
    // would replace the marker and be seen.
    EXPECT_EQ(m.descriptors()[4].VirtualStart, 0x0badull << 32);
}

// The copies fit the first map's buffer or the run is refused before it
// writes anything.
TEST_F(Exit, CopiesThatWouldNotFitAreRefusedWholly)
{
    // 240 bytes hold the five copies exactly, and 287 is one byte short of a sixth; the spare
    // bytes must not matter.
    for (const size_t capacity : {5 * 48, 5 * 48 + 47}) {
        laid_out_map m(example_regions, 48);
        EXPECT_TRUE(build_map(m, capacity).fitted) << capacity;
    }
    laid_out_map m(example_regions, 48);
    // Taken before the run, because the function works on the map in place and a refusal must
    // leave each byte as it was.
    const std::vector<uint8_t> before = m.bytes;
    // 239 bytes, one too few for the fifth copy. The four that would fit must not be written
    // either.
    const region_map_result r = build_map(m, 5 * 48 - 1);
    EXPECT_FALSE(r.fitted);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(m.bytes, before) << "the map is not touched";
    EXPECT_EQ(r.copy_bytes, std::vector<uint8_t>(r.copy_bytes.size(), 0xee));
}

// The window ends at 4 GiB, and a page count whose size would wrap in 64
// bits (2^52 pages and more) gives no place at all: the regions after it
// would share its virtual address.
TEST_F(Exit, RegionsThatWouldPassFourGibAreRefusedWholly)
{
    struct window_case {
        const char *what;
        std::vector<region> regions;
        uint8_t flat;
        bool fitted;
    };
    // 0xe0000 pages are 0xe0000000 bytes. From the base 0x20000000 they end at exactly
    // 0x100000000, the last end that is still allowed.
    const std::vector<region> to_four_gib = {{EfiRuntimeServicesData, 0x40000000, 0xe0000, true}};
    std::vector<region> past_four_gib = to_four_gib;
    past_four_gib.push_back({EfiRuntimeServicesCode, 0x90000000, 1, true});
    // The sizes of the two huge cases wrap in 64 bits: 2^52 pages of 4 KiB come to 0 bytes, and
    // 0x10 pages more come to 0x10000, which would look like an ordinary 64 KiB region. The page
    // count must therefore be judged before it is multiplied.
    const window_case cases[] = {
        {"a window that ends at 4 GiB", to_four_gib, 0, true},
        {"a page past 4 GiB", past_four_gib, 0, false},
        {"the flat mapping places nothing", past_four_gib, 1, true},
        {"2^52 pages",
         {{EfiRuntimeServicesCode, 0x8f000000, 1ull << 52, true}, {EfiRuntimeServicesData, 0x90000000, 1, true}}, 0,
         false},
        {"more than 4 GiB of pages",
         {{EfiRuntimeServicesCode, 0x8f000000, (1ull << 52) + 0x10, true}}, 0, false},
    };
    for (const window_case &c : cases) {
        SCOPED_TRACE(c.what);
        flat_va_mapping = c.flat;
        laid_out_map m(c.regions, 48);
        const std::vector<uint8_t> before = m.bytes;
        // The room is ample for these one or two descriptors, so a refusal can come only from the
        // window.
        const region_map_result r = build_map(m, 4096);
        EXPECT_EQ(r.fitted, c.fitted);
        if (c.fitted) {
            // Each region in these cases is a runtime one, so the number of copies equals the
            // number of regions.
            EXPECT_EQ(r.count, c.regions.size());
            // The first region shows which mapping was used: its physical start in the flat mode,
            // the window base otherwise.
            EXPECT_EQ(runtime_virtual_starts(r.map)[0], c.flat ? 0x40000000u : 0x20000000u);
            continue;
        }
        EXPECT_EQ(r.count, 0u);
        EXPECT_EQ(m.bytes, before) << "the map is not touched";
        EXPECT_EQ(r.copy_bytes, std::vector<uint8_t>(r.copy_bytes.size(), 0xee));
    }
}

// ---- The final memory map in the tree.

struct recorded {
    EFI_STATUS status;
    tree_file tree;
    // Starts at 55, which no test expects, and is written by the hook through the context.
    uint32_t count;
};

// Calls the exit hook directly, without an exit around it, on a map and a tree of the test's
// choosing. What it changes stays visible in m and in the returned tree; the buffer for the copies
// is dropped on return, so a caller learns about the copies from the count alone.
recorded record_into(const char *tree_name, laid_out_map &m, size_t capacity)
{
    recorded r{0, load_tree(tree_name), 55};
    EFI_MEMORY_DESCRIPTOR *map = m.map();
    UINTN map_size = m.bytes.size(), desc_size = m.stride, map_key = 0, buff_size = m.bytes.size();
    uint32_t desc_ver = 1;
    // The request holds addresses of these locals, not their values, so they have to outlive the
    // hook's call.
    const memory_map_request request = {&map, &map_size, &desc_size, &desc_ver, &map_key, &buff_size};
    std::vector<uint8_t> runtime_map(capacity);
    exit_hook_context context = {reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(runtime_map.data()), &r.count,
                                 r.tree.data(), capacity};
    r.status = record_final_memory_map(&request, &context);
    return r;
}

TEST_F(Exit, TheFinalMapIsWrittenOverThePlaceholders)
{
    laid_out_map m(example_regions, 48);
    // Read from a second load of the same tree, so it does not depend on anything the hook does to
    // the first.
    const uint32_t size_before = fdt_totalsize(load_tree("map_placeholders").data());
    recorded r = record_into("map_placeholders", m, 4096);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.count, 5u);
    EXPECT_EQ(runtime_virtual_starts(m.descriptors()), example_virtual_starts);
    const void *tree = r.tree.data();
    EXPECT_EQ(fdt_totalsize(tree), size_before) << "written in place";
    // The address fills 8 bytes although a pointer here has 32 bits, so the upper four are zero.
    EXPECT_EQ(tree_property(tree, "/chosen", "kovra,uefi-mmap-start"),
              be64_bytes(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m.map()))));
    // The size covers all seven descriptors, 336 bytes, and not just the five runtime ones that
    // were copied.
    EXPECT_EQ(tree_property(tree, "/chosen", "kovra,uefi-mmap-size"), be32_bytes(7 * 48));
    EXPECT_EQ(tree_property(tree, "/chosen", "kovra,uefi-mmap-desc-size"), be32_bytes(48));
    EXPECT_EQ(tree_property(tree, "/chosen", "kovra,uefi-mmap-desc-ver"), be32_bytes(1));
    // The hook runs between the map read and ExitBootServices. A firmware call there could change
    // the map and make the key that goes with it stale.
    EXPECT_TRUE(fake::call_names().empty()) << "no firmware call";
}

TEST_F(Exit, ATreeWithoutItsPlaceholdersOrRoomForTheCopiesIsRefused)
{
    struct refusal {
        const char *what;
        const char *tree;
        size_t capacity;
    };
    // Each of these must end in the same EFI_LOAD_ERROR. In the last one the tree is good, but 4 *
    // 48 bytes are one copy short for the example's five runtime regions.
    for (const refusal &c : {refusal{"no chosen", "without_chosen", 4096},
                             refusal{"chosen without placeholders", "with_chosen", 4096},
                             refusal{"a placeholder of another length", "long_placeholder", 4096},
                             refusal{"more runtime descriptors than room", "map_placeholders", 4 * 48}}) {
        SCOPED_TRACE(c.what);
        laid_out_map m(example_regions, 48);
        EXPECT_EQ(record_into(c.tree, m, c.capacity).status, EFI_LOAD_ERROR);
    }
    // Even a refusal stays silent, because printing to the console is itself a firmware call.
    EXPECT_TRUE(fake::call_names().empty()) << "no firmware call, no message";
}

// ---- The exit and its retry.

// A hook that answers from a script and notes what it was given.
struct scripted_hook {
    std::vector<EFI_STATUS> answers; // EFI_SUCCESS once they run out
    struct run {
        EFI_MEMORY_DESCRIPTOR *map;
        UINTN map_size, desc_size;
        std::string last_call;
    };
    std::vector<run> runs;

    // Static so that it can be handed over as a plain function pointer; the object arrives through
    // the context instead.
    static EFI_STATUS call(const memory_map_request *request, void *context)
    {
        auto &self = *static_cast<scripted_hook *>(context);
        const std::vector<std::string> names = fake::call_names();
        // Copies the values at the time of the call, since a retry overwrites what the request
        // points to. back() relies on the map read having been recorded before the hook runs.
        self.runs.push_back({*request->map, *request->map_size, *request->desc_size, names.back()});
        // The entry was just added, so this is the index of the current run: the first run takes
        // answers[0].
        const size_t n = self.runs.size() - 1;
        return n < self.answers.size() ? self.answers[n] : EFI_SUCCESS;
    }
};

struct exit_outcome {
    EFI_STATUS status;
    EFI_MEMORY_DESCRIPTOR *map = nullptr;
    UINTN map_size = 0, desc_size = 0, map_key = 0, buff_size = 0;
    uint32_t desc_ver = 0;
};

// Runs the exit with the scripted hook. The request points into the outcome, so the map, sizes and
// key that the exit stores are there for the test to inspect after it returns.
exit_outcome exit_with(scripted_hook &hook)
{
    exit_outcome o{};
    const memory_map_request request = {&o.map, &o.map_size, &o.desc_size, &o.desc_ver, &o.map_key, &o.buff_size};
    o.status = exit_boot_services_with_retry(fake::image_handle(), &request, &hook, scripted_hook::call);
    return o;
}

// Three descriptors, 144 bytes at the stride of 48. The map sizes and the room for growth in the
// tests below are counted from this.
void add_firmware_regions()
{
    fake::add_memory(EfiConventionalMemory, 0x40000000, 0x4000);
    fake::add_memory(EfiRuntimeServicesCode, 0x8f000000, 0x10, EFI_MEMORY_RUNTIME);
    fake::add_memory(EfiRuntimeServicesData, 0x8f010000, 0x20, EFI_MEMORY_RUNTIME);
}

// Firmware events that allocate between the stub's map read and its exit.
void grow_map_by(uint32_t descriptors)
{
    // Although the pages are neighbours, each one adds a descriptor of its own, which is what lets
    // callers choose by how much the map grows.
    for (uint32_t i = 0; i < descriptors; ++i)
        fake::add_memory(EfiBootServicesData, 0x70000000 + i * 0x1000ull, 1);
}

TEST_F(Exit, TheExitIsTriedAtMostTwice)
{
    struct exit_case {
        const char *what;
        std::function<void()> arrange;
        std::vector<EFI_STATUS> hook_answers;
        EFI_STATUS status;
        // One run for each map read that succeeded and passed its checks, so a refresh that fails
        // leaves this at 1.
        size_t hook_runs;
        // Counts the refused calls too: a stale key followed by a successful retry makes 2.
        uint32_t exits;
    };
    // Changes the map just before the first ExitBootServices, so the key that the stub holds no
    // longer matches and the firmware refuses it. The second call finds no further change.
    const auto stale_key = [] { fake::change_map_before(fake::ExitBootServices, 1, [] { grow_map_by(1); }); };
    // For the case of the outgrown buffer: the first read allocates 1280 bytes, room for 26
    // descriptors of 48 bytes. Three are in use, so 24 more make 27, or 1296 bytes, and the
    // refresh no longer fits.
    const exit_case cases[] = {
        {"the first try", [] {}, {}, EFI_SUCCESS, 1, 1},
        {"the map cannot be read", [] { fake::fail(fake::AllocatePool, EFI_OUT_OF_RESOURCES); }, {},
         EFI_OUT_OF_RESOURCES, 0, 0},
        {"the hook refuses the map", [] {}, {EFI_LOAD_ERROR}, EFI_LOAD_ERROR, 1, 0},
        // Only ExitBootServices' own answer is a stale key.
        {"the hook refuses the map with the stale-key status", [] {}, {EFI_INVALID_PARAMETER},
         EFI_INVALID_PARAMETER, 1, 0},
        {"a refusal other than a stale key is final",
         [] { fake::fail(fake::ExitBootServices, EFI_UNSUPPORTED); }, {}, EFI_UNSUPPORTED, 1, 1},
        {"a stale key, then the retry", stale_key, {}, EFI_SUCCESS, 2, 2},
        {"a stale key twice", [] { fake::fail(fake::ExitBootServices, EFI_INVALID_PARAMETER).from_call(1); }, {},
         EFI_INVALID_PARAMETER, 2, 2},
        // The second failure counts only the calls that the first one
        // let through.
        {"the retry's own refusal is final",
         [] {
             fake::fail(fake::ExitBootServices, EFI_INVALID_PARAMETER);
             fake::fail(fake::ExitBootServices, EFI_UNSUPPORTED);
         },
         {}, EFI_UNSUPPORTED, 2, 2},
        {"the hook refuses the refreshed map", stale_key, {EFI_SUCCESS, EFI_LOAD_ERROR}, EFI_LOAD_ERROR, 2, 1},
        {"the refresh fails",
         [&] {
             // The stale key is what leads to a second GetMemoryMap. Failing on call 2 spares the
             // first read and hits the refresh.
             stale_key();
             fake::fail(fake::GetMemoryMap, EFI_OUT_OF_RESOURCES).on_call(2);
         },
         {}, EFI_OUT_OF_RESOURCES, 1, 1},
        // The buffer had room for 23 more descriptors, and is not grown.
        {"the map outgrew its buffer",
         [] { fake::change_map_before(fake::ExitBootServices, 1, [] { grow_map_by(24); }); }, {},
         EFI_BUFFER_TOO_SMALL, 1, 1},
        // A stride below the record would make the hook read past each
        // descriptor, a stride of 0 never move on.
        {"the refresh reports descriptors of 0 bytes",
         [] {
             // Changed at this point, the first read still gets proper descriptors and the wrong
             // size appears in the refresh alone.
             fake::change_map_before(fake::ExitBootServices, 1, [] {
                 fake::current().map_behaviour.misreport_descriptor_size = true;
                 fake::current().map_behaviour.reported_descriptor_size = 0;
             });
         },
         {}, EFI_UNSUPPORTED, 1, 1},
        {"the refresh reports descriptors of 39 bytes",
         [] {
             fake::change_map_before(fake::ExitBootServices, 1, [] {
                 fake::current().map_behaviour.misreport_descriptor_size = true;
                 // One byte less than the 40-byte record, the largest stride that has to be
                 // refused.
                 fake::current().map_behaviour.reported_descriptor_size = 39;
             });
         },
         {}, EFI_UNSUPPORTED, 1, 1},
        // The hook's walks and the runtime map's writes would run past the
        // buffer.
        {"the refresh reports a map larger than its buffer",
         [] {
             fake::change_map_before(fake::ExitBootServices, 1,
                                     [] { fake::current().map_behaviour.size_past_buffer_once = 48; });
         },
         {}, EFI_UNSUPPORTED, 1, 1},
    };
    for (const exit_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Comes before the arrangement, because failures and map changes are registered with the
        // fake that is running.
        restart();
        add_firmware_regions();
        c.arrange();
        scripted_hook hook{c.hook_answers, {}};
        const exit_outcome o = exit_with(hook);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(hook.runs.size(), c.hook_runs);
        EXPECT_EQ(fake::calls(fake::ExitBootServices), c.exits);
        // The refused call counts as well, so this holds even for the case in which no buffer
        // could be had.
        EXPECT_EQ(fake::calls(fake::AllocatePool), 1u) << "one buffer, read again in place";
        // The fake's own view must agree with the status: reporting success without having exited,
        // or the reverse, fails here.
        EXPECT_EQ(fw->exited, c.status == EFI_SUCCESS);
        // Skipped when the hook never ran, so runs[0] inside the loop exists whenever it is read.
        for (const scripted_hook::run &run : hook.runs) {
            EXPECT_EQ(run.last_call, "GetMemoryMap") << "the hook sees the map just read";
            EXPECT_EQ(run.map, hook.runs[0].map) << "the retry reads into the same buffer";
            EXPECT_EQ(run.desc_size, 48u);
        }
        // After a successful exit there are no boot services left to free the buffer with, so it
        // has to be declared kept. After a failure they are still there, and the buffer must have
        // gone back.
        if (c.status == EFI_SUCCESS)
            fake::keep_pool(o.map, "the final memory map");
        else
            EXPECT_TRUE(fw->pool.empty()) << "the map buffer is freed on failure";
    }
}

TEST_F(Exit, TheRetryReadsTheChangedMap)
{
    add_firmware_regions();
    // Two more pages make the first key stale, so both reads can be told apart by size: three
    // descriptors, then five.
    fake::change_map_before(fake::ExitBootServices, 1, [] { grow_map_by(2); });
    scripted_hook hook;
    const exit_outcome o = exit_with(hook);
    ASSERT_EQ(o.status, EFI_SUCCESS);
    ASSERT_EQ(hook.runs.size(), 2u);
    EXPECT_EQ(hook.runs[0].map_size, 3 * 48u);
    EXPECT_EQ(hook.runs[1].map_size, 5 * 48u);
    // The caller's variables must describe the second read, the one that belongs to the exit that
    // succeeded.
    EXPECT_EQ(o.map_size, 5 * 48u);
    EXPECT_EQ(o.desc_ver, 1u);
    fake::keep_pool(o.map, "the final memory map");
}

TEST_F(Exit, PciBusMastersAreStoppedFirstWhenAsked)
{
    for (const uint8_t asked : {0, 1}) {
        SCOPED_TRACE(asked);
        restart();
        add_firmware_regions();
        opt_disable_early_pci_dma = asked;
        scripted_hook hook;
        const exit_outcome o = exit_with(hook);
        ASSERT_EQ(o.status, EFI_SUCCESS);
        // One entry for each time the bus masters were stopped, giving the firmware calls made by
        // then. {0} means once and before any firmware call, so ahead of the map read; an empty
        // list means not at all.
        EXPECT_EQ(pci_double().firmware_calls_before, asked ? std::vector<size_t>{0} : std::vector<size_t>{});
        fake::keep_pool(o.map, "the final memory map");
    }
}

// ---- The whole exit, through the device-tree hand-off.

constexpr uint64_t ram_base = 0x48000000;

// Runs the complete hand-off, from building the tree to setting the virtual map, on firmware that
// describes the same runtime regions as example_regions. The expected addresses worked out for the
// direct calls therefore apply here too.
class VirtualMap : public Exit {
protected:
    void SetUp() override
    {
        Exit::SetUp();
        // Serves the tests that use the fake as SetUp leaves it. A test that restarts the fake
        // loses this memory and must call prepare() again or describe its own.
        prepare();
    }
    void prepare()
    {
        // This memory is really mapped, because the hand-off writes a tree into it. The regions
        // below are merely described to the firmware.
        ASSERT_TRUE(fake::map_ram(ram_base, 0x400000));
        fake::add_memory(EfiRuntimeServicesCode, 0x8f000000, 0x300, EFI_MEMORY_RUNTIME);
        fake::add_memory(EfiBootServicesData, 0x8f800000, 0x10);
        fake::add_memory(EfiRuntimeServicesData, 0x8ff01000, 2, EFI_MEMORY_RUNTIME);
        fake::add_memory(EfiRuntimeServicesData, 0x90000000, 0x10, EFI_MEMORY_RUNTIME);
        fake::add_memory(EfiMemoryMappedIO, 0x90200000, 0x200, EFI_MEMORY_RUNTIME);
        fake::add_memory(EfiRuntimeServicesData, 0x91000000, 1, EFI_MEMORY_RUNTIME);
    }

    struct handed_on {
        EFI_STATUS status;
        uint32_t fdt_address = 0;
        std::vector<EFI_MEMORY_DESCRIPTOR> final_map;
    };

    // Hands off and then reads the final map back through the tree alone, as a kernel would. On
    // failure only the status is filled in, and nothing is declared kept, so that
    // expect_exit_stopped can look for leftovers.
    handed_on hand_off()
    {
        handed_on h{};
        h.status = build_boot_fdt_and_exit_firmware(fake::image_handle(), &h.fdt_address, 0, 0, nullptr, nullptr, 0);
        if (h.status != EFI_SUCCESS)
            return h;
        const void *tree = as_pointer(h.fdt_address);
        const std::vector<uint8_t> start = *tree_property(tree, "/chosen", "kovra,uefi-mmap-start");
        const std::vector<uint8_t> size = *tree_property(tree, "/chosen", "kovra,uefi-mmap-size");
        const std::vector<uint8_t> stride = *tree_property(tree, "/chosen", "kovra,uefi-mmap-desc-size");
        // Reads a big-endian 32-bit word at a byte offset, since the properties keep the tree's
        // byte order.
        const auto word = [](const std::vector<uint8_t> &b, size_t at) {
            return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
        };
        // The start property has 8 bytes, and its low word begins at byte 4; the size and the
        // stride are single words at 0.
        h.final_map = descriptors_of(as_pointer(word(start, 4)), word(size, 0), word(stride, 0));
        fake::keep_pages(h.fdt_address, 512, "the kernel's tree");
        // The exit has ended the boot services, so these buffers can no longer be freed: the final
        // map and the first map's buffer with the runtime copies.
        for (const auto &[buffer, block] : fake::current().pool)
            fake::keep_pool(buffer, "a memory map");
        return h;
    }

    // The exit was refused while the boot services were still there, and
    // the hand-off released what it took.
    void expect_exit_stopped(const handed_on &h)
    {
        EXPECT_EQ(h.status, EFI_LOAD_ERROR);
        EXPECT_FALSE(fw->exited);
        EXPECT_TRUE(fw->virtual_map_calls.empty());
        EXPECT_TRUE(fw->pool.empty());
        EXPECT_TRUE(fake::pages_in_use().empty());
        // The message has to be the last thing printed. It also shows that the console still
        // worked, hence that the boot services had not ended.
        const std::string tail = "ERROR: Exit boot services failed.\r\n";
        const std::u16string console = fake::console_text();
        EXPECT_EQ(console.substr(console.size() - tail.size()), std::u16string(tail.begin(), tail.end()));
    }
};

// Decodes the map that SetVirtualAddressMap was given, using the stride passed in that same call.
std::vector<uint64_t> virtual_starts_in(const fake::virtual_map_call &call)
{
    return runtime_virtual_starts(descriptors_of(call.map.data(), call.map.size(), call.descriptor_size));
}

TEST_F(VirtualMap, TheRuntimeServicesGetTheWindow)
{
    struct map_case {
        const char *what;
        uint8_t novamap, flat;
        UINTN stride;
        EFI_STATUS answer;
        // The two lists differ where the kernel must learn something else than the firmware was
        // asked for, as with novamap or a refused map.
        std::vector<uint64_t> in_call, in_final_map; // in_call empty: no call
    };
    const std::vector<uint64_t> physical = {0x8f000000, 0x8ff01000, 0x90000000, 0x90200000, 0x91000000};
    const map_case cases[] = {
        {"the window", 0, 0, 48, EFI_SUCCESS, example_virtual_starts, example_virtual_starts},
        {"40-byte descriptors", 0, 0, 40, EFI_SUCCESS, example_virtual_starts, example_virtual_starts},
        {"the flat mapping", 0, 1, 48, EFI_SUCCESS, physical, physical},
        {"efi=novamap", 1, 0, 48, EFI_SUCCESS, {}, physical},
        // The kernel learns from VirtualStart 0 that no map was set.
        {"a refused map", 0, 0, 48, EFI_UNSUPPORTED, example_virtual_starts, {0, 0, 0, 0, 0}},
    };
    for (const map_case &c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        prepare();
        // Both switches are set in each case, because restart() does not reset them and the
        // previous case's values would remain.
        opt_novamap = c.novamap;
        flat_va_mapping = c.flat;
        fw->map_behaviour.descriptor_size = c.stride;
        fw->virtual_map_status = c.answer;
        const handed_on h = hand_off();
        ASSERT_EQ(h.status, EFI_SUCCESS) << "the virtual map cannot fail the hand-off";
        ASSERT_EQ(fw->virtual_map_calls.size(), c.in_call.empty() ? 0u : 1u);
        if (!c.in_call.empty()) {
            const fake::virtual_map_call &call = fw->virtual_map_calls[0];
            EXPECT_EQ(call.descriptor_size, c.stride);
            EXPECT_EQ(call.descriptor_version, 1u);
            // Only the five runtime descriptors are passed, not the full map: 240 bytes at a
            // stride of 48 and 200 at 40.
            EXPECT_EQ(call.map_size, 5 * c.stride);
            EXPECT_EQ(virtual_starts_in(call), c.in_call);
        }
        // A refused map shows the order: the call carried the window addresses, and the final map
        // has 0 in their place afterwards.
        EXPECT_EQ(runtime_virtual_starts(h.final_map), c.in_final_map);
        for (const EFI_MEMORY_DESCRIPTOR &d : h.final_map) {
            if (!(d.Attribute & EFI_MEMORY_RUNTIME)) {
                EXPECT_EQ(d.VirtualStart, 0u) << "as the firmware reported it";
            }
        }
        // Nothing between the final map read and the exit, and only the
        // runtime services after it.
        const std::vector<std::string> names = fake::call_names();
        // Takes the last two calls, or three when the virtual map is set, so whatever the firmware
        // was asked earlier in the hand-off does not matter.
        const std::vector<std::string> tail(names.end() - (c.in_call.empty() ? 2 : 3), names.end());
        EXPECT_EQ(tail, c.in_call.empty()
                            ? (std::vector<std::string>{"GetMemoryMap", "ExitBootServices"})
                            : (std::vector<std::string>{"GetMemoryMap", "ExitBootServices", "SetVirtualAddressMap"}));
    }
}

TEST_F(VirtualMap, WithoutRuntimeRegionsTheMapIsStillSetEmpty)
{
    // Drops the runtime regions that SetUp described; prepare() is left out on purpose of having
    // none, and just the memory for the tree is mapped again.
    restart();
    ASSERT_TRUE(fake::map_ram(ram_base, 0x400000));
    const handed_on h = hand_off();
    ASSERT_EQ(h.status, EFI_SUCCESS);
    // An empty set of copies is not the same as novamap: the call is still made, with a size of 0.
    ASSERT_EQ(fw->virtual_map_calls.size(), 1u);
    EXPECT_EQ(fw->virtual_map_calls[0].map_size, 0u);
    EXPECT_EQ(fw->virtual_map_calls[0].answered, EFI_SUCCESS);
}

// After a stale key the tree and the runtime map describe the map that was
// read again: a runtime region that the firmware added meanwhile is there,
// and none of the first read's copies is left over.
TEST_F(VirtualMap, ARetryDescribesTheRefreshedMap)
{
    fake::change_map_before(fake::ExitBootServices, 1, [] {
        fake::add_memory(EfiRuntimeServicesData, 0x92000000, 4, EFI_MEMORY_RUNTIME);
    });
    const handed_on h = hand_off();
    ASSERT_EQ(h.status, EFI_SUCCESS);
    EXPECT_EQ(fake::calls(fake::ExitBootServices), 2u);
    ASSERT_EQ(fw->virtual_map_calls.size(), 1u);
    std::vector<uint64_t> expected = example_virtual_starts;
    // The fifth region ends at 0x20601000, and the added one, four pages long, goes on the next 64
    // KiB boundary.
    expected.push_back(0x20610000);
    EXPECT_EQ(virtual_starts_in(fw->virtual_map_calls[0]), expected);
    EXPECT_EQ(runtime_virtual_starts(h.final_map), expected);
    // Compares with the firmware's memory as it is now, so a size left over from the first read
    // would be one descriptor short.
    EXPECT_EQ(h.final_map.size(), fw->memory.size()) << "the tree gives the refreshed size";
}

// A runtime region that would pass the window's end at 4 GiB stops the exit
// while the boot services are still there.
TEST_F(VirtualMap, ARegionPastTheWindowStopsTheExit)
{
    // The regions before it end at 0x20601000. This one is larger than 2 MiB and lies on a 2 MiB
    // boundary, so it would start at 0x20800000, and its 0xe0000000 bytes would end at
    // 0x100800000, past 4 GiB.
    fake::add_memory(EfiRuntimeServicesData, 0xb0000000, 0xe0000, EFI_MEMORY_RUNTIME);
    expect_exit_stopped(hand_off());
}

// The final map may hold more runtime descriptors than the first map's
// buffer, which receives their copies, has room for: the exit is refused
// while the boot services are still there.
TEST_F(VirtualMap, RuntimeCopiesThatOutgrowTheFirstBufferStopTheExit)
{
    // The first map fits the first guess of 1280 bytes, room for 26 copies.
    fake::change_map_before(fake::GetMemoryMap, 2, [] {
        // Happens after the first map has settled the size of its buffer. With the five regions
        // from prepare() there are now 35 to copy, 1680 bytes at a stride of 48 against the 1280
        // available.
        for (uint32_t i = 0; i < 30; ++i)
            fake::add_memory(EfiRuntimeServicesData, 0xa0000000 + i * 0x10000ull, 1, EFI_MEMORY_RUNTIME);
    });
    expect_exit_stopped(hand_off());
}

} // namespace
