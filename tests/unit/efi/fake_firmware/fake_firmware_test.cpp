// The fake must catch what the stub's tests rely on it to catch: its ledger,
// its traps, its failure injection and its sweep.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>

#include "fake_firmware.h"
#include "system_table.h"

namespace {

// Free guest memory under qemu-arm, well away from the program, its libraries
// and its stack.
constexpr uint64_t ram_base = 0x48000000;

// Not one of the statuses the stub tests, so not in efi/firmware.h.
constexpr EFI_STATUS EFI_DEVICE_ERROR = 0x80000007u;

constexpr EFI_GUID some_guid = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

// EXPECT_NONFATAL_FAILURE passes only if its block raises exactly one failure and that one
// contains the given text. The EXPECT_EQ checks inside a block count too, so a wrong status adds a
// failure and spoils the block. Braces do not shield commas from the preprocessor, so such a block
// must declare one variable per statement.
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

#if !defined(__SANITIZE_ADDRESS__) // there the write itself is reported, and ends the program
    // The buffer has bytes 0 to 7, so index 8 is the first one outside it. The write goes
    // unnoticed when it happens; a later fake call has to report it, and just once.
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
#endif

    // The address is the limit on entry and the result on return. Sixteen pages from 0x40000000
    // end at 0x40010000, and the two highest start at 0x40010000 - 0x2000 = 0x4000e000.
    EXPECT_NONFATAL_FAILURE(
        {
            fake::start();
            fake::add_memory(EfiConventionalMemory, 0x40000000, 16);
            EFI_PHYSICAL_ADDRESS address = 0xffffffff;
            EXPECT_EQ(fake::allocate_pages(AllocateMaxAddress, EfiLoaderData, 2, &address), EFI_SUCCESS);
            fake::stop();
        },
        "2 pages at 0x4000e000 leaked");

    // The second free names only one of the two pages already given back, so the repeat must be
    // caught even though the count differs.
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

// What the stub hands to the kernel is declared kept: not a leak, but it
// must still be there when the fake stops.
TEST(FakeFirmware, KeptMemoryIsNoLeakButMustStayAllocated)
{
    fake::start();
    fake::add_memory(EfiConventionalMemory, 0x40000000, 16);
    void *map = nullptr, *table = nullptr;
    EFI_PHYSICAL_ADDRESS window = 0x40000000, table_pages = 0x40008000;
    ASSERT_EQ(fake::allocate_pool(EfiLoaderData, 64, &map), EFI_SUCCESS);
    ASSERT_EQ(fake::allocate_pool(EfiLoaderData, 16, &table), EFI_SUCCESS);
    ASSERT_EQ(fake::allocate_pages(AllocateAddress, EfiLoaderData, 4, &window), EFI_SUCCESS);
    ASSERT_EQ(fake::allocate_pages(AllocateAddress, EfiLoaderData, 1, &table_pages), EFI_SUCCESS);
    ASSERT_EQ(fake::install_configuration_table(&some_guid, table), EFI_SUCCESS);
    // This pointer lies 8 bytes into its page, so keep_installed_tables has to find the allocation
    // that contains an address, not one that starts there. The other table is a pool buffer, so
    // one call covers both kinds of memory.
    ASSERT_EQ(fake::install_configuration_table(&EFI_DTB_TABLE_GUID,
                                                reinterpret_cast<void *>(static_cast<uintptr_t>(table_pages + 8))),
              EFI_SUCCESS);
    fake::keep_pool(map, "final map");
    // Two declarations share one allocation of four pages: the first covers pages 0 and 1, the
    // second starts 0x2000 bytes on and covers pages 2 and 3.
    fake::keep_pages(window, 2, "first half of the window");
    fake::keep_pages(window + 0x2000, 2, "second half");
    fake::keep_installed_tables();
    fake::stop();

    // Pages 0 to 2 are kept. Page 3, at 0x40000000 + 3 * 0x1000 = 0x40003000, is not, and must be
    // reported alone.
    EXPECT_NONFATAL_FAILURE(
        {
            fake::start();
            fake::add_memory(EfiConventionalMemory, 0x40000000, 16);
            EFI_PHYSICAL_ADDRESS window = 0x40000000;
            EXPECT_EQ(fake::allocate_pages(AllocateAddress, EfiLoaderData, 4, &window), EFI_SUCCESS);
            fake::keep_pages(0x40000000, 3, "the first three");
            fake::stop();
        },
        "1 pages at 0x40003000 leaked");

    // The buffer is freed after it was declared kept. The report must carry the label given to
    // keep_pool, and no second failure may follow.
    EXPECT_NONFATAL_FAILURE(
        {
            fake::start();
            void *map = nullptr;
            EXPECT_EQ(fake::allocate_pool(EfiLoaderData, 64, &map), EFI_SUCCESS);
            fake::keep_pool(map, "final map");
            fake::free_pool(map);
            fake::stop();
        },
        "final map (pool buffer");

    EXPECT_NONFATAL_FAILURE(
        {
            fake::start();
            fake::add_memory(EfiConventionalMemory, 0x40000000, 16);
            fake::keep_pages(0x40000000, 1, "kernel window");
            fake::stop();
        },
        "kernel window (1 pages at 0x40000000) was to be kept for the kernel, but is not all allocated");
}

// Each row arms one failure, repeats one call and compares which of the repeats return
// EFI_NOT_FOUND. The protocols and variables set up first let these calls succeed by themselves,
// so that status can only come from the injected failure.
TEST_F(FakeFirmwareTest, InjectedFailuresHitTheCallsTheyAimAt)
{
    EFI_HANDLE other = fake::add_handle("other");
    fake::install_protocol(other, some_guid, &fw);
    fake::install_protocol(fake::image_handle(), some_guid, &fw);
    fake::set_variable(u"A", some_guid, 0, {1});
    fake::set_variable(u"B", some_guid, 0, {2});

    struct aim_case {
        const char *name;
        std::function<void()> arm;
        std::function<EFI_STATUS()> call;
        std::vector<bool> fails; // of successive calls
    };
    void *interface;
    uint8_t byte;
    UINTN size = 1;
    const auto handle_protocol = [&](EFI_HANDLE h, const EFI_GUID &g) {
        // The handle and the GUID are captured by copy because the returned lambda runs after the
        // parameters are gone; &g then points at the copy inside it.
        return [&, h, g] { return fake::handle_protocol(h, &g, &interface); };
    };
    const auto variable = [&](const char16_t *name) {
        return [&, name] {
            // GetVariable reads the buffer size from this variable and writes the data size back,
            // so it is set afresh before each call.
            size = 1;
            return fake::get_variable(name, &some_guid, nullptr, &size, &byte);
        };
    };
    // Calls are numbered from 1. With no number given, the first match fails and later ones
    // succeed; on_call(3) gives pass, pass, fail, pass; from_call(2) goes on failing from the
    // second call. Each row that expects no failure makes a call that differs from the aim in one
    // respect only: the GUID, handle, variable or service.
    const aim_case cases[] = {
        {"the next call", [] { fake::fail(fake::HandleProtocol, EFI_NOT_FOUND); },
         handle_protocol(other, some_guid), {true, false, false}},
        {"the third call", [] { fake::fail(fake::HandleProtocol, EFI_NOT_FOUND).on_call(3); },
         handle_protocol(other, some_guid), {false, false, true, false}},
        {"from the second call on", [] { fake::fail(fake::HandleProtocol, EFI_NOT_FOUND).from_call(2); },
         handle_protocol(other, some_guid), {false, true, true, true}},
        {"another GUID is not counted",
         [] { fake::fail(fake::HandleProtocol, EFI_NOT_FOUND).for_guid(EFI_LOADED_IMAGE_PROTOCOL_GUID); },
         handle_protocol(other, some_guid), {false, false}},
        {"the GUID aimed at",
         [] { fake::fail(fake::HandleProtocol, EFI_NOT_FOUND).for_guid(some_guid).on_call(2); },
         handle_protocol(other, some_guid), {false, true, false}},
        {"another handle is not counted", [&] { fake::fail(fake::HandleProtocol, EFI_NOT_FOUND).for_handle(other); },
         handle_protocol(fake::image_handle(), some_guid), {false, false}},
        {"the handle aimed at", [&] { fake::fail(fake::HandleProtocol, EFI_NOT_FOUND).for_handle(other); },
         handle_protocol(other, some_guid), {true, false}},
        {"another variable is not counted", [] { fake::fail(fake::GetVariable, EFI_NOT_FOUND).for_variable(u"B"); },
         variable(u"A"), {false, false}},
        {"the variable aimed at", [] { fake::fail(fake::GetVariable, EFI_NOT_FOUND).for_variable(u"B").from_call(1); },
         variable(u"B"), {true, true}},
        {"another service is not counted", [] { fake::fail(fake::LocateProtocol, EFI_NOT_FOUND); },
         handle_protocol(other, some_guid), {false, false}},
    };
    for (const aim_case &c : cases) {
        // An aim can outlive its row: from_call(2) goes on failing, and an aim that matched
        // nothing still waits for its call. Left in place, it could hit the next row.
        fw->failures.clear();
        c.arm();
        for (size_t i = 0; i < c.fails.size(); ++i)
            EXPECT_EQ(c.call() == EFI_NOT_FOUND, c.fails[i]) << c.name << ", call " << i + 1;
    }
}

TEST_F(FakeFirmwareTest, AFailedCallDoesNothingElse)
{
    fake::fail(fake::AllocatePool, EFI_OUT_OF_RESOURCES).on_call(2);
    void *first = nullptr, *second = nullptr, *third = nullptr;
    EXPECT_EQ(fake::allocate_pool(EfiLoaderData, 4, &first), EFI_SUCCESS);
    EXPECT_EQ(fake::allocate_pool(EfiLoaderData, 4, &second), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(second, nullptr) << "a failed call has no effect";
    // Only the first buffer is in the ledger. Had the failed call allocated before failing, there
    // would be a second entry that the caller has no pointer to.
    EXPECT_EQ(fw->pool.size(), 1u);
    EXPECT_EQ(fake::allocate_pool(EfiLoaderData, 4, &third), EFI_SUCCESS);
    EXPECT_EQ(fake::calls(fake::AllocatePool), 3u);
    fake::free_pool(first);
    fake::free_pool(third);
}

// Every word of every service table and record the fake hands out answers:
// a service the test did not set up fails it by name, instead of a jump
// through a null pointer.
TEST_F(FakeFirmwareTest, EverySlotAnswers)
{
    // Reads a record as 32-bit words, the size of a pointer on this target, and returns false at
    // the first null one. The distance between the two offsets must be a multiple of 4, or the
    // last read runs past the end.
    const auto all_set = [](const void *record, size_t from, size_t to) {
        for (size_t at = from; at < to; at += 4) {
            uint32_t word;
            std::memcpy(&word, static_cast<const uint8_t *>(record) + at, 4);
            if (!word)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(all_set(&fw->boot_services, sizeof(EFI_TABLE_HEADER), sizeof(EFI_BOOT_SERVICES)));
    EXPECT_TRUE(all_set(&fw->runtime_services, sizeof(EFI_TABLE_HEADER), sizeof(EFI_RUNTIME_SERVICES)));
    // The scan stops before Mode, and in the next line before WaitForKey, since these hold data
    // and not methods that could answer.
    EXPECT_TRUE(all_set(&fw->con_out, 0, offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode)));
    EXPECT_TRUE(all_set(&fw->con_in, 0, offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey)));

    // Zero is EFI_SUCCESS, so EFI_UNSUPPORTED further down proves that the trap itself returned a
    // status to its caller.
    EFI_STATUS status = 0;
    EXPECT_NONFATAL_FAILURE(status = system_table->BootServices->Stall(1),
                            "the stub called boot service Stall, which this test did not set up");
    EXPECT_EQ(status, EFI_UNSUPPORTED);
    EXPECT_NONFATAL_FAILURE(status = system_table->BootServices->CloseEvent(nullptr),
                            "boot service CloseEvent");
    // The cast to a function without parameters spares the test from making up arguments. It
    // relies on the trap reading none.
    EXPECT_NONFATAL_FAILURE(status = reinterpret_cast<EFI_STATUS (*)()>(system_table->BootServices->CreateEventEx)(),
                            "boot service CreateEventEx");
    EXPECT_NONFATAL_FAILURE(status = reinterpret_cast<EFI_STATUS (*)()>(system_table->RuntimeServices->GetTime)(),
                            "runtime service GetTime");
    EXPECT_NONFATAL_FAILURE(status = system_table->ConIn->ReadKeyStroke(system_table->ConIn, nullptr),
                            "EFI_SIMPLE_TEXT_INPUT_PROTOCOL ReadKeyStroke");
    EXPECT_NONFATAL_FAILURE(status = reinterpret_cast<EFI_STATUS (*)()>(fake::loaded_image().Unload)(),
                            "EFI_LOADED_IMAGE_PROTOCOL Unload");
}

TEST_F(FakeFirmwareTest, TablesReachTheFake)
{
    ASSERT_EQ(system_table, &fw->system_table);
    EXPECT_EQ(system_table->Hdr.Signature, 0x5453595320494249ull);
    system_table->ConOut->OutputString(system_table->ConOut, u"hi");
    EXPECT_EQ(fw->console, std::vector<std::u16string>{u"hi"});
    EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
    ASSERT_EQ(system_table->BootServices->HandleProtocol(fake::image_handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                         reinterpret_cast<void **>(&image)),
              EFI_SUCCESS);
    // The image pointer was fetched before the options are set, so the change has to appear in the
    // record already handed out. The size counts bytes: six units of two bytes make 12.
    fake::set_load_options(u"quiet");
    EXPECT_EQ(image->LoadOptionsSize, 12u) << "five units and the terminator";
    EXPECT_EQ(std::u16string(static_cast<const char16_t *>(image->LoadOptions)), u"quiet");
}

TEST_F(FakeFirmwareTest, MappedRamIsRealMemoryAtItsGuestAddress)
{
    ASSERT_TRUE(fake::map_ram(ram_base, 0x100000));
    // The limit is the last byte allowed, so a run may end exactly at ram_base + 0x80000. Four
    // pages ending there start at ram_base + 0x7c000. The mapped RAM reaches further, to ram_base
    // + 0x100000, so the limit decides here and not the end of memory.
    EFI_PHYSICAL_ADDRESS address = ram_base + 0x7ffff;
    ASSERT_EQ(fake::allocate_pages(AllocateMaxAddress, EfiLoaderData, 4, &address), EFI_SUCCESS);
    EXPECT_EQ(address, ram_base + 0x80000 - 4 * 4096) << "highest pages ending at or below the limit";
    std::memset(reinterpret_cast<void *>(static_cast<uintptr_t>(address)), 0x5a, 4 * 4096);
    EXPECT_EQ(fake::pages_in_use(), (std::vector<fake::page_run>{{address, 4}}));
    EXPECT_EQ(fake::free_pages(address, 4), EFI_SUCCESS);
    EXPECT_TRUE(fake::pages_in_use().empty());
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the stub's stray access is reported where it
// happens: past a pool buffer, or in mapped RAM it was not given.
TEST(FakeFirmwareDeathTest, StrayAccessesAreReportedAtTheirLine)
{
    // EXPECT_DEATH runs its block in a child process, so the fake started there does not reach
    // other tests. The volatile access keeps the compiler from dropping a store that nothing
    // reads.
    EXPECT_DEATH(
        {
            fake::start();
            void *buffer = nullptr;
            fake::allocate_pool(EfiLoaderData, 8, &buffer);
            static_cast<volatile char *>(buffer)[8] = 0;
        },
        "use-after-poison.*WRITE of size 1.*fake_firmware_test.cpp:[0-9]+");
    // Byte 4095 is the last of the allocated page and must be accepted; byte 4096 opens the next
    // page, which is mapped but not allocated. The pattern asks for address 0x48001000, so a
    // report about the first write would not match. If the RAM cannot be mapped, the early return
    // fails the test, since the child does not die.
    EXPECT_DEATH(
        {
            fake::start();
            if (!fake::map_ram(ram_base, 0x10000))
                return;
            EFI_PHYSICAL_ADDRESS page = ram_base;
            fake::allocate_pages(AllocateAddress, EfiLoaderData, 1, &page);
            reinterpret_cast<volatile char *>(static_cast<uintptr_t>(ram_base))[4095] = 0;
            reinterpret_cast<volatile char *>(static_cast<uintptr_t>(ram_base))[4096] = 0;
        },
        "use-after-poison on address 0x48001000.*fake_firmware_test.cpp:[0-9]+");
}
#endif

// A boot of three numbered calls and two releases: the sweep fails each of
// the three once, on a fresh fake each time, and checks every ledger.
TEST(FakeFirmware, SweepFailsEveryNumberedCallInTurn)
{
    // Each boot refills statuses and the callback copies it into runs, so the callback must run
    // after its boot and before the next one.
    std::vector<std::vector<EFI_STATUS>> runs;
    std::vector<EFI_STATUS> statuses;
    const auto prepare = [] {
        fake::add_memory(EfiConventionalMemory, 0x40000000, 16);
        fake::set_variable(u"V", some_guid, 0, {7});
    };
    const auto boot = [&] {
        statuses.clear();
        void *buffer = nullptr;
        EFI_PHYSICAL_ADDRESS pages = 0xffffffff;
        uint8_t byte;
        UINTN size = 1;
        statuses.push_back(fake::allocate_pool(EfiLoaderData, 8, &buffer));
        statuses.push_back(fake::allocate_pages(AllocateMaxAddress, EfiLoaderData, 1, &pages));
        statuses.push_back(fake::get_variable(u"V", &some_guid, nullptr, &size, &byte));
        // Releasing only what was obtained leaves the ledger empty in every run, whichever call
        // failed.
        if (statuses[0] == EFI_SUCCESS)
            fake::free_pool(buffer);
        if (statuses[1] == EFI_SUCCESS)
            fake::free_pages(pages, 1);
    };
    std::vector<std::string> failed;
    // The sweep makes a clean run first, with step.failed null, and then one run per numbered
    // call: three calls give four runs.
    const uint32_t total = fake::sweep(prepare, boot,
                                       [&](const fake::sweep_step &step) {
                                           runs.push_back(statuses);
                                           failed.push_back(step.failed ? step.failed->name : "");
                                       },
                                       EFI_DEVICE_ERROR);
    EXPECT_EQ(total, 3u) << "the releases are not numbered";
    const std::vector<std::vector<EFI_STATUS>> want = {
        {EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS},
        {EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_SUCCESS},
        {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_SUCCESS},
        {EFI_SUCCESS, EFI_SUCCESS, EFI_DEVICE_ERROR},
    };
    EXPECT_EQ(runs, want);
    EXPECT_EQ(failed, (std::vector<std::string>{"", "AllocatePool", "AllocatePages", "GetVariable"}));

    // A run that leaks on one of its failure roads is caught in that run.
    EXPECT_NONFATAL_FAILURE(fake::sweep([] {}, [] {
        // If the first allocation fails, b is freed and there is no a to lose. If the second
        // fails, the early return leaves the 8 bytes of a behind. That is one failure in three
        // runs, as the macro demands. Here one statement may declare two variables, because the
        // parentheses of the sweep call shield the comma.
        void *a = nullptr, *b = nullptr;
        const EFI_STATUS first = fake::allocate_pool(EfiLoaderData, 8, &a);
        if (fake::allocate_pool(EfiLoaderData, 16, &b) == EFI_SUCCESS)
            fake::free_pool(b);
        else
            return; // forgets a
        if (first == EFI_SUCCESS)
            fake::free_pool(a);
    }, [](const fake::sweep_step &) {}, EFI_OUT_OF_RESOURCES), "pool buffer of 8 bytes (type 2) leaked");
}

// The first fake::extension request makes this state, later ones return the same object, and
// stopping the fake calls finish on it.
struct family_state {
    int value = 0;
    int *finished = nullptr;
    void finish()
    {
        if (finished)
            ++*finished;
    }
};

TEST(FakeFirmware, FamilyStateLivesAsLongAsTheFake)
{
    int finished = 0;
    fake::start();
    fake::extension<family_state>().value = 5;
    fake::extension<family_state>().finished = &finished;
    EXPECT_EQ(fake::extension<family_state>().value, 5);
    fake::stop();
    EXPECT_EQ(finished, 1);
    fake::start();
    // This new state has a null finished pointer, so its own finish counts nothing and the total
    // stays at 1.
    EXPECT_EQ(fake::extension<family_state>().value, 0) << "a fresh fake, a fresh state";
    fake::stop();
    EXPECT_EQ(finished, 1);
}

} // namespace
