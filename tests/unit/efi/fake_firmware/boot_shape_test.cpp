// A boot in the stub's shape, run against the fake: the real console, memory
// map and kernel window code, and the firmware calls of the boot flow in
// their order.  Each flaw makes it wrong in one place, and each row shows
// that the fake reports exactly that.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console.h"
#include "cpu_registers.h"
#include "fake_firmware.h"
#include "handoff.h"
#include "memory.h"
#include "psr.h"
#include "system_table.h"

namespace {

// Each value other than none changes one spot in mini_boot and has one row in
// EachFlawIsReportedAndNothingElse. That test prints a flaw as its integer, so the position in
// this list is what identifies it in a failure.
enum class flaw {
    none,
    calls_stall,              // a boot service the firmware was not set up for
    clears_the_screen,        // a protocol method the firmware was not set up for
    reads_hsctlr_outside_hyp, // an undefined instruction on the processor
    uses_a_made_up_handle,
    claims_a_longer_variable_buffer,
    claims_a_longer_handle_buffer,
    passes_a_broken_device_path,
    frees_an_installed_table,
    leaks_the_handle_buffer,
    frees_the_kernel_window,
    prints_between_map_and_exit,
    ignores_a_stale_map_key,
    allocates_after_the_exit,
    prints_after_the_exit,
    sets_the_virtual_map_before_the_exit,
    gives_the_record_size_as_descriptor_size,
};

// The table is installed under this GUID and looked up again by it. The row for
// frees_an_installed_table spells the same value out as text, so both have to change together.
constexpr EFI_GUID reserved_ranges_guid = {
    0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};
constexpr EFI_GUID initrd_media_guid = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

// A vendor media node with the RAM disk's GUID, then the end node.
std::vector<uint8_t> initrd_path(uint8_t first_length = 20)
{
    // The length is a 16-bit little-endian field that counts the 4-byte header too: 4 + 16 GUID
    // bytes = 20. A first_length of 2 is shorter than the header itself, so no walk over the nodes
    // can step past it. The end node has length 4, which makes the whole path 24 bytes.
    std::vector<uint8_t> path = {0x04, 0x03, first_length, 0};
    const uint8_t *guid = reinterpret_cast<const uint8_t *>(&initrd_media_guid);
    path.insert(path.end(), guid, guid + 16);
    path.insert(path.end(), {0x7f, 0xff, 4, 0});
    return path;
}

EFI_BOOT_SERVICES *bs()
{
    return system_table->BootServices;
}

// What the boot allocated and learned. It lives outside mini_boot because a handoff never returns
// there, yet the tests still need the addresses afterwards to compare them and to name what the
// kernel now owns.
struct boot_state {
    uint32_t run_address = 0, reserve = 0, reserve_size = 0;
    void *record = nullptr;
    EFI_MEMORY_DESCRIPTOR *runtime_map = nullptr, *final_map = nullptr;
    UINTN map_size = 0, desc_size = 0, map_key = 0, buff_size = 0;
    uint32_t desc_ver = 0;
};
boot_state state;

// Copies the runtime descriptors of the final map into runtime_map.
UINTN copy_runtime_descriptors(const boot_state &s)
{
    UINTN count = 0;
    // The step is the firmware's desc_size, not sizeof(EFI_MEMORY_DESCRIPTOR), since firmware may
    // space the entries wider than the struct. Runtime entries are packed to the front of
    // runtime_map at the same spacing: the third one found lands at byte 2 * 48 = 96 when
    // desc_size is 48.
    for (UINTN at = 0; at < s.map_size; at += s.desc_size) {
        auto *d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<uint8_t *>(s.final_map) + at);
        if (!(d->Attribute & EFI_MEMORY_RUNTIME))
            continue;
        // This writes into final_map before the copy, so both maps carry the identity mapping.
        // mini_boot has to undo it in final_map if the firmware then refuses the virtual map.
        d->VirtualStart = d->PhysicalStart;
        std::memcpy(reinterpret_cast<uint8_t *>(s.runtime_map) + count * s.desc_size, d, s.desc_size);
        ++count;
    }
    return count;
}

// One request serves both reads, as in the stub: only the map slot differs.
EFI_STATUS read_map_into(boot_state &s, EFI_MEMORY_DESCRIPTOR **map)
{
    // Both reads write their size, descriptor size and key into the same fields of s. After the
    // second read these describe final_map alone, so a caller that wants the first key must save
    // it in between.
    const memory_map_request request = {map, &s.map_size, &s.desc_size, &s.desc_ver, &s.map_key, &s.buff_size};
    return fetch_memory_map(&request);
}

// Undoes the kernel window and the runtime map. The map pointer may still be null when the first
// read failed. final_map is not covered, so the path after a refused exit frees it separately.
// Note that free_page_range takes the size first and the address second.
void release(boot_state &s)
{
    if (s.runtime_map)
        bs()->FreePool(s.runtime_map);
    free_page_range(s.reserve_size, s.reserve);
}

// The boot itself: returns a status on failure, or hands off.
EFI_STATUS mini_boot(EFI_HANDLE image, flaw f)
{
    boot_state &s = state;
    // The state is shared by all runs, so pointers from an earlier boot must be wiped before
    // release or the tests could look at them.
    s = {};
    const uint32_t cpsr = read_cpsr();
    const bool hyp = (cpsr & PSR_MODE_MASK) == PSR_MODE_HYP;
    // The condition groups as (hyp || flaw) ? HSCTLR : SCTLR. HSCTLR is not accessible from SVC
    // mode, so the mode has to be known before either register is read. Bit 0 is the MMU enable
    // bit in both, which lets the log line test control & 1 without caring which one it holds.
    const uint32_t control = hyp || f == flaw::reads_hsctlr_outside_hyp ? read_hsctlr() : read_sctlr();
    // An octal escape takes at most three digits, so the string starts with byte 1 followed by the
    // character '6', the kernel's log level prefix.
    log_message("\0016Entering in %s mode with MMU %sabled\n", hyp ? "HYP" : "SVC", control & 1 ? "en" : "dis");

    EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
    EFI_HANDLE asked = f == flaw::uses_a_made_up_handle ? reinterpret_cast<EFI_HANDLE>(0x1234) : image;
    EFI_STATUS status =
        bs()->HandleProtocol(asked, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&loaded));
    if (status != EFI_SUCCESS)
        return status;
    if (f == flaw::calls_stall)
        bs()->Stall(10);
    // ClearScreen is cast to a callable signature here, with ConOut passed as the protocol's own
    // first argument.
    if (f == flaw::clears_the_screen)
        reinterpret_cast<EFI_STATUS (*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *)>(system_table->ConOut->ClearScreen)(
            system_table->ConOut);

    // One byte of "SecureBoot", in a pool byte.
    void *byte = nullptr;
    // This step is optional: neither a failed allocation nor the status of GetVariable stops the
    // boot. The size passed in must be the true size of the buffer, because the firmware may write
    // that many bytes; the flaw claims 8 for a buffer of 1.
    if (bs()->AllocatePool(EfiLoaderData, 1, &byte) == EFI_SUCCESS) {
        UINTN size = f == flaw::claims_a_longer_variable_buffer ? 8 : 1;
        system_table->RuntimeServices->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &size, byte);
        bs()->FreePool(byte);
    }

    // Graphics handles: the size probe, then the list.
    UINTN handles_size = 0;
    // With a size of 0 and no buffer, EFI_BUFFER_TOO_SMALL is the answer that means handles exist,
    // and handles_size then holds the bytes needed. Any other status skips the block and the boot
    // goes on. One 32-bit handle needs 4 bytes, so the flaw claims 8.
    if (bs()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &handles_size, nullptr) ==
        EFI_BUFFER_TOO_SMALL) {
        void *handles = nullptr;
        if (bs()->AllocatePool(EfiLoaderData, handles_size, &handles) == EFI_SUCCESS) {
            UINTN claimed = handles_size + (f == flaw::claims_a_longer_handle_buffer ? 4 : 0);
            bs()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &claimed,
                               static_cast<EFI_HANDLE *>(handles));
            if (f != flaw::leaks_the_handle_buffer)
                bs()->FreePool(handles);
        }
    }

    // In the plain boot the reserved window starts at 0x40003000 and is 8192 pages long, while the
    // run address is 0x40008000, 0x5000 bytes into it. The two addresses are therefore kept apart:
    // release needs the start of the reservation, the handoff needs the run address.
    status = reserve_kernel_region(&s.run_address, &s.reserve, &s.reserve_size);
    if (status != EFI_SUCCESS)
        return status;
    if (f == flaw::frees_the_kernel_window)
        free_page_range(s.reserve_size, s.reserve);

    // The RAM disk's handle, found by its device path.
    std::vector<uint8_t> path = initrd_path(f == flaw::passes_a_broken_device_path ? 2 : 20);
    // LocateDevicePath moves the pointer it is given along the path, so it gets a separate
    // variable, while the vector keeps owning the bytes. The status is ignored because a boot
    // without a RAM disk is still a boot.
    EFI_DEVICE_PATH_PROTOCOL *rest = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data());
    EFI_HANDLE initrd = nullptr;
    bs()->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &rest, &initrd);

    // The memory-reservation table, installed and left with the firmware.
    if (bs()->AllocatePool(EfiLoaderData, 16, &s.record) == EFI_SUCCESS) {
        std::memset(s.record, 0, 16);
        // Once installed, the firmware holds the pointer itself and not a copy, so the buffer must
        // stay allocated, even if the boot fails later. Only a refused installation gives it back
        // to this code to free.
        if (bs()->InstallConfigurationTable(&reserved_ranges_guid, s.record) != EFI_SUCCESS ||
            f == flaw::frees_an_installed_table)
            bs()->FreePool(s.record);
    }

    // The first map becomes the runtime map; the final one goes to the kernel.
    UINTN first_key = 0;
    status = read_map_into(s, &s.runtime_map);
    if (status == EFI_SUCCESS) {
        // The second read takes another pool buffer, which changes the memory map and makes this
        // key stale. It is saved only so that ignores_a_stale_map_key can present it to
        // ExitBootServices.
        first_key = s.map_key;
        if (f == flaw::sets_the_virtual_map_before_the_exit)
            system_table->RuntimeServices->SetVirtualAddressMap(0, s.desc_size, s.desc_ver, s.runtime_map);
        status = read_map_into(s, &s.final_map);
    }
    if (status != EFI_SUCCESS) {
        release(s);
        return status;
    }
    // Any firmware call at this point may change the memory map and so invalidate the key just
    // read, which is why the plain boot goes straight from the final read to the exit.
    if (f == flaw::prints_between_map_and_exit)
        log_message("\0016Exiting boot services...\n");
    status = bs()->ExitBootServices(image, f == flaw::ignores_a_stale_map_key ? first_key : s.map_key);
    // A refused exit leaves the boot services running, so everything can still be freed. After a
    // successful one FreePool is gone, and both maps stay allocated for good.
    if (status != EFI_SUCCESS && f != flaw::ignores_a_stale_map_key) {
        bs()->FreePool(s.final_map);
        release(s);
        return status;
    }

    // The boot services are gone.
    if (f == flaw::allocates_after_the_exit) {
        void *late;
        bs()->AllocatePool(EfiLoaderData, 8, &late);
    }
    if (f == flaw::prints_after_the_exit)
        log_message("\0016Exited boot services\n");
    // With the stale key the exit was refused, so setting the virtual map here would add a second
    // report to a row that expects just the one about the handoff.
    if (f != flaw::ignores_a_stale_map_key) {
        const UINTN count = copy_runtime_descriptors(s);
        const UINTN stride =
            f == flaw::gives_the_record_size_as_descriptor_size ? sizeof(EFI_MEMORY_DESCRIPTOR) : s.desc_size;
        // The size must be count * stride: three runtime entries at 48 bytes give 144. With the
        // struct size as stride, the second entry would be read from inside the first one's slot.
        // A refusal is not fatal: the loop clears VirtualStart in final_map again, so the kernel
        // is not told of a mapping that was never set, and the handoff still happens.
        if (system_table->RuntimeServices->SetVirtualAddressMap(count * stride, stride, s.desc_ver, s.runtime_map) !=
            EFI_SUCCESS)
            for (UINTN at = 0; at < s.map_size; at += s.desc_size) {
                auto *d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<uint8_t *>(s.final_map) + at);
                if (d->Attribute & EFI_MEMORY_RUNTIME)
                    d->VirtualStart = 0;
            }
    }
    // Control does not come back from here, so mini_boot has no return statement for this path.
    efi_handoff_entry(s.run_address, s.final_map, s.map_size);
}

// The firmware a boot finds: free memory for the kernel window, two runtime
// regions, a graphics handle, a RAM disk handle and the variable.
void prepare_firmware()
{
    fake::add_memory(EfiBootServicesCode, 0x3f000000, 0x100);
    // The sizes are in 4 KiB pages: 0x4000 pages are 64 MiB, enough for the 32 MiB kernel window
    // and its offset. The three regions below with EFI_MEMORY_RUNTIME are the ones
    // TheBootHandsOffCleanly expects in the virtual map.
    fake::add_memory(EfiConventionalMemory, 0x40000000, 0x4000);
    fake::add_memory(EfiRuntimeServicesCode, 0x8f000000, 0x10, EFI_MEMORY_RUNTIME);
    fake::add_memory(EfiRuntimeServicesData, 0x8f010000, 0x20, EFI_MEMORY_RUNTIME);
    fake::add_memory(EfiMemoryMappedIO, 0x9000000, 0x1, EFI_MEMORY_RUNTIME);
    // Only the addresses of these matter, as protocol interfaces; static keeps them valid for
    // every run.
    static int gop, load_file2;
    fake::install_protocol(fake::add_handle("graphics"), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop);
    EFI_HANDLE initrd = fake::add_handle("initrd");
    fake::install_protocol(initrd, EFI_LOAD_FILE2_PROTOCOL_GUID, &load_file2);
    // The boot builds its search path with the same function, so the two match byte for byte.
    fake::install_device_path(initrd, initrd_path());
    fake::set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {0});
}

// What the boot hands to the kernel; on a failure only the memory-reservation
// table stays, with the firmware.
void keep_what_was_handed_on(bool handed_off)
{
    // Must run after the boot and before fake::stop, so that memory left allocated on purpose is
    // not taken for a leak. Tables come first because they stay with the firmware even when the
    // boot returned an error.
    fake::keep_installed_tables();
    if (!handed_off)
        return;
    fake::keep_pages(state.reserve, state.reserve_size / EFI_PAGE_SIZE, "kernel window");
    fake::keep_pool(state.runtime_map, "runtime map");
    fake::keep_pool(state.final_map, "final memory map");
}

// status has meaning only when handoff is empty. On a handoff mini_boot never returns, the
// assignment in boot_once is skipped, and status keeps its initial EFI_SUCCESS.
struct boot_result {
    std::optional<fake::handoff_registers> handoff;
    EFI_STATUS status = EFI_SUCCESS;
};

boot_result boot_once(flaw f)
{
    boot_result result;
    result.handoff = fake::run_until_handoff([&] { result.status = mini_boot(fake::image_handle(), f); });
    return result;
}

// Runs one complete boot and returns the text of the test failures it raised, instead of letting
// them fail the running test. The inner block matters: fake::stop must still be inside it so that
// what it reports is caught too, and the reporter must be gone before the caller makes its own
// checks.
std::vector<std::string> failures_of(flaw f)
{
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        fake::start();
        prepare_firmware();
        const boot_result result = boot_once(f);
        keep_what_was_handed_on(result.handoff.has_value());
        fake::stop();
    }
    std::vector<std::string> messages;
    for (int i = 0; i < results.size(); ++i)
        messages.push_back(results.GetTestPartResult(i).message());
    return messages;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const std::string &line : lines)
        all += "\n  " + line;
    return all;
}

TEST(BootShape, TheBootHandsOffCleanly)
{
    fake::start();
    prepare_firmware();
    const boot_result result = boot_once(flaw::none);
    // Fatal on purpose, since the checks below dereference the handoff.
    ASSERT_TRUE(result.handoff.has_value()) << std::hex << result.status;
    const fake::firmware &fw = fake::current();
    const uint32_t final_map = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(state.final_map));
    EXPECT_EQ(*result.handoff, (fake::handoff_registers{state.run_address, final_map, state.map_size}));
    EXPECT_EQ(state.run_address, 0x40008000u);
    EXPECT_TRUE(fw.exited);
    EXPECT_EQ(fake::installed_table(reserved_ranges_guid), state.record);
    // The log level prefix is not printed, "EFI stub: " is put in front, and the newline comes out
    // as a carriage return and newline. Comparing the whole text also shows that nothing else was
    // printed.
    EXPECT_EQ(fake::console_text(), u"EFI stub: Entering in SVC mode with MMU enabled\r\n");
    // The three runtime regions, with VirtualStart = PhysicalStart, in a map of 48-byte descriptors.
    ASSERT_EQ(fw.virtual_map_calls.size(), 1u);
    const fake::virtual_map_call &call = fw.virtual_map_calls[0];
    EXPECT_EQ(call.answered, EFI_SUCCESS);
    EXPECT_EQ(call.descriptor_size, 48u);
    // Fatal as well: the loop reads up to byte 144 of the recorded map.
    ASSERT_EQ(call.map_size, 3 * 48u);
    for (size_t i = 0; i < 3; ++i) {
        EFI_MEMORY_DESCRIPTOR d;
        std::memcpy(&d, call.map.data() + i * 48, sizeof d);
        EXPECT_EQ(d.VirtualStart, d.PhysicalStart) << i;
        EXPECT_TRUE(d.Attribute & EFI_MEMORY_RUNTIME) << i;
    }
    keep_what_was_handed_on(true);
    fake::stop();
}

TEST(BootShape, EachFlawIsReportedAndNothingElse)
{
    struct flaw_case {
        flaw f;
        // Fragments rather than whole messages, because some messages contain addresses. The
        // longer variable buffer row uses two fragments, one on each side of the address, and a
        // single failure may satisfy both.
        std::vector<std::string> reported; // each in some failure, and every failure holds one
    };
    const flaw_case cases[] = {
        {flaw::none, {}},
        {flaw::calls_stall, {"the stub called boot service Stall, which this test did not set up"}},
        {flaw::clears_the_screen,
         {"the stub called EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ClearScreen, which this test did not set up"}},
        {flaw::reads_hsctlr_outside_hyp, {"HSCTLR read in mode 0x13"}},
        {flaw::uses_a_made_up_handle, {"HandleProtocol on 0x1234, which is no handle of this firmware"}},
        {flaw::claims_a_longer_variable_buffer, {"GetVariable was told that the buffer at", "holds 8 bytes"}},
        {flaw::claims_a_longer_handle_buffer, {"LocateHandle was told that the buffer at"}},
        {flaw::passes_a_broken_device_path,
         {"the device path given to LocateDevicePath has a node of length 2 at byte 0"}},
        {flaw::frees_an_installed_table,
         {"which configuration table 888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2 still points into"}},
        {flaw::leaks_the_handle_buffer, {"pool buffer of 4 bytes (type 2) leaked"}},
        {flaw::frees_the_kernel_window, {"kernel window (8192 pages at 0x40003000) was to be kept"}},
        {flaw::prints_between_map_and_exit,
         {"firmware calls between the final GetMemoryMap and ExitBootServices: ConOut.OutputString"}},
        {flaw::ignores_a_stale_map_key, {"efi_handoff_entry called while the boot services are still there"}},
        {flaw::allocates_after_the_exit, {"AllocatePool called after a successful ExitBootServices"}},
        {flaw::prints_after_the_exit, {"ConOut.OutputString called after a successful ExitBootServices"}},
        {flaw::sets_the_virtual_map_before_the_exit,
         {"SetVirtualAddressMap called before a successful ExitBootServices"}},
        {flaw::gives_the_record_size_as_descriptor_size, {"describes no runtime region of the memory map"}},
    };
    for (const flaw_case &c : cases) {
        const std::vector<std::string> got = failures_of(c.f);
        // True if the message contains at least one of the row's fragments. For flaw::none the
        // list is empty, so this is false for every message and any report at all fails the row.
        const auto expected = [&c](const std::string &message) {
            for (const std::string &part : c.reported)
                if (message.find(part) != std::string::npos)
                    return true;
            return false;
        };
        // The check runs both ways: here every fragment must turn up in some failure, and in the
        // next loop every failure must be covered by some fragment. The first catches a missed
        // flaw, the second an unwanted extra report.
        for (const std::string &part : c.reported)
            EXPECT_TRUE(std::any_of(got.begin(), got.end(),
                                    [&part](const std::string &m) { return m.find(part) != std::string::npos; }))
                << "flaw " << static_cast<int>(c.f) << " (see enum flaw) should report \"" << part
                << "\"; reported:" << joined(got);
        for (const std::string &message : got)
            EXPECT_TRUE(expected(message))
                << "flaw " << static_cast<int>(c.f) << " (see enum flaw) reported more: " << message;
    }
}

// Every numbered call of the boot failing in turn: each run either hands off
// or returns the failure, and leaves nothing behind but what it hands on.
TEST(BootShape, EveryCallFailingLeavesTheLedgerClean)
{
    std::vector<std::string> failed;
    boot_result result;
    const uint32_t total = fake::sweep(
        prepare_firmware, [&] { result = boot_once(flaw::none); },
        [&](const fake::sweep_step &step) {
            // A handoff leaves status at EFI_SUCCESS, so a run with neither a handoff nor an error
            // would mean that mini_boot returned success without starting the kernel.
            EXPECT_TRUE(result.handoff || result.status != EFI_SUCCESS) << "a failed run says so";
            keep_what_was_handed_on(result.handoff.has_value());
            if (step.failed)
                failed.push_back(step.failed->name);
        },
        EFI_OUT_OF_RESOURCES);
    // Each numbered call must have had its own failing run. The name checks below then pin both
    // ends of the sweep, from the first console line to the call made after the boot services are
    // gone.
    EXPECT_EQ(total, failed.size());
    EXPECT_GE(total, 12u);
    EXPECT_EQ(failed.front(), "ConOut.OutputString") << "the entry line comes first";
    EXPECT_EQ(failed.back(), "SetVirtualAddressMap") << "runtime services are numbered too";
}

} // namespace
