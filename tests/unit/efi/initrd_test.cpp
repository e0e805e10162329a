#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fake_firmware/fake_firmware.h"
#include "fake_firmware/fake_load_file2.h"
#include "initrd.h"
#include "memory.h"

namespace {

constexpr uint64_t ram_base = 0x48000000;
// 256 pages, so the last usable byte is 0x480fffff. The expected addresses are counted down from
// there.
constexpr uint64_t ram_size = 0x100000;
constexpr uint32_t page = 4096;
// Differs from 0 and from the addresses and sizes the tests expect, so a write to an output shows.
constexpr uint32_t untouched = 0xdddddddd;
constexpr uint32_t no_limit = 0xffffffff;
constexpr EFI_STATUS device_error = 0x80000007u;
const char16_t *const loaded_line = u"EFI stub: Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path\r\n";

struct load_result {
    EFI_STATUS status;
    uint32_t address = untouched, size = untouched, allocated = untouched;
};

load_result load(uint32_t hard_limit = no_limit)
{
    load_result r;
    r.status =
        load_initrd_from_media_path(&fake::loaded_image(), &r.address, &r.size, &r.allocated, no_limit, hard_limit);
    return r;
}

// The tests read loaded bytes through the returned address itself, so this RAM has to exist at
// ram_base. The ASSERT leaves only this helper; the calling test goes on.
void map_ram()
{
    ASSERT_TRUE(fake::map_ram(ram_base, ram_size));
}

// The caller owns the RAM disk: pages for the size the query reported,
// which the allocated size output gives.
void release_ramdisk(const load_result &r, uint32_t reported)
{
    const uint32_t pages = (reported + page - 1) / page;
    EXPECT_EQ(r.allocated, reported);
    EXPECT_EQ(fake::pages_in_use(), (std::vector<fake::page_run>{{r.address, pages}}));
    free_page_range(r.allocated, r.address);
}

class Initrd : public FakeFirmwareTest {};

// The vendor media node and the end node, byte for byte.
TEST(InitrdMediaPath, IsTheVendorMediaNodeAndTheEnd)
{
    // The last four bytes are the end node that LoadedBelowTheLimit expects LoadFile2 to receive
    // as the rest of the path.
    const uint8_t want[24] = {0x04, 0x03, 20,   0,    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                              0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 4,    0};
    EXPECT_EQ(std::memcmp(&initrd_media_device_path, want, sizeof want), 0);
}

TEST_F(Initrd, LoadedBelowTheLimit)
{
    struct load_case {
        const char *name;
        uint32_t size;
        std::optional<UINTN> transferred;
        uint32_t limit;
        uint32_t address;
    };
    const load_case cases[] = {
        {"anywhere", 5000, std::nullopt, no_limit, 0x480fe000},
        {"a short transfer: its count", 5000, 3000, no_limit, 0x480fe000},
        {"a short transfer of one page of three", 0x3000, 0x1000, no_limit, 0x480fd000},
        {"the last page ends at the limit", 5000, std::nullopt, 0x48003fff, 0x48002000},
        {"a limit inside a page", 5000, std::nullopt, 0x48003ffe, 0x48001000},
        {"one page", 4096, std::nullopt, 0x48000fff, 0x48000000},
    };
    for (const load_case &c : cases) {
        fw = &fake::start();
        map_ram();
        const std::vector<uint8_t> data(c.size, 0x5a);
        fake::install_load_file2({data, EFI_BUFFER_TOO_SMALL, c.transferred});
        const load_result r = load(c.limit);
        ASSERT_EQ(r.status, EFI_SUCCESS) << c.name;
        EXPECT_EQ(r.address, c.address) << c.name;
        const uint32_t count = static_cast<uint32_t>(c.transferred.value_or(c.size));
        EXPECT_EQ(r.size, count) << c.name;
        const uint8_t *at = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(r.address));
        EXPECT_EQ(std::vector<uint8_t>(at, at + count), std::vector<uint8_t>(count, 0x5a)) << c.name;
        EXPECT_EQ(fake::console_text(), loaded_line) << c.name;

        const std::vector<fake::load_file2_call> &calls = fake::load_file2_calls();
        ASSERT_EQ(calls.size(), 2u) << c.name;
        const std::vector<uint8_t> end_node = {0x7f, 0xff, 4, 0};
        for (const fake::load_file2_call &call : calls) {
            EXPECT_EQ(call.boot_policy, 0) << c.name;
            EXPECT_EQ(call.file_path, end_node) << c.name << ": the rest of the path";
        }
        EXPECT_EQ(calls[0].size_in, 0u) << c.name;
        EXPECT_EQ(calls[0].buffer, nullptr) << c.name;
        EXPECT_EQ(calls[1].size_in, c.size) << c.name;
        EXPECT_EQ(calls[1].buffer, at) << c.name;
        release_ramdisk(r, c.size);
    }
}

// No handle on the path, no protocol on it, or no pages below the limit:
// no RAM disk, silently.  Other failures of those steps are passed on.
TEST_F(Initrd, NoneFoundOrAFailedLookup)
{
    struct lookup_case {
        const char *name;
        bool offered;
        const fake::service *failing;
        EFI_STATUS injected;
        uint32_t limit;
        EFI_STATUS want;
        bool without_interface = false; // the protocol is on the handle, its interface null
    };
    const lookup_case cases[] = {
        {"nothing offered", false, nullptr, 0, no_limit, EFI_SUCCESS},
        {"no handle on the path", true, &fake::LocateDevicePath, EFI_NOT_FOUND, no_limit, EFI_SUCCESS},
        {"no protocol on it", true, &fake::HandleProtocol, EFI_NOT_FOUND, no_limit, EFI_SUCCESS},
        {"the protocol without an interface", true, nullptr, 0, no_limit, EFI_SUCCESS, true},
        {"no pages below the limit", true, nullptr, 0, 0x47ffffff, EFI_SUCCESS},
        {"no pages, said by the firmware", true, &fake::AllocatePages, EFI_NOT_FOUND, no_limit, EFI_SUCCESS},
        {"the path lookup fails", true, &fake::LocateDevicePath, device_error, no_limit, device_error},
        {"the protocol lookup fails", true, &fake::HandleProtocol, EFI_UNSUPPORTED, no_limit, EFI_UNSUPPORTED},
        {"the allocation fails", true, &fake::AllocatePages, EFI_OUT_OF_RESOURCES, no_limit, EFI_OUT_OF_RESOURCES},
    };
    for (const lookup_case &c : cases) {
        fw = &fake::start();
        map_ram();
        // A LoadFile2 on another vendor's media node is never the RAM disk.
        std::vector<uint8_t> other = fake::initrd_media_path_bytes();
        other[19] ^= 0xff;
        fake::install_load_file2({{1, 2, 3}}, other);
        if (c.offered) {
            const EFI_HANDLE offered = fake::install_load_file2({{1, 2, 3}});
            if (c.without_interface)
                fake::install_protocol(offered, EFI_LOAD_FILE2_PROTOCOL_GUID, nullptr);
        }
        if (c.failing)
            fake::fail(*c.failing, c.injected);
        const load_result r = load(c.limit);
        EXPECT_EQ(r.status, c.want) << c.name;
        const uint32_t out = c.want == EFI_SUCCESS ? 0 : untouched;
        EXPECT_EQ(r.address, out) << c.name;
        EXPECT_EQ(r.size, out) << c.name;
        EXPECT_EQ(r.allocated, out) << c.name;
        EXPECT_TRUE(fake::console_text().empty()) << c.name;
        EXPECT_TRUE(fake::pages_in_use().empty()) << c.name;
    }
}

// Only a size query that answers EFI_BUFFER_TOO_SMALL is one; a transfer
// that fails, or claims more than was asked for, loads nothing.  A failed
// transfer gives back exactly the pages it was given, whatever count the
// firmware left in the size.
TEST_F(Initrd, FailedQueryOrTransfer)
{
    struct transfer_case {
        const char *name;
        fake::load_file2_script script;
        uint32_t allocations;
        std::vector<fake::page_run> released;
    };
    const std::vector<uint8_t> data(0x3000, 0x11);
    const uint32_t at = 0x480fd000;
    const transfer_case cases[] = {
        {"the query answers success", {data, EFI_SUCCESS}, 0, {}},
        {"the query fails", {data, EFI_UNSUPPORTED}, 0, {}},
        {"the transfer fails with fewer bytes counted", {data, EFI_BUFFER_TOO_SMALL, 0x1000, device_error}, 1,
         {{at, 3}}},
        {"the transfer fails with more bytes counted", {data, EFI_BUFFER_TOO_SMALL, 0x10000, device_error}, 1,
         {{at, 3}}},
        {"the transfer fails with nothing counted", {data, EFI_BUFFER_TOO_SMALL, 0, EFI_NOT_FOUND}, 1, {{at, 3}}},
        {"the transfer claims more than was asked", {data, EFI_BUFFER_TOO_SMALL, 0x3001}, 1, {{at, 3}}},
    };
    for (const transfer_case &c : cases) {
        fw = &fake::start();
        map_ram();
        fake::install_load_file2(c.script);
        const load_result r = load();
        EXPECT_EQ(r.status, EFI_LOAD_ERROR) << c.name;
        EXPECT_EQ(r.address, untouched) << c.name;
        EXPECT_EQ(r.size, untouched) << c.name;
        EXPECT_EQ(r.allocated, untouched) << c.name;
        EXPECT_EQ(fake::calls(fake::AllocatePages), c.allocations) << c.name;
        EXPECT_EQ(fw->page_frees, c.released) << c.name;
        EXPECT_TRUE(fake::pages_in_use().empty()) << c.name;
        EXPECT_TRUE(fake::console_text().empty()) << c.name;
    }
}

TEST_F(Initrd, NullOutputsAreRefused)
{
    fake::install_load_file2({{1}});
    uint32_t out = untouched, other = untouched;
    EXPECT_EQ(load_initrd_from_media_path(&fake::loaded_image(), nullptr, &out, &other, no_limit, no_limit),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(load_initrd_from_media_path(&fake::loaded_image(), &out, nullptr, &other, no_limit, no_limit),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(load_initrd_from_media_path(&fake::loaded_image(), &out, &other, nullptr, no_limit, no_limit),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(out, untouched);
    EXPECT_EQ(other, untouched);
    EXPECT_TRUE(fw->call_log.empty());
}

// Every numbered call failing in turn, with a status that means nothing
// there and with one that means "none" to the lookups.
TEST(InitrdSweep, EveryFailingCallLeavesNothingBehind)
{
    const std::vector<uint8_t> data(5000, 0x22);
    for (const EFI_STATUS status : {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND}) {
        // Shared by the run and check steps below: each check sees the result of the run just
        // before it.
        load_result r;
        std::map<std::string, EFI_STATUS> results;
        const uint32_t total = fake::sweep(
            [&] {
                map_ram();
                fake::install_load_file2({data});
            },
            [&] { r = load(); },
            [&](const fake::sweep_step &step) {
                // Three outcomes are allowed: a loaded RAM disk, whose 2 pages are given back
                // here; success with nothing found, which sets the address to 0; or an error,
                // which leaves the marker.
                if (r.status == EFI_SUCCESS && r.size)
                    release_ramdisk(r, 5000);
                else if (r.status == EFI_SUCCESS)
                    EXPECT_EQ(r.address, 0u);
                else
                    EXPECT_EQ(r.address, untouched);
                // Keyed by service name, so the two LoadFile steps share one entry and the later
                // one stays.
                results[step.failed ? step.failed->name : "none"] = r.status;
            },
            status);
        const bool none = status == EFI_NOT_FOUND;
        // A failing console does not undo the load, and a failing LoadFile is EFI_LOAD_ERROR
        // whichever status it gave. Only the two lookups and the allocation tell EFI_NOT_FOUND
        // from other errors.
        const std::map<std::string, EFI_STATUS> want = {
            {"none", EFI_SUCCESS},
            {"LocateDevicePath", none ? EFI_SUCCESS : status},
            {"HandleProtocol", none ? EFI_SUCCESS : status},
            {"LoadFile2.LoadFile", EFI_LOAD_ERROR},
            {"AllocatePages", none ? EFI_SUCCESS : status},
            {"ConOut.OutputString", EFI_SUCCESS},
        };
        EXPECT_EQ(results, want) << std::hex << status;
        EXPECT_EQ(total, 7u) << "two LoadFile calls and the line's";
    }
}

} // namespace
