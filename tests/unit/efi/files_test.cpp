#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_firmware/fake_files.h"
#include "fake_firmware/fake_firmware.h"
#include "files.h"
#include "memory.h"

namespace {

using fake::file_spec;

// 1 MiB of RAM from here on. It is kept small so that the address of a block can be foretold.
constexpr uint64_t ram_base = 0x48000000;
constexpr uint64_t ram_size = 0x100000;
// The last page of the RAM, 0x48000000 + 0x100000 - 0x1000. Blocks are taken from the top down, so
// a first block of one page lands here.
constexpr uint32_t ram_top_page = 0x480ff000;
constexpr uint32_t page = 4096;
// What the outputs hold before a call; finding it afterwards shows that the loader did not write
// them.
constexpr uint32_t untouched = 0xdddddddd;

// What a call of the loader gave, and what it left in the block.
struct load_result {
    EFI_STATUS status;
    uint32_t address = untouched, size = untouched;
    std::vector<uint8_t> block;
};

// The load options as firmware gives them, with the terminating unit counted
// in LoadOptionsSize or, as some loaders give them, without it.
void set_options(const std::u16string &options, bool counted_terminator = true)
{
    fake::set_load_options(options);
    if (!counted_terminator)
        fake::loaded_image().LoadOptionsSize -= sizeof(char16_t);
}

// The volume has to be there before files are added to it. The options are set with their
// terminator counted; a test that wants it otherwise sets them again afterwards.
void prepare(const std::u16string &options, const std::vector<file_spec> &files)
{
    ASSERT_TRUE(fake::map_ram(ram_base, ram_size));
    fake::install_image_volume();
    for (const file_spec &f : files)
        fake::add_file(f);
    set_options(options);
}

// The option's length is given in bytes: four units of 2 bytes make 8. The default limits are
// equal, so the loader makes a single try for each allocation.
load_result load(uint32_t soft_limit = 0xffffffff, uint32_t hard_limit = 0xffffffff)
{
    load_result r;
    r.status = load_files_named_in_options(&fake::loaded_image(), u"dtb=", 8, soft_limit, hard_limit, &r.address,
                                           &r.size);
    // Without any bytes there is no block behind the address, so nothing is copied.
    if (r.status == EFI_SUCCESS && r.size) {
        const uint8_t *at = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(r.address));
        r.block.assign(at, at + r.size);
    }
    return r;
}

// The caller owns the block: it must be exactly the pages for the size.
void release_block(const load_result &r)
{
    // The size is rounded up to whole pages: 5000 bytes give (5000 + 4095) / 4096 = 2. The
    // comparison with all pages in use also shows that no second block was left behind.
    const std::vector<fake::page_run> want = {{r.address, (r.size + page - 1) / page}};
    EXPECT_EQ(fake::pages_in_use(), r.size ? want : std::vector<fake::page_run>{});
    free_page_range(r.size, r.address);
}

std::vector<uint8_t> joined(std::initializer_list<const std::vector<uint8_t> *> parts)
{
    std::vector<uint8_t> all;
    for (const std::vector<uint8_t> *p : parts)
        all.insert(all.end(), p->begin(), p->end());
    return all;
}

// Names in the order in which Open was called, the refused ones included.
std::vector<std::u16string> opened_names()
{
    std::vector<std::u16string> names;
    for (const fake::file_open_call &open : fake::file_system().opens)
        names.push_back(open.name);
    return names;
}

class Files : public FakeFirmwareTest {};

TEST_F(Files, NamesAreTakenFromTheOptions)
{
    const std::u16string a255(255, u'a');
    struct name_case {
        const char *name;
        std::u16string options;
        std::vector<std::u16string> opened;
        bool counted_terminator = true;
    };
    const name_case cases[] = {
        {"two files", u"dtb=\\boot\\a.dtb dtb=/b.dtb", {u"boot\\a.dtb", u"b.dtb"}},
        {"leading separators skipped", u"quiet dtb=//x.dtb", {u"x.dtb"}},
        {"mixed separators skipped", u"dtb=\\/\\x.dtb", {u"x.dtb"}},
        {"slashes become backslashes", u"dtb=dir/x.dtb", {u"dir\\x.dtb"}},
        {"inside a word", u"xdtb=a.dtb", {u"a.dtb"}},
        {"case matters", u"DTB=a.dtb", {}},
        {"ended by a line feed", u"dtb=a.dtb\nquiet", {u"a.dtb"}},
        {"ended by a 0 unit, scanned on", std::u16string(u"dtb=a.dtb\0dtb=b.dtb", 19), {u"a.dtb", u"b.dtb"}},
        {"no option", u"quiet console=uart0", {}},
        {"the option as the last units", u"quiet dtb=", {}, false},
        {"a name of 300 units: 255 of them", u"dtb=" + std::u16string(300, u'a'), {a255}},
        {"the scan goes on after 255 units", u"dtb=" + a255 + u"dtb=b.dtb", {a255, u"b.dtb"}},
    };
    for (const name_case &c : cases) {
        fw = &fake::start();
        std::vector<file_spec> files;
        std::vector<uint8_t> want;
        for (const std::u16string &name : c.opened) {
            files.push_back({name, fake::pattern_bytes(40 + files.size(), static_cast<uint8_t>(files.size()))});
            want.insert(want.end(), files.back().data.begin(), files.back().data.end());
        }
        prepare(c.options, files);
        set_options(c.options, c.counted_terminator);
        const load_result r = load();
        ASSERT_EQ(r.status, EFI_SUCCESS) << c.name;
        EXPECT_EQ(opened_names(), c.opened) << c.name;
        for (const fake::file_open_call &open : fake::file_system().opens) {
            EXPECT_EQ(open.mode, EFI_FILE_MODE_READ) << c.name;
            EXPECT_EQ(open.attributes, 0u) << c.name;
        }
        EXPECT_EQ(r.block, want) << c.name;
        EXPECT_EQ(r.size, want.size()) << c.name;
        EXPECT_EQ(fake::file_system().volumes_opened, c.opened.empty() ? 0u : 1u) << c.name << ": opened once";
        EXPECT_EQ(fake::calls(fake::HandleProtocol), c.opened.empty() ? 0u : 1u) << c.name;
        EXPECT_EQ(r.address, c.opened.empty() ? 0u : ram_top_page) << c.name;
        EXPECT_TRUE(fake::console_text().empty()) << c.name;
        release_block(r);
    }
}

// A counted terminator right after the option gives an empty name, which
// Open is given as it is.
TEST_F(Files, AnEmptyNameIsOpenedAsItIs)
{
    // The counted terminator is the unit after the option, so there is an empty name to open. The
    // row without a counted terminator above has nothing after the option and opens no file.
    prepare(u"quiet dtb=", {});
    const load_result r = load();
    EXPECT_EQ(r.status, EFI_NOT_FOUND);
    EXPECT_EQ(opened_names(), std::vector<std::u16string>{u""});
    EXPECT_EQ(fake::console_text(), u"EFI stub: ERROR: Failed to open file: \r\n");
    EXPECT_EQ(r.address, untouched);
    EXPECT_EQ(r.size, untouched);
}

TEST_F(Files, FilesAreLaidBackToBack)
{
    const std::vector<uint8_t> d100 = fake::pattern_bytes(100, 1), d200 = fake::pattern_bytes(200, 2),
                               d3000 = fake::pattern_bytes(3000, 3), d2000 = fake::pattern_bytes(2000, 4),
                               d4096 = fake::pattern_bytes(4096, 5), d10000 = fake::pattern_bytes(10000, 6),
                               one = {7}, none;
    struct layout_case {
        const char *name;
        std::vector<file_spec> files;
        std::vector<uint8_t> want;
        uint32_t address;
        std::vector<fake::page_run> released; // old blocks given back
        std::vector<UINTN> reads;
    };
    // A block grows only when the total needs more pages. 100 + 200 bytes still fit one page, so
    // nothing moves. 3000 + 2000 need two, which are taken below the page still held, at the top
    // page minus two, and the old page is freed after that. In the chunked row 10000 - 4096 = 5904
    // and 5904 - 1000 = 4904 are the sizes still asked for. An empty file causes neither an
    // allocation nor a read.
    const layout_case cases[] = {
        {"one file", {{u"a", d100}}, d100, ram_top_page, {}, {100}},
        {"two in one page", {{u"a", d100}, {u"b", d200}}, joined({&d100, &d200}), ram_top_page, {}, {100, 200}},
        // The larger block is taken while the first is still held.
        {"the second crosses a page boundary",
         {{u"a", d3000}, {u"b", d2000}},
         joined({&d3000, &d2000}),
         ram_top_page - 2 * page,
         {{ram_top_page, 1}},
         {3000, 2000}},
        {"a whole page, then one more byte",
         {{u"a", d4096}, {u"b", one}},
         joined({&d4096, &one}),
         ram_top_page - 2 * page,
         {{ram_top_page, 1}},
         {4096, 1}},
        {"an empty file alone", {{u"a", none}}, none, 0, {}, {}},
        {"an empty file first", {{u"a", none}, {u"b", d100}}, d100, ram_top_page, {}, {100}},
        {"in chunks", {{u"a", d10000, std::nullopt, std::nullopt, {{4096}, {1000}}}}, d10000,
         ram_top_page - 2 * page, {}, {10000, 5904, 4904}},
    };
    for (const layout_case &c : cases) {
        fw = &fake::start();
        std::u16string options;
        for (const file_spec &f : c.files)
            options += u"dtb=" + f.name + u" ";
        prepare(options, c.files);
        const load_result r = load();
        ASSERT_EQ(r.status, EFI_SUCCESS) << c.name;
        EXPECT_EQ(r.block, c.want) << c.name;
        EXPECT_EQ(r.size, c.want.size()) << c.name;
        EXPECT_EQ(r.address, c.address) << c.name;
        // Compared before release_block, whose own free would be added to the list.
        EXPECT_EQ(fw->page_frees, c.released) << c.name;
        EXPECT_EQ(fake::file_system().read_requests, c.reads) << c.name;
        EXPECT_EQ(fake::file_system().closes, c.files.size() + 1) << c.name << ": every file and the root";
        release_block(r);
    }
}

// A file whose information carries the longest name fills the 592 bytes
// exactly; one unit more does not fit.
TEST_F(Files, FileInformationFitsTheRecord)
{
    const std::vector<uint8_t> data = fake::pattern_bytes(64, 9);
    // 80 bytes and 256 units, the terminator included, are the 592 bytes that fit; the name of 256
    // units needs 594.
    prepare(u"dtb=a dtb=b", {{u"a", data, std::nullopt, std::u16string(255, u'n')},
                             {u"b", data, std::nullopt, std::u16string(256, u'n')}});
    const load_result r = load();
    EXPECT_EQ(r.status, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(fake::console_text(), u"EFI stub: ERROR: Failed to get file info\r\n");
    EXPECT_EQ(fake::calls(fake::FileRead), 1u) << "the first file was read";
}

// Every failure: its message, its status, the outputs untouched, and
// nothing left allocated or open.
TEST_F(Files, FailuresReleaseWhatTheyTook)
{
    const std::vector<uint8_t> d100 = fake::pattern_bytes(100, 1), d5000 = fake::pattern_bytes(5000, 2);
    struct failure_case {
        const char *name;
        std::vector<file_spec> files;
        const fake::service *service; // null: the files fail by themselves
        uint32_t nth;
        EFI_STATUS want;
        const char16_t *message;
        uint32_t closes;              // files and root
        const char16_t *more = u""; // options naming files that are not there
        void (*arrange)() = nullptr; // a firmware answer that no injected failure gives
    };
    const char16_t *const alloc = u"EFI stub: ERROR: Failed to allocate memory for files\r\n";
    const char16_t *const read = u"EFI stub: ERROR: Failed to read file\r\n";
    const failure_case cases[] = {
        {"no file system", {{u"a", d100}}, &fake::HandleProtocol, 1, EFI_UNSUPPORTED,
         u"EFI stub: ERROR: Failed to handle fs_proto\r\n", 0},
        {"volume", {{u"a", d100}}, &fake::OpenVolume, 1, EFI_UNSUPPORTED,
         u"EFI stub: ERROR: Failed to open volume\r\n", 0},
        // Successes that leave nothing to call.
        {"a file system without an interface", {{u"a", d100}}, nullptr, 0, EFI_NOT_FOUND,
         u"EFI stub: ERROR: Failed to handle fs_proto\r\n", 0, u"",
         [] {
             fake::install_protocol(fake::loaded_image().DeviceHandle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr);
         }},
        {"a volume without a root", {{u"a", d100}}, nullptr, 0, EFI_NOT_FOUND,
         u"EFI stub: ERROR: Failed to open volume\r\n", 0, u"", fake::open_volume_without_root},
        {"second file missing", {{u"a", d100}}, nullptr, 0, EFI_NOT_FOUND,
         u"EFI stub: ERROR: Failed to open file: b\r\n", 2, u"dtb=b"},
        {"file info", {{u"a", d100}, {u"b", d100}}, &fake::FileGetInfo, 2, EFI_UNSUPPORTED,
         u"EFI stub: ERROR: Failed to get file info\r\n", 3},
        {"allocation of the larger block", {{u"a", d100}, {u"b", d5000}}, &fake::AllocatePages, 2,
         EFI_UNSUPPORTED, alloc, 3},
        {"read into the larger block", {{u"a", d100}, {u"b", d5000}}, &fake::FileRead, 2, EFI_UNSUPPORTED, read, 3},
        // A file of 4 GiB or more would be cut to its low 32 bits.
        {"4 GiB", {{u"a", d100}, {u"b", d100, uint64_t{0x100000000}}}, nullptr, 0, EFI_OUT_OF_RESOURCES, alloc, 3},
        {"4 GiB and 100 bytes", {{u"a", d100}, {u"b", d100, uint64_t{0x100000064}}}, nullptr, 0,
         EFI_OUT_OF_RESOURCES, alloc, 3},
        // Totals that wrap, or whose pages would, would read past the block.
        {"a total past 4 GiB", {{u"a", d100}, {u"b", d100, uint64_t{0xffffff00}}}, nullptr, 0,
         EFI_OUT_OF_RESOURCES, alloc, 3},
        {"pages past 4 GiB", {{u"b", d100, uint64_t{0xfffff001}}}, nullptr, 0, EFI_OUT_OF_RESOURCES, alloc, 2},
        {"the largest block is asked for", {{u"b", d100, uint64_t{0xfffff000}}}, nullptr, 0, EFI_NOT_FOUND, alloc, 2},
        // A Read that gives nothing would be repeated for ever; one that
        // claims more than it was asked would send the next past the block.
        {"a read of nothing", {{u"a", d100}, {u"b", d100, std::nullopt, std::nullopt, {{0}}}}, nullptr, 0,
         EFI_LOAD_ERROR, read, 3},
        {"a read of nothing half way", {{u"b", d5000, std::nullopt, std::nullopt, {{4000}, {0}}}}, nullptr, 0,
         EFI_LOAD_ERROR, read, 2},
        {"a read that claims more", {{u"a", d100}, {u"b", d100, std::nullopt, std::nullopt, {{50, 51}}}}, nullptr, 0,
         EFI_LOAD_ERROR, read, 3},
    };
    for (const failure_case &c : cases) {
        fw = &fake::start();
        std::u16string options;
        for (const file_spec &f : c.files)
            options += u"dtb=" + f.name + u" ";
        prepare(options + c.more, c.files);
        if (c.service)
            fake::fail(*c.service, EFI_UNSUPPORTED).on_call(c.nth);
        if (c.arrange)
            c.arrange();
        const load_result r = load();
        EXPECT_EQ(r.status, c.want) << c.name;
        EXPECT_EQ(fake::console_text(), c.message) << c.name;
        EXPECT_EQ(r.address, untouched) << c.name;
        EXPECT_EQ(r.size, untouched) << c.name;
        EXPECT_TRUE(fake::pages_in_use().empty()) << c.name;
        EXPECT_EQ(fake::file_system().open_handles, 0u) << c.name;
        EXPECT_EQ(fake::file_system().closes, c.closes) << c.name;
        EXPECT_LE(fake::calls(fake::FileRead), 2u) << c.name << ": the reads end";
    }
}

TEST_F(Files, BelowTheSoftLimitFirst)
{
    struct limit_case {
        const char *name;
        uint32_t soft, hard;
        EFI_STATUS first_allocation; // injected into the first AllocatePages, 0 for none
        EFI_STATUS want;
        uint32_t address;
    };
    // The limit is the last byte that may be used, so 0x48001fff allows the page at 0x48001000.
    // Only a lack of resources below the soft limit leads to a second try, which then gets the top
    // page. The injected failure hits one call only, so in the last row a second try would have
    // succeeded; the failure shows that there was none.
    const limit_case cases[] = {
        {"below the soft limit", 0x48001fff, 0xffffffff, 0, EFI_SUCCESS, 0x48001000},
        {"the soft limit out of resources", 0x48001fff, 0xffffffff, EFI_OUT_OF_RESOURCES, EFI_SUCCESS, ram_top_page},
        {"any other soft failure is final", 0x48001fff, 0xffffffff, EFI_NOT_FOUND, EFI_NOT_FOUND, untouched},
        {"a soft limit not below the hard one", 0xffffffff, 0x48001fff, 0, EFI_SUCCESS, 0x48001000},
        {"equal limits: one try", 0x48001fff, 0x48001fff, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, untouched},
    };
    for (const limit_case &c : cases) {
        fw = &fake::start();
        prepare(u"dtb=a", {{u"a", fake::pattern_bytes(100, 1)}});
        if (c.first_allocation)
            fake::fail(fake::AllocatePages, c.first_allocation);
        const load_result r = load(c.soft, c.hard);
        EXPECT_EQ(r.status, c.want) << c.name;
        EXPECT_EQ(r.address, c.address) << c.name;
        if (r.status == EFI_SUCCESS)
            release_block(r);
    }
}

TEST_F(Files, NullOutputsAreRefused)
{
    // The file and the options are in order, so the null output is the only reason to refuse.
    prepare(u"dtb=a", {{u"a", {1}}});
    uint32_t out = untouched;
    EXPECT_EQ(load_files_named_in_options(&fake::loaded_image(), u"dtb=", 8, ~0u, ~0u, nullptr, &out),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(load_files_named_in_options(&fake::loaded_image(), u"dtb=", 8, ~0u, ~0u, &out, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(out, untouched);
    // The outputs are checked before the firmware is called at all.
    EXPECT_TRUE(fw->call_log.empty());
}

// Every numbered call of a two-file load failing in turn.
TEST(FilesSweep, EveryFailingCallLeavesNothingBehind)
{
    load_result r;
    std::vector<std::string> failed;
    const uint32_t total = fake::sweep(
        [] {
            // 3000 + 3000 bytes need a second page, which brings in the larger block, and the
            // script splits the second file into reads of 1000 and 2000 bytes. The sweep so passes
            // both allocations and a repeated read.
            prepare(u"dtb=a dtb=b", {{u"a", fake::pattern_bytes(3000, 1)},
                                     {u"b", fake::pattern_bytes(3000, 2), std::nullopt, std::nullopt, {{1000}}}});
        },
        [&] { r = load(); },
        [&](const fake::sweep_step &step) {
            const bool console_only = step.failed == &fake::OutputString;
            // The status of the failed call reaches the caller unchanged. A step without a failed
            // call is the undisturbed run and has to succeed.
            EXPECT_EQ(r.status, step.failed && !console_only ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS);
            if (r.status == EFI_SUCCESS)
                release_block(r);
            else
                EXPECT_EQ(r.address, untouched);
            EXPECT_EQ(fake::file_system().open_handles, 0u);
            if (step.failed)
                failed.push_back(step.failed->name);
        },
        EFI_OUT_OF_RESOURCES);
    // Both files go through open, information, allocation and read; the volume is looked up and
    // opened for the first one only.
    const std::vector<std::string> want = {"HandleProtocol", "SimpleFileSystem.OpenVolume", "File.Open",
                                           "File.GetInfo",   "AllocatePages",               "File.Read",
                                           "File.Open",      "File.GetInfo",                "AllocatePages",
                                           "File.Read",      "File.Read"};
    EXPECT_EQ(failed, want);
    EXPECT_EQ(total, want.size());
}

} // namespace
