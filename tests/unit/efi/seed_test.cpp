/*
 * Checks that install_random_seed_table publishes a record of 32 fresh random bytes followed by
 * the seed an earlier loader left, and that no seed byte stays behind in memory it frees. The
 * tests put an earlier record and a fake RNG in place, run the call, and then look at the
 * installed table, the requests made to the RNG, the console and copies of the freed buffers. Runs
 * of bytes with different first values tell the sources apart: 0x01 for the earlier seed, 0x40 for
 * the raw algorithm and 0xc0 for the default one. Restarting the fake firmware also means watching
 * its frees again. Before a test ends, the records still in the pool are handed over to the
 * ledger.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fake_firmware/fake_firmware.h"
#include "fake_firmware/fake_pool_watch.h"
#include "fake_firmware/fake_rng.h"
#include "seed.h"
#include "system_table.h"

namespace {

// The seed table's GUID and record, typed from the numbers of the interface.
constexpr EFI_GUID seed_guid = {0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
// The seed starts right behind the size word and adds nothing to sizeof, so a record with n seed
// bytes takes 4 + n bytes. The sizes below rest on this.
static_assert(sizeof(boot_seed_record) == 4 && offsetof(boot_seed_record, seed) == 4);

constexpr uint8_t earlier_first = 0x01; // the earlier record's seed: 01 02 03 ...
const std::u16string allocation_warning = u"EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const std::u16string rng_warning = u"EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\r\n";
const std::u16string retaining_warning = u"EFI stub: WARNING: Retaining bootloader-supplied seed only\r\n";

// A record a loader installed before the stub: pool memory of the firmware,
// `size` seed bytes behind the size word.
boot_seed_record *install_earlier_record(uint32_t size)
{
    void *buffer = nullptr;
    if (fake::allocate_pool(EfiACPIReclaimMemory, 4 + size, &buffer) != EFI_SUCCESS) {
        // ADD_FAILURE and a return, because a fatal ASSERT cannot be used in a function that
        // returns a value.
        ADD_FAILURE() << "no pool for the earlier record";
        return nullptr;
    }
    auto *record = static_cast<boot_seed_record *>(buffer);
    record->size = size;
    const std::vector<uint8_t> seed = fake::rng_bytes(earlier_first, size);
    std::copy(seed.begin(), seed.end(), record->seed);
    fake::add_firmware_table(seed_guid, record);
    return record;
}

// Returns a copy, so bytes saved before the call can still be compared after the buffer was
// changed or freed.
std::vector<uint8_t> bytes_of(const void *p, size_t count)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return {b, b + count};
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A start of 4 skips the size word of a record. An empty range counts as zero, so the callers
// check the number of bytes or buffers as well where it matters.
bool all_zero(const std::vector<uint8_t> &bytes, size_t from = 0)
{
    for (size_t i = from; i < bytes.size(); ++i)
        if (bytes[i])
            return false;
    return true;
}

const boot_seed_record *installed_seed()
{
    return static_cast<const boot_seed_record *>(fake::installed_table(seed_guid));
}

// The ledger at the end: the installed record goes to the kernel; an
// earlier record that the stub left alone is still the loader's.
void keep_for_the_kernel(const boot_seed_record *earlier)
{
    fake::keep_installed_tables();
    // The order of the conditions matters: there may be no earlier record, a carried one is
    // already gone from the pool, and one that is still installed was covered by the line above.
    // What remains is a record that was replaced but not freed, such as the one of 513 bytes.
    if (earlier && fake::current().pool.count(earlier) && installed_seed() != earlier)
        fake::keep_pool(earlier, "the loader's earlier seed");
}

class RandomSeed : public FakeFirmwareTest {
protected:
    void SetUp() override
    {
        FakeFirmwareTest::SetUp();
        // After the base SetUp, as the loops below also set the watch after fake::start().
        fake::watch_pool_frees();
    }
};

TEST_F(RandomSeed, FreshBytesComeFirstAndAnEarlierSeedOfAtMost512BytesFollows)
{
    struct seed_case {
        const char *name;
        // Optional, because no record and a record of 0 bytes are different cases: the second one
        // exists and must be left as it was.
        std::optional<uint32_t> earlier; // its size, when there is one
        // All or nothing: 512 bytes are carried whole, while 513 are dropped and not cut to 512.
        uint32_t carried;
    };
    const seed_case cases[] = {
        {"no earlier record", std::nullopt, 0},     {"an earlier record of 0 bytes", 0, 0},
        {"an earlier record of 7 bytes", 7, 7},     {"an earlier record of 512 bytes", 512, 512},
        {"an earlier record of 513 bytes", 513, 0},
    };
    for (const seed_case &c : cases) {
        SCOPED_TRACE(c.name);
        fw = &fake::start();
        fake::watch_pool_frees();
        fake::install_rng();
        boot_seed_record *earlier = c.earlier ? install_earlier_record(*c.earlier) : nullptr;
        // Saved before the call, since a carried record is freed by it and can no longer be read
        // through `earlier`.
        const std::vector<uint8_t> earlier_bytes = earlier ? bytes_of(earlier, 4 + *c.earlier) : std::vector<uint8_t>{};

        EXPECT_EQ(install_random_seed_table(), EFI_SUCCESS);

        const boot_seed_record *record = installed_seed();
        ASSERT_NE(record, nullptr);
        EXPECT_NE(record, earlier);
        // With 7 earlier bytes the size word is 32 + 7 = 39 and the allocation 4 + 39 = 43.
        ASSERT_EQ(record->size, 32 + c.carried);
        EXPECT_EQ(fw->pool.at(record).size, 4 + 32 + c.carried) << "exactly 4 + size bytes";
        EXPECT_EQ(fw->pool.at(record).type, EfiACPIReclaimMemory);
        const std::vector<uint8_t> earlier_seed = fake::rng_bytes(earlier_first, c.carried);
        // The order is part of the check: the fresh bytes lead and the earlier seed follows.
        EXPECT_EQ(bytes_of(record->seed, record->size), concat(fake::rng_bytes(0x40, 32), earlier_seed));
        ASSERT_EQ(fake::rng().calls.size(), 1u);
        EXPECT_EQ(fake::rng().calls[0].algorithm, fake::rng_algorithm::raw);
        EXPECT_EQ(fake::rng().calls[0].length, 32u);
        EXPECT_TRUE(fw->console.empty());

        const std::vector<fake::freed_buffer> &freed = fake::freed_buffers();
        // A record of 0 bytes takes the other branch: nothing was carried, so it is neither
        // cleared nor freed.
        if (c.carried) {
            // Carried over, cleared (its size word excepted) and given back.
            ASSERT_EQ(freed.size(), 1u);
            EXPECT_EQ(freed[0].buffer, earlier);
            EXPECT_EQ(freed[0].bytes.size(), 4 + c.carried);
            // Both sides are copies; the freed record itself is not touched.
            EXPECT_EQ(bytes_of(freed[0].bytes.data(), 4), bytes_of(earlier_bytes.data(), 4));
            EXPECT_TRUE(all_zero(freed[0].bytes, 4)) << "the carried seed bytes are cleared before the free";
        } else {
            EXPECT_TRUE(freed.empty());
            if (earlier) {
                EXPECT_EQ(bytes_of(earlier, earlier_bytes.size()), earlier_bytes) << "left as it was";
            }
        }
        keep_for_the_kernel(earlier);
    }
}

TEST_F(RandomSeed, DefaultAlgorithmOnlyWhenTheRawOneIsUnsupported)
{
    // EFI_UNSUPPORTED is what leads to a second request. The failure cases below show the other
    // side: a raw request that ends in EFI_TIMEOUT is not tried again.
    fake::install_rng({.raw_status = EFI_UNSUPPORTED});
    EXPECT_EQ(install_random_seed_table(), EFI_SUCCESS);
    const boot_seed_record *record = installed_seed();
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->size, 32u);
    EXPECT_EQ(bytes_of(record->seed, 32), fake::rng_bytes(0xc0, 32)) << "the default algorithm's bytes";
    ASSERT_EQ(fake::rng().calls.size(), 2u);
    EXPECT_EQ(fake::rng().calls[0].algorithm, fake::rng_algorithm::raw);
    EXPECT_EQ(fake::rng().calls[1].algorithm, fake::rng_algorithm::default_algorithm);
    EXPECT_EQ(fake::rng().calls[1].length, 32u);
    EXPECT_TRUE(fw->console.empty());
    fake::keep_installed_tables();
}

TEST_F(RandomSeed, FailuresWarnClearWhatTheyFreeAndKeepTheEarlierTable)
{
    // The point at which a case makes the call give way, in the order in which the call reaches
    // them.
    enum class breaks { nothing_there, allocation, raw, raw_unsupported_then_default, installation };
    struct failure_case {
        const char *name;
        breaks what;
        bool earlier;
        EFI_STATUS want;
        std::u16string console;
        size_t rng_calls;
    };
    // The RNG is asked after the allocation, so a failed allocation means 0 requests. A missing
    // protocol stays silent even with an earlier record, while the other failures add the
    // retaining warning when there is one. A failed installation prints the same warning as a
    // failed request.
    const failure_case cases[] = {
        {"no RNG protocol", breaks::nothing_there, true, EFI_NOT_FOUND, u"", 0},
        {"allocation", breaks::allocation, false, EFI_OUT_OF_RESOURCES, allocation_warning, 0},
        {"allocation, earlier record", breaks::allocation, true, EFI_OUT_OF_RESOURCES,
         allocation_warning + retaining_warning, 0},
        {"raw fails: no second try", breaks::raw, false, EFI_TIMEOUT, rng_warning, 1},
        {"raw fails, earlier record", breaks::raw, true, EFI_TIMEOUT, rng_warning + retaining_warning, 1},
        {"raw unsupported, default fails", breaks::raw_unsupported_then_default, true, EFI_TIMEOUT,
         rng_warning + retaining_warning, 2},
        {"installation", breaks::installation, true, EFI_OUT_OF_RESOURCES, rng_warning + retaining_warning, 1},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        fw = &fake::start();
        fake::watch_pool_frees();
        // With no RNG installed the call ends in EFI_NOT_FOUND. The default status of EFI_TIMEOUT
        // is met only when the raw request was unsupported, so it does no harm in the other cases.
        if (c.what != breaks::nothing_there)
            fake::install_rng({.raw_status = c.what == breaks::raw                            ? EFI_TIMEOUT
                                             : c.what == breaks::raw_unsupported_then_default ? EFI_UNSUPPORTED
                                                                                              : EFI_SUCCESS,
                               .default_status = EFI_TIMEOUT});
        boot_seed_record *earlier = c.earlier ? install_earlier_record(16) : nullptr;
        const std::vector<uint8_t> earlier_bytes = earlier ? bytes_of(earlier, 20) : std::vector<uint8_t>{};
        // The faults are set after the earlier record is in place, so that they hit the call under
        // test and not the preparation.
        if (c.what == breaks::allocation)
            fake::fail(fake::AllocatePool, EFI_OUT_OF_RESOURCES);
        if (c.what == breaks::installation)
            fake::fail(fake::InstallConfigurationTable, EFI_OUT_OF_RESOURCES);

        EXPECT_EQ(install_random_seed_table(), c.want);
        EXPECT_EQ(fake::console_text(), c.console);
        // Without an earlier record both sides are null, so this also shows that no half-made
        // record was installed.
        EXPECT_EQ(installed_seed(), earlier) << "the earlier table, if any, stays installed";
        if (earlier) {
            EXPECT_EQ(bytes_of(earlier, 20), earlier_bytes) << "and untouched";
        }
        if (c.what != breaks::nothing_there) {
            EXPECT_EQ(fake::rng().calls.size(), c.rng_calls);
        }

        // A new record exists once AllocatePool has succeeded, and it must then be freed exactly
        // once.
        const bool allocated = c.what != breaks::nothing_there && c.what != breaks::allocation;
        const std::vector<fake::freed_buffer> &freed = fake::freed_buffers();
        ASSERT_EQ(freed.size(), allocated ? 1u : 0u);
        if (allocated) {
            // The length already counts the earlier seed: 4 + 32 + 16 = 52 bytes, although the
            // earlier record itself stays.
            EXPECT_EQ(freed[0].bytes.size(), 4 + 32 + (earlier ? 16u : 0u)) << "the record as it would have been";
            // Here the size word is cleared too, unlike that of a carried record, which keeps it.
            EXPECT_TRUE(all_zero(freed[0].bytes)) << "cleared whole before the free";
        }
        keep_for_the_kernel(earlier);
    }
}

// Every numbered call failing in turn: whatever gives way, nothing leaks, no
// freed record holds a seed byte, and the table is the new record or the
// earlier one.
TEST(RandomSeedSweep, EveryFailureFreesOnlyClearedRecords)
{
    // Declared outside the lambdas because they share them: the first sets the earlier record, the
    // second the status, and the third reads both for each run.
    boot_seed_record *earlier = nullptr;
    EFI_STATUS status = EFI_SUCCESS;
    const uint32_t total = fake::sweep(
        [&] {
            fake::watch_pool_frees();
            // The raw algorithm is unsupported so that a full run makes both requests, which puts
            // the second GetRNG call into the sweep as well.
            fake::install_rng({.raw_status = EFI_UNSUPPORTED});
            // The largest seed that is carried, so a successful run installs 32 + 512 = 544 bytes.
            earlier = install_earlier_record(512);
        },
        [&] { status = install_random_seed_table(); },
        [&](const fake::sweep_step &step) {
            const boot_seed_record *record = installed_seed();
            ASSERT_NE(record, nullptr);
            // Holds both ways: success must replace the record, and a failure must not.
            EXPECT_EQ(status == EFI_SUCCESS, record != earlier);
            EXPECT_EQ(record->size, status == EFI_SUCCESS ? 544u : 512u);
            // Starts behind the size word, because the freed buffer is the earlier record after a
            // success and that one keeps its size.
            for (const fake::freed_buffer &f : fake::freed_buffers())
                EXPECT_TRUE(all_zero(f.bytes, 4)) << "a seed byte in freed memory";
            // Before the allocation nothing is freed; after it, either the
            // carried record or the new one.
            const bool before_allocation = step.failed == &fake::LocateProtocol || step.failed == &fake::AllocatePool;
            // A failed GetRNG or InstallConfigurationTable frees the new record, and a success
            // frees the earlier one, so the count is 1 either way.
            EXPECT_EQ(fake::freed_buffers().size(), before_allocation ? 0u : 1u);
            keep_for_the_kernel(earlier);
        },
        EFI_TIMEOUT);
    // LocateProtocol, AllocatePool, GetRNG twice, InstallConfigurationTable.
    EXPECT_EQ(total, 5u);
}

TEST_F(RandomSeed, RandomBytesComeFromTheDefaultAlgorithm)
{
    uint8_t buffer[5] = {};
    EXPECT_EQ(read_random_bytes(sizeof buffer, buffer), EFI_NOT_FOUND) << "no RNG protocol";
    // The buffer began as zeros, so this shows that nothing was written without a protocol.
    EXPECT_EQ(bytes_of(buffer, 5), std::vector<uint8_t>(5, 0));

    fake::install_rng({.default_status = EFI_SUCCESS, .default_first = 0x70});
    EXPECT_EQ(read_random_bytes(sizeof buffer, buffer), EFI_SUCCESS);
    EXPECT_EQ(bytes_of(buffer, 5), fake::rng_bytes(0x70, 5));
    ASSERT_EQ(fake::rng().calls.size(), 1u);
    EXPECT_EQ(fake::rng().calls[0].algorithm, fake::rng_algorithm::default_algorithm);
    EXPECT_EQ(fake::rng().calls[0].length, 5u);

    fake::rng().setup.default_status = EFI_TIMEOUT;
    EXPECT_EQ(read_random_bytes(sizeof buffer, buffer), EFI_TIMEOUT);
    // The status of LocateProtocol is passed on as it is, not turned into EFI_NOT_FOUND.
    fake::fail(fake::LocateProtocol, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(read_random_bytes(sizeof buffer, buffer), EFI_OUT_OF_RESOURCES);
    // The success and the timeout; the call that failed in LocateProtocol never reached the RNG.
    EXPECT_EQ(fake::rng().calls.size(), 2u);
    EXPECT_TRUE(fw->console.empty());
}

} // namespace
