// The kernel's device tree and the firmware's own, against the fake firmware,
// with trees that dtc builds from fdt_trees/*.dts.  The program is linked with
// libfdt's first calls wrapped (CMakeLists.txt beside this file), so that
// every test also checks that the stub points libfdt's stack guard into the
// image before it calls libfdt, and sees the order of reservation deletes.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "console.h"
#include "exit.h"
#include "fake_firmware/fake_firmware.h"
#include "fake_firmware/fake_stack_guard.h"
#include "fdt_handoff.h"
#include "handoff_test_support.h"
#include "options.h"
#include "system_table.h"

extern "C" {
// The linker sends the program's calls of these functions to the __wrap_ versions below; the
// __real_ names reach libfdt itself. Tests that inspect a finished tree use the __real_ names, so
// that their own checks do not pass through the guard expectation.
int __real_fdt_check_header(const void *fdt);
int __real_fdt_create_empty_tree(void *buf, int bufsize);
int __real_fdt_del_mem_rsv(void *fdt, int n);
}

namespace {

// Filled by the wrapper in the order of the calls and emptied by hand_off, so it describes the
// latest hand-off only.
std::vector<int> deleted_reservations;

// Records a failure and lets the call go on, so the rest of the hand-off can still be checked.
void expect_guard_pointed(const char *call)
{
    EXPECT_TRUE(fake::stack_guard_pointed()) << call << " before stack_guard_point_into_image";
}

} // namespace

extern "C" {
int __wrap_fdt_check_header(const void *fdt)
{
    expect_guard_pointed("fdt_check_header");
    return __real_fdt_check_header(fdt);
}

int __wrap_fdt_create_empty_tree(void *buf, int bufsize)
{
    expect_guard_pointed("fdt_create_empty_tree");
    return __real_fdt_create_empty_tree(buf, bufsize);
}

// The index is noted as it stands at the moment of the call; after a delete, the entries behind it
// move down by one.
int __wrap_fdt_del_mem_rsv(void *fdt, int n)
{
    deleted_reservations.push_back(n);
    return __real_fdt_del_mem_rsv(fdt, n);
}
}

namespace {

constexpr uint64_t ram_base = 0x48000000;
// 4 MiB, which leaves room for the tree buffer of 512 pages, that is 2 MiB.
constexpr uint64_t ram_size = 0x400000;
// What the caller's tree variable holds before the call; it must survive
// every failure.
constexpr uint32_t caller_value = 0x1234abc8;

// The terminating 0 is included, because a string property in a device tree stores it and its
// length counts it.
std::vector<uint8_t> bytes_of(const char *text)
{
    return std::vector<uint8_t>(text, text + std::strlen(text) + 1);
}

void *as_pointer(uint32_t address)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

// Keeps the low 32 bits, the width in which the hand-off gives the tree's address.
uint32_t as_address(const void *pointer)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// Free RAM for the tree buffer and two runtime regions, described only.
void prepare_firmware()
{
    ASSERT_TRUE(fake::map_ram(ram_base, ram_size));
    fake::add_memory(EfiRuntimeServicesCode, 0x8f000000, 0x10, EFI_MEMORY_RUNTIME);
    fake::add_memory(EfiRuntimeServicesData, 0x8f010000, 0x20, EFI_MEMORY_RUNTIME);
}

struct handoff_input {
    const void *source = nullptr;
    uint32_t source_size = 0;
    const char *command_line = "console=uart0";
    uint64_t initrd_address = 0;
    uint64_t initrd_size = 0;
};

// tree() may be used after a success only; after a failure fdt_address still holds caller_value,
// where no tree lies.
struct handoff_result {
    EFI_STATUS status;
    uint32_t fdt_address;
    void *tree() const { return as_pointer(fdt_address); }
};

// Runs the code under test once against the current fake, which must have been prepared before.
// The address starts as caller_value so that a failure that wrote to it would show.
handoff_result hand_off(const handoff_input &in)
{
    deleted_reservations.clear();
    handoff_result r{0, caller_value};
    r.status = build_boot_fdt_and_exit_firmware(fake::image_handle(), &r.fdt_address, in.initrd_address,
                                                in.initrd_size, in.command_line, in.source, in.source_size);
    return r;
}

// The tree's pages and the two map buffers (the final map and the runtime
// map) are the kernel's; nothing else may be left.
void keep_what_the_kernel_gets(const handoff_result &r)
{
    fake::firmware &fw = fake::current();
    // The whole buffer of 512 pages stays allocated, although the packed tree inside it is
    // smaller.
    EXPECT_EQ(fake::pages_in_use(), (std::vector<fake::page_run>{{r.fdt_address, 512}}));
    EXPECT_EQ(fw.pool.size(), 2u) << "the final memory map and the runtime map";
    // From here on these blocks count as handed over. A test that succeeded has to come through
    // here before the fake is stopped, or they would be memory left behind.
    fake::keep_pages(r.fdt_address, 512, "the kernel's tree");
    for (const auto &[buffer, block] : fw.pool)
        fake::keep_pool(buffer, "a memory map");
}

// A failure leaves the boot services there, the caller's variable as it was
// and nothing allocated.
void expect_clean_failure(const handoff_result &r)
{
    const fake::firmware &fw = fake::current();
    EXPECT_NE(r.status, EFI_SUCCESS);
    EXPECT_FALSE(fw.exited);
    EXPECT_EQ(r.fdt_address, caller_value);
    EXPECT_TRUE(fake::pages_in_use().empty());
    EXPECT_TRUE(fw.pool.empty());
}

// Gives each test a fake with RAM and runtime regions already in its map. The base class starts
// the fake first, since the regions are added to the current one.
class BootFdt : public FakeFirmwareTest {
protected:
    void SetUp() override
    {
        FakeFirmwareTest::SetUp();
        prepare_firmware();
    }
    // A fresh fake for the next row of a table.
    void restart()
    {
        // Stopping first lets the fake report what the row before left behind, while the failure
        // can still be told from those of the next row.
        fake::stop();
        fw = &fake::start();
        prepare_firmware();
    }
    void TearDown() override
    {
        // These are globals of the stub and outlive the fake, so a test that sets one would
        // otherwise change the tests after it.
        opt_novamap = 0;
        opt_disable_early_pci_dma = 0;
        flat_va_mapping = 0;
        FakeFirmwareTest::TearDown();
    }
};

// The final memory map, as the tree records it.
const void *final_map_of(const void *tree)
{
    // The property must exist, since the optional is dereferenced without a test. Its value is a
    // 64-bit big-endian number of which the low half is used: bytes 0 0 0 0 0x48 0 0x10 0 give
    // 0x48001000.
    const std::vector<uint8_t> start = *tree_property(tree, "/chosen", "kovra,uefi-mmap-start");
    uint32_t address = 0;
    for (int i = 4; i < 8; ++i)
        address = address << 8 | start[static_cast<size_t>(i)];
    return as_pointer(address);
}

TEST_F(BootFdt, WithoutASourceAnEmptyTreeIsGenerated)
{
    const handoff_result r = hand_off({});
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_TRUE(fw->exited);
    EXPECT_EQ(fake::console_text(), messages({"Exiting boot services..."}));
    ASSERT_NE(r.fdt_address, caller_value);
    const void *tree = r.tree();
    ASSERT_EQ(__real_fdt_check_header(tree), 0);
    EXPECT_STREQ(fdt_get_name(tree, 0, nullptr), "");
    EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
    EXPECT_EQ(tree_property(tree, "/", "#address-cells"), be32_bytes(2));
    EXPECT_EQ(tree_property(tree, "/", "#size-cells"), be32_bytes(2));
    // Packed: the header's size is that of its contents.
    EXPECT_EQ(fdt_totalsize(tree), fdt_off_dt_strings(tree) + fdt_size_dt_strings(tree));

    EXPECT_EQ(tree_property(tree, "/chosen", "bootargs"), bytes_of("console=uart0"));
    EXPECT_FALSE(tree_property(tree, "/chosen", "kovra,initrd-start"));
    EXPECT_FALSE(tree_property(tree, "/chosen", "kovra,initrd-end"));
    EXPECT_EQ(tree_property(tree, "/chosen", "kovra,uefi-system-table"), be64_bytes(as_address(system_table)));
    // The final map: a pool buffer of the firmware's 48-byte descriptors,
    // version 1, one per region of the fake.
    const void *map = final_map_of(tree);
    EXPECT_TRUE(fw->pool.count(map));
    EXPECT_EQ(tree_property(tree, "/chosen", "kovra,uefi-mmap-size"), be32_bytes(48 * fw->memory.size()));
    EXPECT_EQ(tree_property(tree, "/chosen", "kovra,uefi-mmap-desc-size"), be32_bytes(48));
    EXPECT_EQ(tree_property(tree, "/chosen", "kovra,uefi-mmap-desc-ver"), be32_bytes(1));
    EXPECT_TRUE(fake::stack_guard_pointed());
    keep_what_the_kernel_gets(r);
}

TEST_F(BootFdt, ASourceTreeIsCopiedWithItsChosenNodeAndWithoutReservations)
{
    struct line_case {
        const char *what;
        const char *command_line;
        const char *bootargs;
    };
    const line_case cases[] = {
        {"a line replaces the tree's", "quiet nokaslr", "quiet nokaslr"},
        {"an empty line keeps the tree's", "", "console=uart0 kovra.root=ramdisk"},
        {"no line keeps the tree's", nullptr, "console=uart0 kovra.root=ramdisk"},
    };
    tree_file source = load_tree("with_chosen");
    ASSERT_EQ(fdt_num_mem_rsv(source.data()), 3);
    for (const line_case &c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        const handoff_result r = hand_off({source.data(), source.size, c.command_line});
        ASSERT_EQ(r.status, EFI_SUCCESS);
        const void *tree = r.tree();
        EXPECT_EQ(tree_property(tree, "/chosen", "bootargs"), bytes_of(c.bootargs));
        EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
        EXPECT_EQ(deleted_reservations, (std::vector<int>{2, 1, 0}));
        // The rest of the source, "chosen" included, is as it was: its
        // RAM disk stays when the stub loaded none.
        EXPECT_EQ(tree_property(tree, "/", "model"), bytes_of("kovra,test-board"));
        EXPECT_EQ(tree_property(tree, "/memory@40000000", "reg"),
                  tree_property(source.data(), "/memory@40000000", "reg"));
        EXPECT_EQ(tree_property(tree, "/chosen", "stdout-path"), bytes_of("/pl011@9000000"));
        EXPECT_EQ(tree_property(tree, "/chosen", "kovra,initrd-start"), be64_bytes(0x44000000));
        EXPECT_EQ(tree_property(tree, "/chosen", "kovra,initrd-end"), be64_bytes(0x44100000));
        EXPECT_TRUE(tree_property(tree, "/chosen", "kovra,uefi-mmap-start"));
        EXPECT_EQ(fdt_num_mem_rsv(source.data()), 3) << "the source is only read";
        keep_what_the_kernel_gets(r);
    }
}

TEST_F(BootFdt, ChosenIsAddedWhenTheSourceHasNone)
{
    tree_file source = load_tree("without_chosen");
    const handoff_result r = hand_off({source.data(), source.size, nullptr});
    ASSERT_EQ(r.status, EFI_SUCCESS);
    const void *tree = r.tree();
    // The value 2 for the cells is for a generated tree only; this source says 1, and changing
    // that would alter how its own reg properties are read.
    EXPECT_EQ(tree_property(tree, "/", "#address-cells"), be32_bytes(1)) << "the source's cells stay";
    EXPECT_FALSE(tree_property(tree, "/chosen", "bootargs"));
    EXPECT_TRUE(tree_property(tree, "/chosen", "kovra,uefi-system-table"));
    EXPECT_TRUE(deleted_reservations.empty());
    keep_what_the_kernel_gets(r);
}

TEST_F(BootFdt, NoBootargsForAnEmptyOrMissingLine)
{
    // The cast gives both elements of the list the same type; a bare nullptr beside a string would
    // leave the loop's list without one.
    for (const char *line : {static_cast<const char *>(nullptr), ""}) {
        SCOPED_TRACE(line ? "empty line" : "no line");
        restart();
        // No source is given, so there is no older bootargs that could stay in the tree, unlike
        // the rows for a source with a chosen node.
        const handoff_result r = hand_off({.command_line = line});
        ASSERT_EQ(r.status, EFI_SUCCESS);
        EXPECT_FALSE(tree_property(r.tree(), "/chosen", "bootargs"));
        keep_what_the_kernel_gets(r);
    }
}

TEST_F(BootFdt, TheRamDiskIsRecordedOnlyWhenItHasASize)
{
    struct initrd_case {
        uint64_t address, size;
        // No value means that the property must be absent, which is not the same as present and
        // empty.
        std::optional<std::vector<uint8_t>> start, end;
    };
    // The end is address plus size: 0x40000000 + 0x1000 gives 0x40001000. In the last row
    // 0xfffff000 + 0x2000 gives 0x100001000, which 32 bits would cut to 0x1000, an end below the
    // start. The first row has an address but no size, so neither property is written.
    const initrd_case cases[] = {
        {0x40000000, 0, std::nullopt, std::nullopt},
        {0x40000000, 0x1000, std::vector<uint8_t>{0, 0, 0, 0, 0x40, 0, 0, 0},
         std::vector<uint8_t>{0, 0, 0, 0, 0x40, 0, 0x10, 0}},
        // The end is taken in 64 bits.
        {0xfffff000, 0x2000, be64_bytes(0xfffff000), be64_bytes(0x100001000)},
    };
    for (const initrd_case &c : cases) {
        SCOPED_TRACE(c.size);
        restart();
        const handoff_result r = hand_off({.initrd_address = c.address, .initrd_size = c.size});
        ASSERT_EQ(r.status, EFI_SUCCESS);
        EXPECT_EQ(tree_property(r.tree(), "/chosen", "kovra,initrd-start"), c.start);
        EXPECT_EQ(tree_property(r.tree(), "/chosen", "kovra,initrd-end"), c.end);
        keep_what_the_kernel_gets(r);
    }
}

TEST_F(BootFdt, TheSourceSizeOnlyServesTheTruncationTest)
{
    tree_file source = load_tree("without_chosen");
    const uint32_t total = fdt_totalsize(source.data());
    struct size_case {
        uint32_t size;
        bool accepted;
    };
    // Only a known size below the header's total is refused. 0 stands for an unknown size, and a
    // larger one is fine because the copy goes by the header.
    for (const size_case &c : {size_case{0, true}, size_case{total, true}, size_case{total + 100, true},
                               size_case{total - 1, false}}) {
        SCOPED_TRACE(c.size);
        restart();
        const handoff_result r = hand_off({source.data(), c.size});
        if (c.accepted) {
            ASSERT_EQ(r.status, EFI_SUCCESS);
            EXPECT_EQ(tree_property(r.tree(), "/", "model"), bytes_of("kovra,plain-board"));
            keep_what_the_kernel_gets(r);
            continue;
        }
        EXPECT_EQ(r.status, EFI_LOAD_ERROR);
        EXPECT_EQ(fake::console_text(), messages({"Exiting boot services...", "ERROR: Truncated device tree! foo!",
                                                  "ERROR: Unable to construct new device tree."}));
        expect_clean_failure(r);
    }
}

TEST_F(BootFdt, OnlyTheFirstTreeOfABlockIsCopied)
{
    const tree_file first = load_tree("without_chosen");
    const tree_file second = load_tree("second_tree");
    tree_file block;
    block.size = first.size + second.size;
    // The storage is in 8-byte words, so the byte count is rounded up: 17 bytes take (17 + 7) / 8
    // = 3 words.
    block.words.resize((block.size + 7) / 8);
    std::memcpy(block.data(), first.words.data(), first.size);
    // The second tree starts at the very byte where the first ends, as when two files are loaded
    // back to back.
    std::memcpy(static_cast<uint8_t *>(block.data()) + first.size, second.words.data(), second.size);

    const handoff_result r = hand_off({block.data(), block.size});
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(tree_property(r.tree(), "/", "model"), bytes_of("kovra,plain-board"));
    // libfdt answers a path it cannot find with a negative number.
    EXPECT_LT(fdt_path_offset(r.tree(), "/only-in-second"), 0);
    keep_what_the_kernel_gets(r);
}

// A tree written out as hexadecimal bytes, 8-byte aligned.
tree_file tree_from_hex(const std::string &hex)
{
    tree_file t;
    t.size = static_cast<uint32_t>(hex.size() / 2);
    t.words.resize((t.size + 7) / 8);
    for (uint32_t i = 0; i < t.size; ++i)
        static_cast<uint8_t *>(t.data())[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return t;
}

// A big-endian word written into a tree at byte `at`.
void set_word(tree_file &t, uint32_t at, uint32_t value)
{
    const std::vector<uint8_t> bytes = be32_bytes(value);
    std::memcpy(static_cast<uint8_t *>(t.data()) + at, bytes.data(), bytes.size());
}

// Trees whose header is sound but whose blocks do not hold what the header
// and the structure name: refused before the copy, as a copy that fails is,
// whatever their size says.  Without the refusal the copy moves about 4 GiB,
// hands on properties renamed or a tree that ends inside a node, or a later
// walk loops for ever.
TEST_F(BootFdt, ADamagedSourceIsRefusedBeforeTheCopy)
{
    tree_file whole = load_tree("to_damage");
    const uint32_t structure = fdt_off_dt_struct(whole.data());
    const uint32_t structure_size = fdt_size_dt_struct(whole.data());
    const uint32_t strings_size = fdt_size_dt_strings(whole.data());
    // The length word of the root's first property, which has no value.
    const uint32_t first_length = structure + static_cast<uint32_t>(fdt_first_property_offset(whole.data(), 0)) + 4;
    ASSERT_TRUE(fdt_getprop(whole.data(), 0, "dma-coherent", nullptr));

    // Header words at their byte offsets, then words of the structure.
    constexpr uint32_t off_mem_rsvmap = 16, version = 20, last_comp_version = 24;
    constexpr uint32_t size_dt_strings = 32, size_dt_struct = 36;
    const auto damaged = [&](std::initializer_list<std::pair<uint32_t, uint32_t>> words) {
        tree_file t = whole;
        for (const auto &[at, value] : words)
            set_word(t, at, value);
        return t;
    };
    const auto version_16 = [&](std::initializer_list<std::pair<uint32_t, uint32_t>> words) {
        tree_file t = damaged(words);
        set_word(t, version, 16);
        set_word(t, last_comp_version, 16);
        return t;
    };

    struct damaged_case {
        const char *what;
        tree_file tree;
    };
    const damaged_case cases[] = {
        // The one reservation entry is followed by the structure block, read
        // as a second entry of size 0x200000009; no (0, 0) entry comes
        // before the tree's end.
        {"a reservation list without its end",
         tree_from_hex("d00dfeed0000004800000038000000480000002800000011000000100000000000000000000000100000000010"
                       "000000000000000000100000000001000000000000000200000009")},
        // The list comes last, and the tree ends after its first entry.
        {"a reservation list at the tree's end without its end", [&] {
             tree_file t = whole;
             const uint32_t end = fdt_totalsize(whole.data());
             t.size = end + 16;
             t.words.resize((t.size + 7) / 8);
             set_word(t, 4, t.size);
             set_word(t, off_mem_rsvmap, end);
             set_word(t, end + 4, 0x40000000);
             set_word(t, end + 12, 0x1000);
             return t;
         }()},
        // Its end is the first property's empty length and first name.
        {"a reservation list inside the structure block", damaged({{off_mem_rsvmap, structure + 4}})},
        {"version 16 without a strings block", version_16({{size_dt_strings, 0}})},
        {"version 16 with the last name's NUL past the strings block",
         version_16({{size_dt_strings, strings_size - 1}})},
        {"version 17 without a strings block", damaged({{size_dt_strings, 0}})},
        {"FDT_END past the structure block", damaged({{size_dt_struct, structure_size - 4}})},
        {"FDT_END inside a node", damaged({{structure + structure_size - 8, FDT_NOP}})},
        // The walk goes on at the next tag, but the value would pass it.
        {"a value past the structure block", damaged({{first_length, 0xfffffffd}})},
        // The walk's offset wraps back onto the property's tag.
        {"version 16, a length that brings the walk back", version_16({{first_length, 0xfffffff4}})},
        {"version 17, a length that brings the walk back", damaged({{first_length, 0xfffffff4}})},
    };
    for (const damaged_case &c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        tree_file tree = c.tree;
        ASSERT_EQ(__real_fdt_check_header(tree.data()), 0) << "the header is sound";
        const handoff_result r = hand_off({tree.data(), tree.size});
        EXPECT_EQ(r.status, EFI_LOAD_ERROR);
        EXPECT_EQ(fake::console_text(),
                  messages({"Exiting boot services...", "ERROR: Unable to construct new device tree."}));
        expect_clean_failure(r);
    }
}

// Just before the exit (the PCI shut-off comes first in it) the tree is
// packed and holds the memory-map placeholders at the lengths of their final
// values; the final map has not been read yet.
TEST_F(BootFdt, ThePlaceholdersHoldAllOnesUntilTheExit)
{
    // Without this option the shut-off, and with it the hook that looks at the tree, would not
    // run.
    opt_disable_early_pci_dma = 1;
    bool seen = false;
    // A failed ASSERT in the hook leaves only the hook, and a hook that is not called fails
    // nothing; seen is what proves that the checks were reached.
    pci_double().hook = [&seen] {
        seen = true;
        const std::vector<fake::page_run> runs = fake::pages_in_use();
        // The tree buffer is the only page allocation at this moment, so its address can be taken
        // from the fake before the hand-off has returned it.
        ASSERT_EQ(runs.size(), 1u);
        ASSERT_EQ(runs[0].pages, 512u);
        const void *tree = as_pointer(static_cast<uint32_t>(runs[0].start));
        EXPECT_EQ(fdt_totalsize(tree), fdt_off_dt_strings(tree) + fdt_size_dt_strings(tree)) << "packed";
        EXPECT_EQ(tree_property(tree, "/chosen", "kovra,uefi-mmap-start"), std::vector<uint8_t>(8, 0xff));
        for (const char *name : {"kovra,uefi-mmap-size", "kovra,uefi-mmap-desc-size", "kovra,uefi-mmap-desc-ver"})
            EXPECT_EQ(tree_property(tree, "/chosen", name), std::vector<uint8_t>(4, 0xff)) << name;
        EXPECT_EQ(fake::current().pool.size(), 1u) << "only the first map, which becomes the runtime map";
    };
    const handoff_result r = hand_off({});
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_TRUE(seen);
    EXPECT_EQ(pci_double().firmware_calls_before.size(), 1u);
    keep_what_the_kernel_gets(r);
}

TEST_F(BootFdt, EveryFailureSaysSoAndLeavesNothing)
{
    tree_file bad_magic = load_tree("with_chosen");
    // Flips the first byte of the magic number; the rest of the header stays sound.
    reinterpret_cast<uint8_t *>(bad_magic.data())[0] ^= 0xff;
    tree_file too_big = load_tree("too_big");
    tree_file nearly_full = load_tree("nearly_full");
    ASSERT_GT(fdt_totalsize(too_big.data()), boot_fdt_buffer_size);
    // 8 bytes are left in the buffer. The chosen node needs a 4-byte begin tag, its name with the
    // 0 padded to 8 bytes, and a 4-byte end tag, 16 in all. The tree can thus be opened in the
    // buffer, and adding the node is what fails.
    ASSERT_EQ(fdt_totalsize(nearly_full.data()), boot_fdt_buffer_size - 8) << "no room for a 16-byte node";

    struct failure_case {
        const char *what;
        std::function<void()> arrange;
        const void *source;
        EFI_STATUS status;
        std::u16string console;
    };
    // A failure to read the first map comes before the exit message and keeps its own status; the
    // later ones all end as EFI_LOAD_ERROR. The first AllocatePool serves that first map, so
    // on_call(2) hits the final one. A stale-key answer to the exit is tried once more, which is
    // why the last row has to fail from the first call on.
    const failure_case cases[] = {
        {"the memory map", [] { fake::fail(fake::GetMemoryMap, EFI_OUT_OF_RESOURCES); }, nullptr,
         EFI_OUT_OF_RESOURCES, messages({"ERROR: Unable to retrieve UEFI memory map."})},
        {"the tree buffer", [] { fake::fail(fake::AllocatePages, EFI_OUT_OF_RESOURCES); }, nullptr, EFI_LOAD_ERROR,
         messages({"Exiting boot services...", "ERROR: Unable to allocate memory for new device tree."})},
        {"a bad header", [] {}, bad_magic.data(), EFI_LOAD_ERROR,
         messages({"Exiting boot services...", "ERROR: Device Tree header not valid!",
                   "ERROR: Unable to construct new device tree."})},
        {"a tree larger than the buffer", [] {}, too_big.data(), EFI_LOAD_ERROR,
         messages({"Exiting boot services...", "ERROR: Unable to construct new device tree."})},
        {"no room for chosen", [] {}, nearly_full.data(), EFI_LOAD_ERROR,
         messages({"Exiting boot services...", "ERROR: Unable to construct new device tree."})},
        {"the final map", [] { fake::fail(fake::AllocatePool, EFI_OUT_OF_RESOURCES).on_call(2); }, nullptr,
         EFI_LOAD_ERROR, messages({"Exiting boot services...", "ERROR: Exit boot services failed."})},
        {"the exit", [] { fake::fail(fake::ExitBootServices, EFI_UNSUPPORTED); }, nullptr, EFI_LOAD_ERROR,
         messages({"Exiting boot services...", "ERROR: Exit boot services failed."})},
        {"the exit and its retry",
         [] { fake::fail(fake::ExitBootServices, EFI_INVALID_PARAMETER).from_call(1); }, nullptr,
         EFI_LOAD_ERROR, messages({"Exiting boot services...", "ERROR: Exit boot services failed."})},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        // Must follow the restart, since an injected failure belongs to the fake that is current
        // when it is set.
        c.arrange();
        // Size 0 passes over the truncation test, so the bad header and the too large tree are
        // refused for their own reasons.
        const handoff_result r = hand_off({c.source, 0});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(fake::console_text(), c.console);
        expect_clean_failure(r);
    }
}

// Every numbered call of the hand-off failing in turn, with a status that
// means nothing in particular and with the stale-key status: a run either
// leaves the boot services with the kernel's memory kept, or fails with
// the fetch's status (the first two calls read the first map) or
// EFI_LOAD_ERROR, and leaves nothing behind.
TEST(BootFdtSweep, EveryCallFailingLeavesTheLedgerClean)
{
    // Loaded once, outside the sweep: the hand-off only reads its source, so all runs can share
    // it.
    tree_file source = load_tree("with_chosen");
    for (const EFI_STATUS status : {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}) {
        SCOPED_TRACE(status);
        // Shared by the two lambdas: the second one stores the result of a run and the third one
        // judges it.
        handoff_result r{};
        std::vector<std::string> failed;
        const uint32_t total = fake::sweep(
            prepare_firmware, [&] { r = hand_off({source.data(), source.size}); },
            [&](const fake::sweep_step &step) {
                if (step.failed)
                    failed.push_back(step.failed->name);
                // The step does not say which ending a given failure must have, only that each
                // ending is complete. A failure that the hand-off can live with takes this way
                // out.
                if (r.status == EFI_SUCCESS) {
                    EXPECT_TRUE(fake::current().exited);
                    EXPECT_EQ(__real_fdt_check_header(r.tree()), 0);
                    keep_what_the_kernel_gets(r);
                    return;
                }
                EXPECT_EQ(r.status, step.call <= 2 ? status : EFI_LOAD_ERROR);
                expect_clean_failure(r);
            },
            status);
        // The order of the calls is pinned as well: the first map, the message, the tree buffer,
        // the final map, the exit and last the virtual address map. A call added to or moved in
        // the hand-off shows here.
        EXPECT_EQ(failed, (std::vector<std::string>{"AllocatePool", "GetMemoryMap", "ConOut.OutputString",
                                                    "ConOut.OutputString", "AllocatePages", "AllocatePool",
                                                    "GetMemoryMap", "ExitBootServices", "SetVirtualAddressMap"}));
        EXPECT_EQ(total, failed.size());
    }
}

// The firmware's tree: the first table with its GUID, taken when its header
// is sound.
TEST_F(FakeFirmwareTest, TheFirmwareTreeIsTheFirstTableWithItsGuid)
{
    tree_file good = load_tree("without_chosen");
    tree_file bad = load_tree("without_chosen");
    // Clears the first byte of the magic number, which is enough to make the header invalid.
    reinterpret_cast<uint8_t *>(bad.data())[0] = 0;
    constexpr EFI_GUID other = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
    const std::u16string invalid = messages({"ERROR: Invalid header detected on UEFI supplied FDT, ignoring ..."});
    struct table_case {
        const char *what;
        std::vector<std::pair<const EFI_GUID *, void *>> tables;
        const void *found;
        std::u16string console;
    };
    const table_case cases[] = {
        {"no table", {}, nullptr, u""},
        {"only another table", {{&other, good.data()}}, nullptr, u""},
        {"a sound tree", {{&other, bad.data()}, {&EFI_DTB_TABLE_GUID, good.data()}}, good.data(), u""},
        {"a bad header", {{&EFI_DTB_TABLE_GUID, bad.data()}}, nullptr, invalid},
        {"the first of two counts", {{&EFI_DTB_TABLE_GUID, good.data()}, {&EFI_DTB_TABLE_GUID, bad.data()}},
         good.data(), u""},
        {"even when it is bad", {{&EFI_DTB_TABLE_GUID, bad.data()}, {&EFI_DTB_TABLE_GUID, good.data()}}, nullptr,
         invalid},
    };
    for (const table_case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::stop();
        fake::start();
        for (const auto &[guid, table] : c.tables)
            fake::add_firmware_table(*guid, table);
        // 77 stands for a value of the caller's: it must be replaced by the tree's size when one
        // is found and stay as it is otherwise.
        uint32_t size = 77;
        EXPECT_EQ(find_firmware_fdt(&size), c.found);
        EXPECT_EQ(size, c.found ? good.size : 77u);
        EXPECT_EQ(fake::console_text(), c.console);
        // The log holds nothing but console output, so the tables were read straight from memory
        // and not through a service.
        EXPECT_EQ(fake::call_names().size(), fake::calls(fake::OutputString)) << "no firmware call but the console";
    }
}

} // namespace
