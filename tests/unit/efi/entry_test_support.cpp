/*
 * Sets up a fake firmware for one boot, runs the stub's entry point in it and then accounts for
 * what the boot left behind. prepare_flow turns one flow_firmware record into memory, files,
 * protocols and tables; run_flow then captures either the hand-off registers or the returned
 * status. From there keep_handed_on starts at r0, r1 and the tree, crosses off each page run and
 * pool buffer due to the kernel and reports the rest, while expect_only_tables_left does the
 * accounting for a boot that failed. The steps must come in that order, because they share the one
 * running fake and the stub's globals.
 */
#include "entry_test_support.h"

#include <gtest/gtest.h>
#include <libfdt.h>

#include <algorithm>
#include <cstring>

#include "console.h"
#include "cpu_state.h"
#include "entry.h"
#include "exit.h"
#include "fake_firmware/fake_files.h"
#include "fake_firmware/fake_graphics.h"
#include "fake_firmware/fake_load_file2.h"
#include "fake_firmware/fake_pci.h"
#include "fake_firmware/fake_rng.h"
#include "fake_firmware/fake_secure_boot.h"
#include "fake_firmware/fake_tcg2.h"
#include "graphics.h"
#include "handoff_test_support.h"
#include "memory.h"
#include "options.h"

namespace {

constexpr uint32_t page = EFI_PAGE_SIZE;
// 2 MiB in pages of 4 KiB, so 512.
constexpr uint32_t boot_fdt_pages = 0x200000 / page;

// The firmware's properties tables live as long as the test program: the
// fake keeps only their addresses.
EFI_PROPERTIES_TABLE properties_table;
EFI_RT_PROPERTIES_TABLE runtime_properties_table;

// Goes through uintptr_t so that a 64-bit address from a register or the tree is first brought to
// the target's pointer width; with 32-bit pointers the upper half is dropped without notice.
void *as_pointer(uint64_t address)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

// Rounds up, so a partly used last page counts as a whole one and 0 bytes need no page.
uint32_t pages_for(uint64_t bytes)
{
    return static_cast<uint32_t>((bytes + page - 1) / page);
}

void reset_stub_globals()
{
    message_level_limit = 7;
    // The one option here whose first value is 1; the others start at 0.
    opt_nokaslr = 1;
    opt_noinitrd = 0;
    opt_nochunk = 0;
    opt_novamap = 0;
    opt_disable_early_pci_dma = 0;
    opt_cleared_by_efi = 0;
    graphics_request = {};
    flat_va_mapping = 0;
    cpu_state_record_ptr = nullptr;
}

// A crypto-agile log of the TCG header event and one SHA-256 event.
void offer_tpm_log()
{
    fake::install_tcg2();
    fake::event_log_builder log;
    // The header event comes first because it lists the digest algorithms with their sizes, which
    // a reader needs to step over the events after it. Here it names SHA-256 with 32 bytes, which
    // has to agree with the digest in the next event.
    log.add(fake::spec_id_event({{fake::TPM_ALG_SHA256, 32}}));
    log.add(fake::crypto_agile_event(4, 0x0d, {fake::digest_of(fake::TPM_ALG_SHA256, 32)}, {1, 2, 3, 4}));
    fake::offer_event_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log);
}

void offer_secure_boot(const flow_firmware &f)
{
    // Asks whether a value is present, not what it is: a 0 still creates both variables, while an
    // empty optional creates neither and leaves setup_mode unused.
    if (!f.secure_boot)
        return;
    fake::secure_boot_variables variables;
    variables.secure_boot = fake::stored_value{{*f.secure_boot}};
    variables.setup_mode = fake::stored_value{{f.setup_mode}};
    fake::set_secure_boot_variables(variables);
}

// The two tables are independent of each other, and an attribute of 0 still offers its table. Each
// static object is filled before its address is registered.
void offer_properties_tables(const flow_firmware &f)
{
    if (f.memory_protection) {
        properties_table = {0x00010000, sizeof properties_table, *f.memory_protection};
        fake::add_firmware_table(EFI_PROPERTIES_TABLE_GUID, &properties_table);
    }
    if (f.runtime_supported) {
        runtime_properties_table = {1, sizeof runtime_properties_table, *f.runtime_supported};
        fake::add_firmware_table(EFI_RT_PROPERTIES_TABLE_GUID, &runtime_properties_table);
    }
}

// Compares start addresses, so a table counts as installed when it begins its pool buffer, not
// when it lies somewhere inside one.
bool is_installed_table(const void *buffer)
{
    for (const EFI_CONFIGURATION_TABLE &t : fake::configuration_tables())
        if (t.VendorTable == buffer)
            return true;
    return false;
}

// The pool buffers that no installed table points to.
std::vector<const void *> unlisted_pool()
{
    // A list of addresses separate from the fake's own pool map, so callers can cross entries off
    // without changing the pool.
    std::vector<const void *> left;
    for (const auto &[buffer, block] : fake::current().pool)
        if (!is_installed_table(buffer))
            left.push_back(buffer);
    return left;
}

// A memory-reservation record is left with the firmware when its
// installation failed (the flow says so): an empty 16-byte head.
void keep_unlisted_memreserve_record(std::vector<const void *> &left)
{
    // The console decides: without this message nothing is crossed off, and a stray empty record
    // is then reported by the caller like any other leftover.
    const std::u16string failed = messages({"ERROR: Failed to install memreserve config table!"});
    if (fake::console_text().find(failed) == std::u16string::npos)
        return;
    const auto record = std::find_if(left.begin(), left.end(), [](const void *buffer) {
        // No address of the record is known here, so it is recognised by exact size, type and
        // all-zero content. The size is compared before memcmp, which therefore reads no further
        // than the buffer goes.
        const fake::pool_block &block = fake::current().pool.at(buffer);
        static const uint8_t zeros[sizeof(memreserve_record)] = {};
        return block.size == sizeof(memreserve_record) && block.type == EfiLoaderData &&
               std::memcmp(buffer, zeros, sizeof zeros) == 0;
    });
    // On failure this returns from the helper alone, so the end iterator is neither dereferenced
    // nor erased, and the caller carries on with the list unchanged.
    ASSERT_NE(record, left.end()) << "the memory-reservation record whose installation failed";
    fake::keep_pool(*record, "memory-reservation record that the firmware refused");
    left.erase(record);
}

} // namespace

const std::vector<uint8_t> &board_dtb_file()
{
    static const std::vector<uint8_t> bytes = [] {
        // The tree_file is local to the lambda, so its bytes are copied into the vector before it
        // goes away.
        tree_file t = load_tree("second_tree");
        const auto *at = static_cast<const uint8_t *>(t.data());
        return std::vector<uint8_t>(at, at + t.size);
    }();
    return bytes;
}

const void *firmware_tree()
{
    // Static because prepare_flow registers this address as a firmware table, which must stay
    // valid after the call returns.
    static tree_file tree = load_tree("without_chosen");
    return tree.data();
}

std::vector<uint8_t> initrd_bytes(size_t size)
{
    // prepare_flow offers what this returns for f.initrd_size, so a test gets the expected content
    // by asking for the same size.
    return fake::pattern_bytes(size, 19);
}

void prepare_flow(const flow_firmware &f)
{
    reset_stub_globals();
    fake::add_memory(EfiBootServicesCode, 0x3f000000, 0x100);
    fake::add_memory(EfiConventionalMemory, f.memory.kernel_block, kernel_block_size / page);
    // A failure returns from prepare_flow at once and leaves the rest of the firmware unbuilt; the
    // calling test goes on unless it checks for that.
    ASSERT_TRUE(fake::map_ram(f.memory.ram, f.memory.ram_size));
    // These three regions carry EFI_MEMORY_RUNTIME, which gives the boot something to place in the
    // virtual map.
    fake::add_memory(EfiRuntimeServicesCode, 0x8f000000, 0x10, EFI_MEMORY_RUNTIME);
    fake::add_memory(EfiRuntimeServicesData, 0x8f010000, 0x20, EFI_MEMORY_RUNTIME);
    fake::add_memory(EfiMemoryMappedIO, 0x9000000, 1, EFI_MEMORY_RUNTIME);

    fake::set_load_options(f.options);
    offer_secure_boot(f);
    fake::install_image_volume();
    // dtb_file_bytes counts only when dtb_file is set; without bytes of its own the file holds the
    // second tree.
    if (f.dtb_file)
        fake::add_file({board_dtb_name, f.dtb_file_bytes.value_or(board_dtb_file())});
    if (f.firmware_tree)
        fake::add_firmware_table(EFI_DTB_TABLE_GUID, const_cast<void *>(firmware_tree()));
    if (f.graphics)
        fake::add_graphics_output({.modes = {{800, 600}, {1024, 768}}, .current = 0, .console_out = true});
    if (f.rng)
        fake::install_rng();
    if (f.tpm)
        offer_tpm_log();
    if (f.initrd)
        fake::install_load_file2({initrd_bytes(f.initrd_size), EFI_BUFFER_TOO_SMALL, f.initrd_transferred});
    offer_properties_tables(f);
    if (f.pci) {
        fake::add_pci_device("bridge", {0, 0, 1, 0}, PCI_CLASS_WORD_BRIDGE_P2P, 0x0547);
        fake::add_pci_device("network", {0, 1, 0, 0}, 0x0200, 0x0007);
    }
}

flow_run run_flow(EFI_SYSTEM_TABLE *table)
{
    EFI_SYSTEM_TABLE *given = table ? table : &fake::current().system_table;
    flow_run run;
    // The assignment lies inside the callable, so it is reached only if the entry returns. After a
    // hand-off status keeps its initial value and handoff holds the registers.
    run.handoff = fake::run_until_handoff([&] { run.status = uefi_image_entry(fake::image_handle(), given); });
    return run;
}

handed_on keep_handed_on(const flow_run &run, bool expect_dtb_file)
{
    handed_on h;
    // ASSERT macros need a void function, so this reports and returns by hand. The record then
    // holds null pointers, which a caller must not follow.
    if (!run.handoff) {
        ADD_FAILURE() << "the boot returned 0x" << std::hex << run.status << " instead of handing off";
        return h;
    }
    fake::keep_installed_tables();
    // The fake reports neighbouring runs in use as one: take each part out.
    std::vector<fake::page_run> pages = fake::pages_in_use();
    // Finds the one run that holds the whole range and puts back what lies on either side. Taking
    // 512 pages at 0xa0010000 from a run of 0x220 pages at 0xa0000000 leaves 16 pages at
    // 0xa0000000 and 16 at 0xa0210000.
    const auto take_pages = [&pages](uint64_t start, uint64_t count, const char *what) {
        const uint64_t end = start + count * page;
        const auto holding = std::find_if(pages.begin(), pages.end(), [&](const fake::page_run &r) {
            return r.start <= start && end <= r.start + r.pages * page;
        });
        if (holding == pages.end()) {
            ADD_FAILURE() << what << ": " << count << " pages at 0x" << std::hex << start << " are not in use";
            return;
        }
        fake::keep_pages(start, count, what);
        // Copied because the erase below invalidates the iterator.
        const fake::page_run whole = *holding;
        pages.erase(holding);
        if (whole.start < start)
            pages.push_back({whole.start, (start - whole.start) / page});
        if (end < whole.start + whole.pages * page)
            pages.push_back({end, (whole.start + whole.pages * page - end) / page});
    };

    h.tree = as_pointer(run.handoff->r1);
    // Takes the run offset off r0 to get back to the block's base, then adds the offset of the
    // reserved window.
    h.window = run.handoff->r0 - kernel_run_offset + kernel_reserve_offset;
    take_pages(h.window, kernel_reserve_size / page, "the kernel window");
    take_pages(run.handoff->r1, boot_fdt_pages, "the kernel's tree");
    if (const auto start = chosen_property(h.tree, "kovra,initrd-start")) {
        h.initrd_start = be64_value(*start);
        h.initrd_end = be64_value(*chosen_property(h.tree, "kovra,initrd-end"));
        // The end is exclusive, so the difference is the size in bytes: the default 0x2345 takes 3
        // pages.
        take_pages(h.initrd_start, pages_for(h.initrd_end - h.initrd_start), "the RAM disk");
    }
    // The rest must be the "dtb=" file, and only when one was loaded.
    if (expect_dtb_file) {
        EXPECT_EQ(pages.size(), 1u) << "the pages of the \"dtb=\" file";
        for (const fake::page_run &left : pages)
            fake::keep_pages(left.start, left.pages, "the \"dtb=\" file");
        h.dtb_file_pages = pages;
        pages.clear();
    }
    for (const fake::page_run &left : pages)
        ADD_FAILURE() << left.pages << " pages at 0x" << std::hex << left.start << " left besides what the kernel gets";

    std::vector<const void *> pool = unlisted_pool();
    keep_unlisted_memreserve_record(pool);
    const auto take_pool = [&pool](const void *buffer, const char *what) {
        const auto found = std::find(pool.begin(), pool.end(), buffer);
        if (found == pool.end()) {
            ADD_FAILURE() << what << " at " << buffer << " is not in the pool";
            return;
        }
        fake::keep_pool(buffer, what);
        pool.erase(found);
    };
    // A missing property becomes address 0, which take_pool can report, instead of an empty
    // optional being dereferenced.
    const std::vector<uint8_t> start = chosen_property(h.tree, "kovra,uefi-mmap-start").value_or(std::vector<uint8_t>(8));
    h.final_map = as_pointer(be64_value(start));
    take_pool(h.final_map, "the final memory map");
    // The command line is the buffer that holds the line the tree carries
    // (an empty line is not in the tree; its buffer holds one NUL).
    const std::string line = chosen_string(h.tree, "bootargs").value_or("");
    // The buffer must be exactly the line and its NUL, so "console=uart0" is looked for in 14
    // bytes. Comparing sizes first keeps memcmp inside smaller buffers.
    const auto command_line = std::find_if(pool.begin(), pool.end(), [&line](const void *buffer) {
        return fake::current().pool.at(buffer).size == line.size() + 1 &&
               std::memcmp(buffer, line.c_str(), line.size() + 1) == 0;
    });
    if (command_line != pool.end()) {
        // Read before take_pool, whose erase invalidates this iterator.
        h.command_line = static_cast<const char *>(*command_line);
        take_pool(*command_line, "the command line");
    } else {
        ADD_FAILURE() << "no pool buffer holds the command line \"" << line << "\"";
    }
    // The first map's buffer, which the runtime services keep as their map.
    EXPECT_EQ(pool.size(), 1u) << "the runtime map and nothing else";
    for (const void *buffer : pool)
        fake::keep_pool(buffer, "the runtime map");
    return h;
}

void expect_only_tables_left()
{
    // Checked before the installed tables are declared kept, so pages get no exemption: any page
    // still in use fails the test.
    EXPECT_TRUE(fake::pages_in_use().empty());
    std::vector<const void *> pool = unlisted_pool();
    keep_unlisted_memreserve_record(pool);
    for (const void *buffer : pool)
        ADD_FAILURE() << "pool buffer at " << buffer << " of " << fake::current().pool.at(buffer).size
                      << " bytes left after a failed boot";
    fake::keep_installed_tables();
}

std::vector<EFI_GUID> installed_guids()
{
    // The tables that prepare_flow itself registers. One added there must be added here too, or it
    // would pass for the stub's.
    const EFI_GUID firmwares[] = {EFI_DTB_TABLE_GUID, EFI_PROPERTIES_TABLE_GUID, EFI_RT_PROPERTIES_TABLE_GUID};
    std::vector<EFI_GUID> guids;
    for (const EFI_CONFIGURATION_TABLE &t : fake::configuration_tables())
        if (std::none_of(std::begin(firmwares), std::end(firmwares),
                         [&t](const EFI_GUID &g) { return fake::same_guid(g, t.VendorGuid); }))
            guids.push_back(t.VendorGuid);
    return guids;
}

bool same_guids(const std::vector<EFI_GUID> &a, const std::vector<EFI_GUID> &b)
{
    // The sizes go first because this form of std::equal reads as many elements from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), fake::same_guid);
}

std::optional<std::vector<uint8_t>> chosen_property(const void *tree, const char *name)
{
    return tree_property(tree, "/chosen", name);
}

std::optional<std::string> chosen_string(const void *tree, const char *name)
{
    const std::optional<std::vector<uint8_t>> value = chosen_property(tree, name);
    // A value without its closing NUL gives the same answer as a missing property, while a lone
    // NUL gives an empty string.
    if (!value || value->empty() || value->back() != 0)
        return std::nullopt;
    return std::string(value->begin(), value->end() - 1);
}

// Folds big-endian bytes of whatever length is given: 00 00 00 00 a0 00 00 00 becomes 0xa0000000,
// no bytes give 0, and of more than eight the last eight remain.
uint64_t be64_value(const std::vector<uint8_t> &bytes)
{
    uint64_t value = 0;
    for (uint8_t b : bytes)
        value = value << 8 | b;
    return value;
}
