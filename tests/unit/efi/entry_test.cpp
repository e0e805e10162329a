// The boot flow behind the PE entry point, run whole against the fake
// firmware: the steps in their order, what the kernel receives, every
// failure of the flow with its status, messages and clean-up, and the
// choices the firmware's answers make.  The fake fails a test for any boot
// service or console call after the exit, and its ledger for anything left
// that the kernel does not get.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "console.h"
#include "cpu_state.h"
#include "entry.h"
#include "entry_test_support.h"
#include "exit.h"
#include "fake_firmware/fake_files.h"
#include "fake_firmware/fake_graphics.h"
#include "fake_firmware/fake_load_file2.h"
#include "handoff_test_support.h"
#include "options.h"
#include "screen_description.h"
#include "seed.h"
#include "system_table.h"
#include "tpm_log.h"

namespace {

// Turns byte sizes into page counts, and places the RAM disk's expected address a whole number of
// pages below its limit.
constexpr uint32_t page = 4096;

// What the firmware tree and the "dtb=" file are told apart by.
const char *model_of(const void *tree)
{
    // The string returned points into the tree itself, so it is good only while the tree's memory
    // is. Null covers a root that cannot be found and a root without a "model", which is how a
    // generated empty tree shows itself.
    const int root = fdt_path_offset(tree, "/");
    return root < 0 ? nullptr : static_cast<const char *>(fdt_getprop(tree, root, "model", nullptr));
}

// The services called after the successful ExitBootServices, in order.
std::vector<std::string> calls_after_the_exit()
{
    const std::vector<std::string> names = fake::call_names();
    // Searched from the end, so that an exit tried twice is cut at its last attempt. The base() of
    // a reverse iterator is the element after the match, which leaves ExitBootServices itself out.
    // If it was never called the full list comes back, and a comparison with the expected calls
    // then fails visibly.
    const auto exit = std::find(names.rbegin(), names.rend(), "ExitBootServices");
    return exit == names.rend() ? names : std::vector<std::string>(exit.base(), names.end());
}

// The big-endian totalsize in the header's second word.
uint32_t header_totalsize(const void *tree)
{
    const auto *bytes = static_cast<const uint8_t *>(tree);
    // Put together byte by byte, so the result depends neither on the host's byte order nor on
    // libfdt: bytes 00 00 12 34 give 0x1234. The uint32_t casts keep the shift by 24 unsigned,
    // where a promoted int could run into its sign bit.
    return uint32_t{bytes[4]} << 24 | uint32_t{bytes[5]} << 16 | uint32_t{bytes[6]} << 8 | bytes[7];
}

// A test here goes through the same stages: prepare_flow sets up the firmware, failures are then
// arranged, run_flow makes the one boot, and the result goes to keep_handed_on if it handed off or
// to expect_only_tables_left if it returned. Failures have to be arranged after prepare_flow, on
// the fake that will run the boot. Tests with several boots need a new fake between them, since
// the console text, call log and ledgers belong to one fake.
class Flow : public FakeFirmwareTest {
protected:
    void restart()
    {
        // The old fake ends before the new one starts, and fw has to follow it: a pointer or
        // reference into the previous fake must not be used after this.
        fake::stop();
        fw = &fake::start();
    }
    // Each row of a table after the first gets a fresh fake.
    void next_row()
    {
        // The first row uses the fake that is already running when the test body starts, so a
        // restart there would be wasted. A test that has booted before its table cannot rely on
        // this and calls restart() itself.
        if (rows_started)
            restart();
        rows_started = true;
    }
    // GoogleTest builds a new fixture object for each test, so this starts out false in each of
    // them.
    bool rows_started = false;
};

// ---- A boot that hands off.

TEST_F(Flow, AGoodBootHandsTheKernelItsTreeAndTables)
{
    prepare_flow({});
    fw->cpu_after_exit = fake::processor_state{.cpsr = 0x200001d3, .sctlr = 0x00c5187c};
    const flow_run run = run_flow();
    ASSERT_TRUE(run.handoff) << std::hex << run.status;
    const handed_on h = keep_handed_on(run, false);

    // The start-up path gets the run address, the tree and its packed size.
    EXPECT_EQ(run.handoff->r0, 0x90008000u);
    EXPECT_EQ(h.window, 0x90003000u);
    EXPECT_EQ(fdt_check_header(h.tree), 0);
    EXPECT_EQ(run.handoff->r2, header_totalsize(h.tree));
    EXPECT_LT(run.handoff->r2, 0x10000u) << "packed";

    // The firmware's tree, with what the stub adds for the kernel.
    EXPECT_STREQ(model_of(h.tree), "kovra,plain-board");
    EXPECT_EQ(chosen_string(h.tree, "bootargs"), "console=uart0");
    EXPECT_EQ(be64_value(*chosen_property(h.tree, "kovra,uefi-system-table")),
              reinterpret_cast<uintptr_t>(&fw->system_table));
    ASSERT_EQ(h.initrd_end - h.initrd_start, initrd_bytes().size());
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(static_cast<uintptr_t>(h.initrd_start)),
                          initrd_bytes().data(), initrd_bytes().size()),
              0);
    EXPECT_EQ(fdt_num_mem_rsv(h.tree), 0);

    EXPECT_EQ(fake::console_text(),
              messages({entry_line, "Booting Kovra Kernel...", "Using DTB from configuration table",
                        "Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path", "Exiting boot services..."}));

    // Every table, in the order of the steps; the processor state records
    // the exit's registers too.
    EXPECT_TRUE(same_guids(installed_guids(),
                           {KOVRA_EFI_CPU_ENTRY_STATE_GUID, KOVRA_EFI_FRAMEBUFFER_INFO_GUID,
                            KOVRA_EFI_MEASURED_LOG_GUID, KOVRA_EFI_BOOT_SEED_GUID, KOVRA_EFI_RESERVED_RANGES_GUID}));
    const auto *cpu = static_cast<const cpu_state_record *>(fake::installed_table(KOVRA_EFI_CPU_ENTRY_STATE_GUID));
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(cpu->entry_cpsr, 0x600001d3u);
    EXPECT_EQ(cpu->exit_cpsr, 0x200001d3u);
    EXPECT_EQ(cpu->exit_sctlr, 0x00c5187cu);
    const void *reserved_ranges = fake::installed_table(KOVRA_EFI_RESERVED_RANGES_GUID);
    ASSERT_NE(reserved_ranges, nullptr);
    EXPECT_EQ(fw->pool.at(reserved_ranges).size, 16u);
    EXPECT_EQ(fw->pool.at(reserved_ranges).type, EfiLoaderData);
    const auto *reserved_bytes = static_cast<const uint8_t *>(reserved_ranges);
    EXPECT_EQ(std::vector<uint8_t>(reserved_bytes, reserved_bytes + 16), std::vector<uint8_t>(16, 0));
    const auto *screen =
        static_cast<const screen_description_record *>(fake::installed_table(KOVRA_EFI_FRAMEBUFFER_INFO_GUID));
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->width, 800);

    // After the exit only the runtime services' virtual map.
    EXPECT_EQ(calls_after_the_exit(), std::vector<std::string>{"SetVirtualAddressMap"});
}

TEST_F(Flow, ADtbFileIsTheKernelsTreeAndStaysWithTheCommandLine)
{
    flow_firmware f;
    f.options = std::u16string(u"console=uart0 ") + board_dtb_option;
    f.dtb_file = true;
    prepare_flow(f);
    const flow_run run = run_flow();
    ASSERT_TRUE(run.handoff) << std::hex << run.status;
    const handed_on h = keep_handed_on(run, true);
    EXPECT_STREQ(model_of(h.tree), "kovra,second");
    EXPECT_EQ(chosen_string(h.tree, "bootargs"), "console=uart0 dtb=\\boot\\board.dtb");
    ASSERT_EQ(h.dtb_file_pages.size(), 1u);
    const void *file = reinterpret_cast<const void *>(static_cast<uintptr_t>(h.dtb_file_pages[0].start));
    EXPECT_EQ(std::memcmp(file, board_dtb_file().data(), board_dtb_file().size()), 0) << "left as it was read";
    EXPECT_EQ(fake::console_text(),
              messages({entry_line, "Booting Kovra Kernel...", "Using DTB from command line",
                        "Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path", "Exiting boot services..."}));
}

TEST_F(Flow, ATableWithoutTheSystemTablesSignatureIsRefusedSilently)
{
    prepare_flow({});
    // A copy is damaged so that the fake's own table stays intact. One flipped bit in the
    // signature is enough to be refused, and the copy's service pointers remain usable, so a call
    // made through them would show up in the log below.
    EFI_SYSTEM_TABLE wrong = fw->system_table;
    wrong.Hdr.Signature ^= 0x20; // "IBI SYSt"
    const flow_run run = run_flow(&wrong);
    EXPECT_FALSE(run.handoff);
    // The refusal has to come before the first use of the table: no call, no allocation, no
    // installed table and no message. Nothing may be printed either, since the console is reached
    // through the same table.
    EXPECT_EQ(run.status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(system_table, &wrong) << "stored before the test";
    EXPECT_TRUE(fake::call_names().empty());
    EXPECT_TRUE(installed_guids().empty());
    EXPECT_TRUE(fw->pool.empty());
    EXPECT_TRUE(fake::pages_in_use().empty());

    // A null table must be turned down before its signature is read. The entry point is called
    // directly here, without run_flow.
    EXPECT_EQ(uefi_image_entry(fake::image_handle(), nullptr), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fake::call_names().empty());
}

// ---- Every failure that ends the boot: its status, its messages (the
// step's own first) and what is freed.

// A freed page run by what it was, from the places the boot uses.
std::string freed_what(const fake::page_run &run)
{
    // Runs are told apart by address first and by length after that, so the order of these tests
    // matters. 0x2000 pages are 32 MiB, which puts the window's end at 0x90003000 + 0x2000000 =
    // 0x92003000.
    if (run.start == 0x90003000 && run.pages == 0x2000)
        return "kernel window";
    // The pieces of the free block on either side of the window: one starts at 0x90000000, below
    // it, and the other at 0x92003000, where the window ends. Both addresses hold only for the
    // default memory layout.
    if (run.start == 0x90000000 || run.start == 0x92003000)
        return "window's spare block";
    // 512 pages are 2 MiB. Changing the size of the buffer the tree is built in means changing
    // this number too.
    if (run.pages == 512)
        return "tree buffer";
    // Rounded up to whole pages: 4096 bytes give 1 page, 4097 give 2. Test files must keep page
    // counts that differ from each other, because a "dtb=" file as long as the RAM disk would be
    // reported as the RAM disk.
    if (run.pages == (initrd_bytes().size() + page - 1) / page)
        return "RAM disk";
    if (run.pages == (board_dtb_file().size() + page - 1) / page)
        return "dtb file";
    return "something else";
}

// Keeps the order in which pages were freed, so a table row can demand the clean-up order and not
// just its contents. The spare blocks are dropped because reserving the window gives them back
// whether or not the boot succeeds later.
std::vector<std::string> freed_after_the_window()
{
    std::vector<std::string> what;
    for (const fake::page_run &run : fake::current().page_frees)
        if (freed_what(run) != "window's spare block")
            what.push_back(freed_what(run));
    return what;
}

TEST_F(Flow, EveryFailureReturnsItsStatusAfterItsMessagesAndFreesWhatTheFlowTook)
{
    const std::u16string with_dtb = std::u16string(u"console=uart0 ") + board_dtb_option;
    std::vector<uint8_t> bad_tree = board_dtb_file();
    bad_tree[0] ^= 0xff;
    // A file one byte shorter than the tree its header describes: the flow
    // passes the bytes read as the tree's size.
    std::vector<uint8_t> short_tree = board_dtb_file();
    short_tree.pop_back();
    const std::vector<EFI_GUID> cpu_only = {KOVRA_EFI_CPU_ENTRY_STATE_GUID};
    const std::vector<EFI_GUID> before_the_seed = {KOVRA_EFI_CPU_ENTRY_STATE_GUID, KOVRA_EFI_MEASURED_LOG_GUID};
    const std::vector<EFI_GUID> every_kept_table = {KOVRA_EFI_CPU_ENTRY_STATE_GUID, KOVRA_EFI_MEASURED_LOG_GUID,
                                                    KOVRA_EFI_BOOT_SEED_GUID, KOVRA_EFI_RESERVED_RANGES_GUID};
    const std::u16string exit_refused_after_the_firmwares_tree =
        messages({entry_line, "Booting Kovra Kernel...", "Using DTB from configuration table",
                  "Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path", "Exiting boot services...",
                  "ERROR: Exit boot services failed.", "ERROR: Failed to update FDT and exit boot services"});
    struct failure_case {
        const char *what;
        flow_firmware firmware;
        std::function<void(fake::firmware &)> arrange;
        EFI_STATUS status;
        std::u16string console;
        std::vector<EFI_GUID> tables;
        std::vector<std::string> freed; // page runs, after the window's spare blocks
    };
    const failure_case cases[] = {
        {"the processor state's record",
         {},
         [](fake::firmware &) { fake::fail(fake::AllocatePool, EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES,
         messages({entry_line, "ERROR: allocate_pool() failed"}),
         {},
         {}},
        {"a processor without the long-descriptor format",
         {},
         [](fake::firmware &fw) { fw.cpu.id_mmfr0 = 0x10201103; },
         EFI_UNSUPPORTED,
         messages({entry_line, "ERROR: This LPAE kernel is not supported by your CPU"}),
         {},
         {}},
        {"the loaded image protocol",
         {},
         [](fake::firmware &) {
             fake::fail(fake::HandleProtocol, EFI_UNSUPPORTED).for_guid(EFI_LOADED_IMAGE_PROTOCOL_GUID);
         },
         EFI_UNSUPPORTED,
         messages({entry_line, "ERROR: Failed to get loaded image protocol"}),
         cpu_only,
         {}},
        {"the loaded image protocol found without an interface",
         {},
         [](fake::firmware &fw) {
             fw.boot_services.HandleProtocol = [](EFI_HANDLE, const EFI_GUID *, void **interface) -> EFI_STATUS {
                 *interface = nullptr;
                 return EFI_SUCCESS;
             };
         },
         EFI_NOT_FOUND,
         messages({entry_line, "ERROR: Failed to get loaded image protocol"}),
         cpu_only,
         {}},
        {"the command line's buffer, whatever the firmware says",
         {},
         [](fake::firmware &) { fake::fail(fake::AllocatePool, EFI_NOT_FOUND).on_call(2); },
         EFI_OUT_OF_RESOURCES,
         messages({entry_line, "ERROR: getting command line via LOADED_IMAGE_PROTOCOL"}),
         cpu_only,
         {}},
        {"the options' copy: the line is freed",
         {},
         [](fake::firmware &) { fake::fail(fake::AllocatePool, EFI_NOT_FOUND).on_call(3); },
         EFI_NOT_FOUND,
         messages({entry_line, "ERROR: Failed to parse options"}),
         cpu_only,
         {}},
        {"the kernel window: the screen table goes too",
         {},
         [](fake::firmware &) { fake::fail(fake::AllocatePages, EFI_OUT_OF_RESOURCES).from_call(1); },
         EFI_NOT_FOUND,
         messages({entry_line, "Booting Kovra Kernel...", "ERROR: Unable to allocate memory for uncompressed kernel.",
                   "ERROR: Failed to relocate kernel"}),
         cpu_only,
         {}},
        {"the kernel window's memory map",
         {},
         [](fake::firmware &) { fake::fail(fake::GetMemoryMap, EFI_INVALID_PARAMETER); },
         EFI_INVALID_PARAMETER,
         messages({entry_line, "Booting Kovra Kernel...", "ERROR: Unable to allocate memory for uncompressed kernel.",
                   "ERROR: Failed to relocate kernel"}),
         cpu_only,
         {}},
        {"a \"dtb=\" file that is not there",
         {.options = with_dtb},
         [](fake::firmware &) {},
         EFI_NOT_FOUND,
         messages({entry_line, "Booting Kovra Kernel...", "ERROR: Failed to open file: boot\\board.dtb",
                   "ERROR: Failed to load device tree!"}),
         before_the_seed,
         {"kernel window"}},
        {"the exit, after a \"dtb=\" file: the RAM disk, then the file, then the window",
         {.options = with_dtb, .dtb_file = true},
         [](fake::firmware &) { fake::fail(fake::ExitBootServices, EFI_UNSUPPORTED); },
         EFI_LOAD_ERROR,
         messages({entry_line, "Booting Kovra Kernel...", "Using DTB from command line",
                   "Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path", "Exiting boot services...",
                   "ERROR: Exit boot services failed.", "ERROR: Failed to update FDT and exit boot services"}),
         every_kept_table,
         {"tree buffer", "RAM disk", "dtb file", "kernel window"}},
        {"the exit, after the firmware's tree: no tree pages",
         {},
         [](fake::firmware &) { fake::fail(fake::ExitBootServices, EFI_UNSUPPORTED); },
         EFI_LOAD_ERROR,
         exit_refused_after_the_firmwares_tree,
         every_kept_table,
         {"tree buffer", "RAM disk", "kernel window"}},
        {"the exit, after a short RAM-disk transfer: every page the query asked for",
         {.initrd_transferred = 0x1000},
         [](fake::firmware &) { fake::fail(fake::ExitBootServices, EFI_UNSUPPORTED); },
         EFI_LOAD_ERROR,
         exit_refused_after_the_firmwares_tree,
         every_kept_table,
         {"tree buffer", "RAM disk", "kernel window"}},
        {"the exit's first memory map: its status",
         {.options = u"noinitrd"},
         [](fake::firmware &) { fake::fail(fake::GetMemoryMap, EFI_INVALID_PARAMETER).on_call(2); },
         EFI_INVALID_PARAMETER,
         messages({entry_line, "Booting Kovra Kernel...", "Using DTB from configuration table",
                   "ERROR: Unable to retrieve UEFI memory map.", "ERROR: Failed to update FDT and exit boot services"}),
         every_kept_table,
         {"kernel window"}},
        {"a \"dtb=\" file that is no tree: three lines",
         {.options = with_dtb, .dtb_file = true, .dtb_file_bytes = bad_tree},
         [](fake::firmware &) {},
         EFI_LOAD_ERROR,
         messages({entry_line, "Booting Kovra Kernel...", "Using DTB from command line",
                   "Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path", "Exiting boot services...",
                   "ERROR: Device Tree header not valid!", "ERROR: Unable to construct new device tree.",
                   "ERROR: Failed to update FDT and exit boot services"}),
         every_kept_table,
         {"tree buffer", "RAM disk", "dtb file", "kernel window"}},
        {"a \"dtb=\" file shorter than its tree: truncated",
         {.options = with_dtb, .dtb_file = true, .dtb_file_bytes = short_tree},
         [](fake::firmware &) {},
         EFI_LOAD_ERROR,
         messages({entry_line, "Booting Kovra Kernel...", "Using DTB from command line",
                   "Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path", "Exiting boot services...",
                   "ERROR: Truncated device tree! foo!", "ERROR: Unable to construct new device tree.",
                   "ERROR: Failed to update FDT and exit boot services"}),
         every_kept_table,
         {"tree buffer", "RAM disk", "dtb file", "kernel window"}},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.what);
        next_row();
        prepare_flow(c.firmware);
        c.arrange(*fw);
        const flow_run run = run_flow();
        EXPECT_FALSE(run.handoff);
        EXPECT_FALSE(fw->exited);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(fake::console_text(), c.console);
        EXPECT_TRUE(same_guids(installed_guids(), c.tables));
        EXPECT_EQ(freed_after_the_window(), c.freed);
        expect_only_tables_left();
    }
}

// The graphics step's table is removed by the later failure that stops the
// boot: it was there until then.
TEST_F(Flow, AFailureAfterTheGraphicsStepRemovesTheScreenTable)
{
    prepare_flow({});
    // Failing from the first call onwards is needed: a single refused allocation merely moves the
    // search to the next free block. With none left the status is EFI_NOT_FOUND, not the
    // EFI_OUT_OF_RESOURCES the calls gave.
    fake::fail(fake::AllocatePages, EFI_OUT_OF_RESOURCES).from_call(1);
    const flow_run run = run_flow();
    EXPECT_EQ(run.status, EFI_NOT_FOUND);
    // Installed, then removed; the processor state's table stays.
    EXPECT_EQ(fake::calls(fake::InstallConfigurationTable), 3u);
    // A null result alone would also fit a table that was never installed. The count of three
    // above settles it: the processor state's table, the screen table, and the screen table's
    // removal through the same service.
    EXPECT_EQ(fake::installed_table(KOVRA_EFI_FRAMEBUFFER_INFO_GUID), nullptr);
    expect_only_tables_left();
}

// ---- The options and what the firmware offers.

TEST_F(Flow, QuietHidesOnlyWhatComesAfterTheOptions)
{
    // The entry line is printed before the options are parsed, so "quiet" cannot hold it back; the
    // lines expected of an ordinary boot after that point are missing.
    prepare_flow({.options = u"quiet"});
    const flow_run run = run_flow();
    keep_handed_on(run, false);
    EXPECT_EQ(fake::console_text(), messages({entry_line}));
}

TEST_F(Flow, EmptyLoadOptionsGiveAnEmptyLineThatIsFreedLikeAnyOther)
{
    prepare_flow({.options = u""});
    // Set after prepare_flow, which would otherwise have the last word on the loaded image. A null
    // pointer with size zero is an image started without load options.
    fake::loaded_image().LoadOptions = nullptr;
    fake::loaded_image().LoadOptionsSize = 0;
    const flow_run run = run_flow();
    const handed_on h = keep_handed_on(run, false);
    ASSERT_NE(h.command_line, nullptr);
    // One byte, the terminator: an absent option string still becomes an allocated line, so later
    // steps and the clean-up need no special case for null.
    EXPECT_EQ(fw->pool.at(h.command_line).size, 1u);
    EXPECT_EQ(chosen_property(h.tree, "bootargs"), std::nullopt) << "not for an empty line";

    restart();
    prepare_flow({.options = u""});
    fake::fail(fake::AllocatePages, EFI_OUT_OF_RESOURCES).from_call(1);
    EXPECT_EQ(run_flow().status, EFI_NOT_FOUND);
    // The index counts from zero, so this is the second pool request, the same one that on_call(2)
    // picks out in the failure table.
    EXPECT_EQ(fw->pool_requests.at(1), 1u) << "the line's buffer";
    expect_only_tables_left();
}

TEST_F(Flow, WithoutAUsableGraphicsModeThereIsNoScreenTableAndNothingSaysSo)
{
    struct graphics_case {
        const char *what;
        bool handle;
        EFI_GRAPHICS_PIXEL_FORMAT format;
    };
    // The pixel format in the first row is not used, because no handle is added. PixelBltOnly in
    // the second means the mode can be drawn to through the firmware but has no linear framebuffer
    // to describe.
    const graphics_case cases[] = {
        {"no graphics output handle", false, PixelRedGreenBlueReserved8BitPerColor},
        {"a handle whose only mode has no framebuffer", true, PixelBltOnly},
    };
    for (const graphics_case &c : cases) {
        SCOPED_TRACE(c.what);
        next_row();
        // The default graphics device is left out so that the handle added below, if any, is the
        // one the flow finds.
        prepare_flow({.graphics = false});
        if (c.handle)
            fake::add_graphics_output({.modes = {{800, 600, c.format}}});
        const flow_run run = run_flow();
        keep_handed_on(run, false);
        EXPECT_EQ(fake::installed_table(KOVRA_EFI_FRAMEBUFFER_INFO_GUID), nullptr);
        EXPECT_EQ(fake::console_text(), messages({entry_line, "Booting Kovra Kernel...",
                                                  "Using DTB from configuration table",
                                                  "Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path",
                                                  "Exiting boot services..."}));
    }
}

TEST_F(Flow, ADtbFileIsReadOnlyWithoutSecureBoot)
{
    const std::u16string with_dtb = std::u16string(u"console=uart0 ") + board_dtb_option;
    const char *const enabled = "UEFI Secure Boot is enabled.";
    const char *const ignoring = "ERROR: Ignoring DTB from command line.";
    const char *const unknown = "ERROR: Could not determine UEFI Secure Boot status.";
    const char *const file_used = "Using DTB from command line";
    const char *const firmware_used = "Using DTB from configuration table";
    const char *const generated = "Generating empty DTB";
    struct secure_boot_case {
        const char *what;
        flow_firmware firmware;
        bool unreadable;
        std::vector<const char *> lines; // between the boot line and the RAM disk's
        const char *model;               // of the kernel's tree
    };
    const secure_boot_case cases[] = {
        {"off, with the option", {.options = with_dtb, .dtb_file = true}, false, {file_used}, "kovra,second"},
        {"absent, with the option",
         {.options = with_dtb, .secure_boot = {}, .dtb_file = true},
         false,
         {file_used},
         "kovra,second"},
        {"off, without the option", {.dtb_file = true}, false, {firmware_used}, "kovra,plain-board"},
        {"off, without the option or a firmware tree",
         {.dtb_file = true, .firmware_tree = false},
         false,
         {generated},
         nullptr},
        {"in force, with the option",
         {.options = with_dtb, .secure_boot = 1, .dtb_file = true},
         false,
         {enabled, ignoring, firmware_used},
         "kovra,plain-board"},
        {"in force, without the option", {.secure_boot = 1, .dtb_file = true}, false, {enabled, firmware_used},
         "kovra,plain-board"},
        {"in force, with the option and no firmware tree",
         {.options = with_dtb, .secure_boot = 1, .dtb_file = true, .firmware_tree = false},
         false,
         {enabled, ignoring, generated},
         nullptr},
        {"in setup mode, with the option",
         {.options = with_dtb, .secure_boot = 1, .setup_mode = 1, .dtb_file = true},
         false,
         {file_used},
         "kovra,second"},
        {"unknown, with the option",
         {.options = with_dtb, .dtb_file = true},
         true,
         {unknown, ignoring, firmware_used},
         "kovra,plain-board"},
    };
    for (const secure_boot_case &c : cases) {
        SCOPED_TRACE(c.what);
        next_row();
        prepare_flow(c.firmware);
        if (c.unreadable)
            fake::fail(fake::GetVariable, fake::EFI_DEVICE_ERROR).for_variable(u"SecureBoot");
        const flow_run run = run_flow();
        const bool file = c.model && std::string(c.model) == "kovra,second";
        const handed_on h = keep_handed_on(run, file);
        if (c.model)
            EXPECT_STREQ(model_of(h.tree), c.model);
        else
            EXPECT_EQ(model_of(h.tree), nullptr) << "an empty tree";
        EXPECT_EQ(fake::file_system().opens.size(), file ? 1u : 0u);
        std::vector<const char *> lines = {entry_line, "Booting Kovra Kernel..."};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        std::u16string want;
        for (const char *line : lines)
            want += messages({line});
        want += messages({"Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path", "Exiting boot services..."});
        EXPECT_EQ(fake::console_text(), want);
    }
}

TEST_F(Flow, TheRamDiskIsLookedForUnlessTheOptionsSayNoAndIsNoConditionOfTheBoot)
{
    struct initrd_case {
        const char *what;
        flow_firmware firmware;
        // Needs no argument because fake::fail acts on whichever fake is running.
        std::function<void()> arrange;
        bool loaded;
        bool asked;            // whether LoadFile2's handle was looked for
        const char *line;      // after the tree's line, before the exit's
    };
    // LoadFile2 is called twice for a RAM disk, first to learn the size and then to fetch the
    // data, so on_call(2) breaks the transfer after the size was already known. Being absent is
    // silent, while a failed transfer prints an error; the boot continues in both cases.
    const initrd_case cases[] = {
        {"offered", {}, [] {}, true, true, "Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path"},
        {"offered, \"noinitrd\"", {.options = u"noinitrd"}, [] {}, false, false, nullptr},
        {"not offered", {.initrd = false}, [] {}, false, true, nullptr},
        {"a failed transfer",
         {},
         [] { fake::fail(fake::LoadFile2LoadFile, fake::EFI_DEVICE_ERROR).on_call(2); },
         false,
         true,
         "ERROR: Failed to load initrd!"},
    };
    for (const initrd_case &c : cases) {
        SCOPED_TRACE(c.what);
        next_row();
        prepare_flow(c.firmware);
        c.arrange();
        const flow_run run = run_flow();
        const handed_on h = keep_handed_on(run, false);
        EXPECT_EQ(chosen_property(h.tree, "kovra,initrd-start").has_value(), c.loaded);
        // With "noinitrd" the device path must not be searched for at all, which a missing
        // property alone would not show.
        EXPECT_EQ(fake::calls(fake::LocateDevicePath), c.asked ? 1u : 0u);
        std::u16string want = messages({entry_line, "Booting Kovra Kernel...", "Using DTB from configuration table"});
        if (c.line)
            want += messages({c.line});
        want += messages({"Exiting boot services..."});
        EXPECT_EQ(fake::console_text(), want);
    }
}

// The RAM disk lies below the run address rounded down to 4 MiB plus
// 512 MiB: for a run address of 0x90208000 (the shape of 0x40208000 and
// 0x60000000, clear of the test program's memory) it ends at 0xb0000000 at
// the highest, in memory that reaches beyond that.
TEST_F(Flow, TheRamDiskEndsBelowItsLimit)
{
    flow_firmware f;
    // The block starts at 0x90004000, above the 0x90003000 that a window for base 0x90000000
    // needs, so the base moves up 2 MiB to 0x90200000. The RAM runs from 0xafe00000 to 0xb0200000,
    // 2 MiB on each side of the limit. Rounding matters here: without it the limit would be
    // 0x90208000 + 0x20000000 = 0xb0208000, beyond the end of this memory.
    f.memory = {.kernel_block = 0x90004000, .ram = 0xafe00000, .ram_size = 0x400000};
    prepare_flow(f);
    const flow_run run = run_flow();
    ASSERT_TRUE(run.handoff) << std::hex << run.status;
    const handed_on h = keep_handed_on(run, false);
    EXPECT_EQ(run.handoff->r0, 0x90208000u);
    // The test's RAM disk fills three pages, so the highest place that ends at the limit starts at
    // 0xafffd000.
    EXPECT_EQ(h.initrd_start, 0xb0000000u - 3 * page) << "the highest pages below the limit";
    EXPECT_EQ(h.initrd_end, h.initrd_start + initrd_bytes().size());
    // Shows that memory above the limit was really on offer, so the RAM disk stayed below because
    // of the limit and not for want of room.
    EXPECT_GE(run.handoff->r1, 0xb0000000u) << "the tree, with no limit of its own, lies above";
    const std::u16string text = fake::console_text();
    EXPECT_NE(text.find(messages({"Free memory starts at 0x90004000, setting kernel_base to 0x90200000"})),
              std::u16string::npos);
}

// Near the top of the 32-bit space the limit stops at 4 GiB rather than
// wrapping to a low address that no RAM disk fits below.  The window's
// block lies there (described only: the test program cannot map memory so
// high), and the RAM disk, too large for the block's spare pages, goes to
// the real memory below.
TEST_F(Flow, TheRamDiskLimitStopsAtFourGibForAKernelNearTheTop)
{
    flow_firmware f;
    f.initrd_size = 0x300000;
    // For a run address of 0xe0408000 the sum is 0xe0400000 + 0x20000000 = 0x100400000, which cut
    // to 32 bits would be 0x00400000. No memory in this layout lies below that, so a wrapped limit
    // would leave the RAM disk unloaded.
    f.memory = {.kernel_block = 0xe0400000, .ram = 0xa0000000, .ram_size = 0x800000};
    prepare_flow(f);
    const flow_run run = run_flow();
    ASSERT_TRUE(run.handoff) << std::hex << run.status;
    const handed_on h = keep_handed_on(run, false);
    EXPECT_EQ(run.handoff->r0, 0xe0408000u);
    EXPECT_EQ(h.initrd_end - h.initrd_start, 0x300000u) << "loaded";
    EXPECT_NE(fake::console_text().find(messages({"Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path"})),
              std::u16string::npos);
}

TEST(InitrdLimit, IsTheRunAddressDownToFourMibPlusHalfAGibUpToFourGib)
{
    // Pairs of run address and limit. 0x40408000 rounds down to 0x40400000 and gives 0x60400000.
    // 0xdffc8000 rounds to 0xdfc00000, the last 4 MiB step whose sum still fits, giving
    // 0xffc00000. From 0xe0000000 upwards the sum reaches 4 GiB, which 32 bits cannot hold, so
    // 0xffffffff stands for it.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0x40008000, 0x60000000}, {0x40208000, 0x60000000}, {0x40408000, 0x60400000}, {0x00008000, 0x20000000},
        {0xdfc08000, 0xffc00000}, {0xdffc8000, 0xffc00000}, {0xe0008000, 0xffffffff}, {0xe0408000, 0xffffffff},
        {0xfff08000, 0xffffffff},
    };
    for (const auto &[run_address, limit] : cases)
        EXPECT_EQ(initrd_address_limit(run_address), limit) << std::hex << run_address;
}

TEST_F(Flow, ThePropertiesTablesChooseTheRuntimeMapping)
{
    struct properties_case {
        const char *what;
        flow_firmware firmware;
        bool flat;
        bool virtual_map; // SetVirtualAddressMap called
    };
    // Two independent choices. Bit 0 of the protection value asks for the flat mapping; 0x6 has
    // other bits but not that one. The values 0x1b0 and 0x130 differ in bit 0x80 alone, which says
    // whether SetVirtualAddressMap is supported. Without a table it counts as supported, and
    // "efi=novamap" turns the call off either way.
    const properties_case cases[] = {
        {"no tables", {}, false, true},
        {"non-executable data asked for", {.memory_protection = 1}, true, true},
        {"other protections only", {.memory_protection = 0x6}, false, true},
        {"the virtual map supported", {.runtime_supported = 0x1b0}, false, true},
        {"the virtual map not supported", {.runtime_supported = 0x130}, false, false},
        {"not supported, with non-executable data", {.memory_protection = 1, .runtime_supported = 0}, true, false},
        {"supported, and \"efi=novamap\"", {.options = u"efi=novamap", .runtime_supported = 0x1b0}, false, false},
        {"no table, and \"efi=novamap\"", {.options = u"efi=novamap"}, false, false},
    };
    for (const properties_case &c : cases) {
        SCOPED_TRACE(c.what);
        next_row();
        prepare_flow(c.firmware);
        const flow_run run = run_flow();
        const handed_on h = keep_handed_on(run, false);
        EXPECT_EQ(flat_va_mapping, c.flat ? 1 : 0);
        // The flag reads 1 both for the option and for firmware that lacks the service, so later
        // code has a single thing to test.
        EXPECT_EQ(opt_novamap, c.virtual_map ? 0 : 1);
        ASSERT_EQ(fw->virtual_map_calls.size(), c.virtual_map ? 1u : 0u);
        // The final map's first runtime region, the code at 0x8f000000.
        const uint32_t map_size = static_cast<uint32_t>(be64_value(*chosen_property(h.tree, "kovra,uefi-mmap-size")));
        // The map is walked by the descriptor size the firmware reported, which may be larger than
        // sizeof(EFI_MEMORY_DESCRIPTOR).
        const uint32_t stride =
            static_cast<uint32_t>(be64_value(*chosen_property(h.tree, "kovra,uefi-mmap-desc-size")));
        uint64_t virtual_start = 0;
        for (const EFI_MEMORY_DESCRIPTOR &d : descriptors_of(h.final_map, map_size, stride))
            if (d.PhysicalStart == 0x8f000000)
                virtual_start = d.VirtualStart;
        // The region is moved to runtime_va_base only if the call is made and the mapping is not
        // flat. Otherwise its virtual address must equal its physical one, also when
        // SetVirtualAddressMap is never called.
        EXPECT_EQ(virtual_start, c.virtual_map && !c.flat ? runtime_va_base : 0x8f000000u);
    }
}

// ---- The memory-reservation table is no condition of the boot.

TEST_F(Flow, AFailedMemoryReservationTableStillReachesTheHandOff)
{
    // Its record is the last 16-byte pool request before the exit.
    prepare_flow({});
    keep_handed_on(run_flow(), false);
    const std::vector<size_t> &requests = fw->pool_requests;
    const auto last_16 = std::find(requests.rbegin(), requests.rend(), sizeof(memreserve_record));
    ASSERT_NE(last_16, requests.rend());
    const uint32_t reserved_ranges_call = static_cast<uint32_t>(requests.rend() - last_16);

    struct reserved_ranges_case {
        const char *what;
        std::function<void()> arrange;
        const char *line;
    };
    const reserved_ranges_case cases[] = {
        {"its allocation",
         [reserved_ranges_call] { fake::fail(fake::AllocatePool, EFI_OUT_OF_RESOURCES).on_call(reserved_ranges_call); },
         "ERROR: Failed to allocate memreserve entry!"},
        {"its installation",
         [] {
             fake::fail(fake::InstallConfigurationTable, EFI_OUT_OF_RESOURCES)
                 .for_guid(KOVRA_EFI_RESERVED_RANGES_GUID);
         },
         "ERROR: Failed to install memreserve config table!"},
    };
    for (const reserved_ranges_case &c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        prepare_flow({});
        c.arrange();
        const flow_run run = run_flow();
        keep_handed_on(run, false);
        EXPECT_EQ(fake::installed_table(KOVRA_EFI_RESERVED_RANGES_GUID), nullptr);
        EXPECT_EQ(fake::console_text(),
                  messages({entry_line, "Booting Kovra Kernel...", "Using DTB from configuration table",
                            "Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path", c.line,
                            "Exiting boot services..."}));
    }
}

} // namespace
