#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_firmware/fake_firmware.h"
#include "fake_firmware/fake_tcg2.h"
#include "system_table.h"
#include "tpm_log.h"

namespace {

using fake::event_bytes;

// The log table's GUID and record, typed from the numbers of the interface.
constexpr EFI_GUID log_guid = {0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
// The fields take 4 + 4 + 1 bytes, so the log starts at byte 9 while the structure is padded to
// 12. An allocation of 12 + size bytes therefore leaves exactly three bytes behind the log, which
// expect_record wants to be zero.
static_assert(sizeof(event_log_record) == 12 && offsetof(event_log_record, final_events_preboot_size) == 4 &&
              offsetof(event_log_record, format) == 8 && offsetof(event_log_record, log) == 9);

constexpr EFI_TCG2_EVENT_LOG_FORMAT sha1_format = 1;
constexpr EFI_TCG2_EVENT_LOG_FORMAT agile_format = 2;
constexpr uint64_t four_gib = 0x100000000ull;

// Pairs of algorithm id and digest size, as the TCG header event lists them. An event checks out
// only against the header that came first in its log, so tests pick the list and the digests to
// match or to clash.
const std::vector<fake::algorithm_size> sha256_only = {{fake::TPM_ALG_SHA256, 32}};
const std::vector<fake::algorithm_size> sha1_and_sha256 = {{fake::TPM_ALG_SHA1, 20}, {fake::TPM_ALG_SHA256, 32}};

// The filler is nonzero, so event data cannot pass for the zero bytes expected behind the copied
// log.
std::vector<uint8_t> data_of(size_t size) { return std::vector<uint8_t>(size, 0x5a); }

// One digest gives 12 + (2 + 32) + 4 + data_size bytes, so 54 for 4 bytes of data.
event_bytes sha256_event(size_t data_size, uint32_t type = 0x0d)
{
    return fake::crypto_agile_event(4, type, {fake::digest_of(fake::TPM_ALG_SHA256, 32)}, data_of(data_size));
}

// The counterpart for a header with SHA-1 and SHA-256: 72 bytes plus the data, so an odd data_size
// moves the next event to an odd offset.
event_bytes two_digest_event(size_t data_size, uint32_t type = 0x0d)
{
    return fake::crypto_agile_event(
        4, type, {fake::digest_of(fake::TPM_ALG_SHA1, 20), fake::digest_of(fake::TPM_ALG_SHA256, 32)},
        data_of(data_size));
}

// Writes byte by byte, lowest first, because the fields may lie at any alignment; at() throws
// rather than write past the end of the event.
void put_le32(std::vector<uint8_t> &bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.at(at + i) = static_cast<uint8_t>(value >> 8 * i);
}

std::vector<uint8_t> bytes_of(const void *p, size_t count)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return {b, b + count};
}

// Null when no table with this GUID is installed, which the refusal tests rely on.
const event_log_record *installed_log()
{
    return static_cast<const event_log_record *>(fake::installed_table(log_guid));
}

// The record as the kernel reads it: 12 + size bytes of pool, the log from
// byte 9 and three zero bytes behind it.
void expect_record(const fake::firmware &fw, uint8_t format, const std::vector<uint8_t> &log, uint32_t final_events)
{
    // A failed ASSERT returns from this helper only; the calling test goes on with its next
    // statement.
    const event_log_record *record = installed_log();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->format, format);
    EXPECT_EQ(record->final_events_preboot_size, final_events);
    // Must hold before the next two checks, since they read record->size bytes and three more
    // through the record.
    ASSERT_EQ(record->size, log.size());
    EXPECT_EQ(bytes_of(record->log, record->size), log);
    EXPECT_EQ(bytes_of(record->log + record->size, 3), std::vector<uint8_t>(3, 0));
    // The pool is looked up by the record's address, so the installed pointer must be the start of
    // a live allocation, and its size must be exact, not merely large enough.
    EXPECT_EQ(fw.pool.at(record).size, 12 + log.size());
    EXPECT_EQ(fw.pool.at(record).type, EfiLoaderData);
}

// A crypto-agile log: the TCG header event, then the events.
fake::event_log_builder agile_log(const std::vector<fake::algorithm_size> &algorithms,
                                  const std::vector<event_bytes> &events)
{
    fake::event_log_builder log;
    log.add(fake::spec_id_event(algorithms));
    for (const event_bytes &e : events)
        log.add(e);
    return log;
}

class TpmLog : public FakeFirmwareTest {};

TEST_F(TpmLog, ShaOneLogIsCopiedToTheEndOfItsLastEvent)
{
    fake::install_tcg2();
    fake::event_log_builder log;
    log.add(fake::sha1_event(0, 8, data_of(5)))
        .add(fake::sha1_event(1, 0x80000001, {}))
        .add(fake::sha1_event(7, 5, data_of(17)));
    fake::offer_event_log(sha1_format, log);
    // A final events table with one good event is present, yet the record must say 0 for it: with
    // the SHA-1 format the final events are not counted.
    fake::add_final_events_table(1, {sha256_event(4)});

    install_tpm_event_log_table();

    // 37 + 32 bytes before the last event, and 32 + 17 of it.
    ASSERT_EQ(log.bytes.size(), 118u);
    expect_record(*fw, sha1_format, log.bytes, 0);
    // The order matters as well as the set: crypto-agile is asked for first, and SHA-1 only once
    // that gave no log.
    EXPECT_EQ(fake::tcg2().asked, (std::vector<EFI_TCG2_EVENT_LOG_FORMAT>{agile_format, sha1_format}));
    EXPECT_TRUE(fw->console.empty());
    fake::keep_installed_tables();
}

TEST_F(TpmLog, CryptoAgileLogEndsAtItsLastEventThatChecksOut)
{
    struct log_case {
        const char *name;
        fake::event_log_builder log;
        bool last_counts;
    };
    event_bytes wrong_pcr = fake::spec_id_event(sha256_only);
    put_le32(wrong_pcr, 0, 1);
    event_bytes wrong_signature = fake::spec_id_event(sha256_only);
    wrong_signature.at(32 + 14) = '2'; // "Spec ID Event02"
    const log_case cases[] = {
        {"SHA-256 only", agile_log(sha256_only, {sha256_event(4), sha256_event(4)}), true},
        // The last entry at the start: the SHA-1 layout of the TCG header event.
        {"only the TCG header event", agile_log(sha1_and_sha256, {}), true},
        // Odd data sizes put every later field at an odd address.
        {"two algorithms, events at odd places", agile_log(sha1_and_sha256, {two_digest_event(3), two_digest_event(1)}),
         true},
        {"last event names an algorithm the TCG header event lacks",
         agile_log(sha256_only,
                   {sha256_event(4),
                    fake::crypto_agile_event(4, 0x0d, {fake::digest_of(fake::TPM_ALG_SHA384, 48)}, data_of(4))}),
         false},
        {"first event on PCR 1", fake::event_log_builder{}.add(wrong_pcr).add(sha256_event(4)), false},
        {"first event with another signature", fake::event_log_builder{}.add(wrong_signature).add(sha256_event(4)),
         false},
    };
    for (const log_case &c : cases) {
        SCOPED_TRACE(c.name);
        fw = &fake::start();
        fake::install_tcg2();
        fake::offer_event_log(agile_format, c.log);

        install_tpm_event_log_table();

        const size_t copied = c.last_counts ? c.log.bytes.size() : c.log.starts.back();
        expect_record(*fw, agile_format, {c.log.bytes.begin(), c.log.bytes.begin() + copied}, 0);
        EXPECT_EQ(fake::tcg2().asked, std::vector<EFI_TCG2_EVENT_LOG_FORMAT>{agile_format}) << "one question";
        fake::keep_installed_tables();
    }
}

// An empty log is not a missing one: a record is still installed. It is 12 bytes long with size 0,
// and the three zero bytes checked are its bytes 9 to 11.
TEST_F(TpmLog, EmptyLogGivesAnEmptyRecord)
{
    fake::install_tcg2();
    fake::offer_event_log(agile_format, {});
    install_tpm_event_log_table();
    expect_record(*fw, agile_format, {}, 0);
    fake::keep_installed_tables();
}

// Each digest's length is looked up by its algorithm id in the header event, so digest order does
// not change the total. A result of 0 means the event does not check out: here for a digest count
// unlike the header's, for an unlisted algorithm, or when EventType and EventSize are both 0.
// Either of those two alone may be 0.
TEST_F(TpmLog, EventSizeWalksEachDigestByTheSpecIdSizes)
{
    const event_bytes first = fake::spec_id_event(sha1_and_sha256);
    struct size_case {
        const char *name;
        event_bytes event;
        uint32_t want; // 0: does not check out; else the event's own size
    };
    const size_case cases[] = {
        // 12 + (2 + 20) + (2 + 32) + 4 + 4.
        {"two digests", two_digest_event(4), 76},
        {"digests in another order",
         fake::crypto_agile_event(
             4, 0x0d, {fake::digest_of(fake::TPM_ALG_SHA256, 32), fake::digest_of(fake::TPM_ALG_SHA1, 20)}, data_of(4)),
         76},
        {"EventType and EventSize 0", two_digest_event(0, 0), 0},
        {"EventType 0, data", two_digest_event(1, 0), 73},
        {"no data", two_digest_event(0, 3), 72},
        {"one digest for two algorithms", sha256_event(4), 0},
        {"unknown algorithm",
         fake::crypto_agile_event(
             4, 0x0d, {fake::digest_of(fake::TPM_ALG_SHA1, 20), fake::digest_of(fake::TPM_ALG_SHA384, 48)}, data_of(4)),
         0},
    };
    for (const size_case &c : cases)
        EXPECT_EQ(event2_size(c.event.data(), first.data()), c.want) << c.name;

    // SHA-256 only: a last event with one digest and 4 bytes of data.
    const event_bytes sha256_first = fake::spec_id_event(sha256_only);
    // 12 + (2 + 32) + 4 + 4.
    EXPECT_EQ(event2_size(sha256_event(4).data(), sha256_first.data()), 54u);
    // The first pair of an id counts.
    const event_bytes doubled = fake::spec_id_event({{fake::TPM_ALG_SHA256, 32}, {fake::TPM_ALG_SHA256, 48}});
    const event_bytes two_sha256 = fake::crypto_agile_event(
        4, 0x0d, {fake::digest_of(fake::TPM_ALG_SHA256, 32), fake::digest_of(fake::TPM_ALG_SHA256, 32)}, data_of(4));
    // 12 + 2 * (2 + 32) + 4 + 4; taking 48 from the second pair would give 120.
    EXPECT_EQ(event2_size(two_sha256.data(), doubled.data()), 88u);
}

// The event measured stays the same and valid; each case changes one place in the header event, so
// a result of 0 can only come from that change.
TEST_F(TpmLog, EventSizeNeedsTheSpecIdEventAsFirst)
{
    const event_bytes event = two_digest_event(4);
    const event_bytes good = fake::spec_id_event(sha1_and_sha256);
    struct first_case {
        const char *name;
        size_t at;
        uint32_t value; // the 32-bit word written there, or the byte when `byte`
        bool byte;
        uint32_t want;
    };
    // In the header event PCRIndex is at byte 0, EventType at 4, the 20 digest bytes at 8,
    // EventSize at 28 and the data at 32. The signature takes the first 16 data bytes, its NUL at
    // 32 + 15, and the algorithm count is at 32 + 24 = 56, followed by pairs of 4 bytes. The count
    // 0x40000000 is chosen with care: times 4 it wraps to 0 in 32 bits, so a size check done in
    // that width would let it through.
    const first_case cases[] = {
        {"as built", 0, 0, true, 76},
        {"PCRIndex 1", 0, 1, false, 0},
        {"EventType 4", 4, 4, false, 0},
        {"a digest byte", 8 + 19, 1, true, 0},
        {"no NUL after the signature", 32 + 15, 'x', true, 0},
        {"no algorithms", 56, 0, false, 0},
        // The two pairs end at byte 36 of the data: a shorter event cannot hold them.
        {"EventSize 36 holds the pairs", 28, 36, false, 76},
        {"EventSize 35 does not", 28, 35, false, 0},
        {"a count far past the event", 56, 0x40000000, false, 0},
    };
    for (const first_case &c : cases) {
        // A fresh copy each time, so that changes do not add up from case to case.
        event_bytes first = good;
        if (c.byte)
            first.at(c.at) = static_cast<uint8_t>(c.value);
        else
            put_le32(first, c.at, c.value);
        EXPECT_EQ(event2_size(event.data(), first.data()), c.want) << c.name;
    }
}

// The record carries the total size of the events already in the final events table, measured with
// the digest sizes from the main log's header event.
TEST_F(TpmLog, FinalEventsSizeCountsTheEventsThatCheckOut)
{
    const event_bytes good_1 = sha256_event(3), good_2 = sha256_event(0, 7), good_3 = sha256_event(9);
    // Valid in form, but its only digest is SHA-1, which the SHA-256-only header of the log below
    // does not list, so the walk ends here.
    const event_bytes bad = fake::crypto_agile_event(4, 0x0d, {fake::digest_of(fake::TPM_ALG_SHA1, 20)}, data_of(4));
    struct final_case {
        const char *name;
        bool table;
        // The table's count is 64 bits wide; the cases show that only its low half is used, and
        // that a low half with the top bit set counts as no events.
        uint64_t number;
        std::vector<event_bytes> events;
        uint32_t want;
    };
    // good_1 is 53 bytes and good_2 is 50, so one is 53 and two is 103; all three events come to
    // 162.
    const uint32_t one = static_cast<uint32_t>(good_1.size()), two = one + static_cast<uint32_t>(good_2.size());
    const final_case cases[] = {
        {"no table", false, 0, {}, 0},
        {"no events", true, 0, {good_1}, 0},
        {"three events", true, 3, {good_1, good_2, good_3}, two + static_cast<uint32_t>(good_3.size())},
        {"the second does not check out", true, 3, {good_1, bad, good_3}, one},
        {"two of three", true, 2, {good_1, good_2, good_3}, two},
        {"the low 32 bits of the count", true, 0x100000002ull, {good_1, good_2, good_3}, two},
        {"a count with the sign bit", true, 0x80000001ull, {good_1, good_2, good_3}, 0},
        {"all ones", true, 0xffffffffull, {good_1}, 0},
        // The walk stops at the first event that does not check out: the
        // count left would find it again and again.
        {"a huge count", true, 0x7fffffffull, {good_1, bad}, one},
    };
    for (const final_case &c : cases) {
        SCOPED_TRACE(c.name);
        fw = &fake::start();
        fake::install_tcg2();
        const fake::event_log_builder log = agile_log(sha256_only, {sha256_event(4)});
        fake::offer_event_log(agile_format, log);
        if (c.table)
            fake::add_final_events_table(c.number, c.events);

        install_tpm_event_log_table();

        expect_record(*fw, agile_format, log.bytes, c.want);
        fake::keep_installed_tables();
    }
}

// SHA-1 is the fallback: it is asked for only when the crypto-agile question yields no log, and an
// answer with location 0 counts as no log.
TEST_F(TpmLog, CryptoAgileFirstThenShaOne)
{
    struct format_case {
        const char *name;
        bool agile;      // a crypto-agile log is offered
        bool agile_at_0; // ... but answered with location 0
        bool sha1;       // a SHA-1 log is offered
        bool sha1_at_0;
        int want; // the format installed, 0 for none
        // One question when the crypto-agile answer is used, two in every other case, including
        // those that install nothing.
        size_t questions;
    };
    const format_case cases[] = {
        {"both: crypto-agile", true, false, true, false, 2, 1},
        {"crypto-agile only", true, false, false, false, 2, 1},
        {"SHA-1 only", false, false, true, false, 1, 2},
        {"crypto-agile at location 0", true, true, true, false, 1, 2},
        {"SHA-1 at location 0", false, false, true, true, 0, 2},
        {"neither", false, false, false, false, 0, 2},
    };
    for (const format_case &c : cases) {
        SCOPED_TRACE(c.name);
        fw = &fake::start();
        fake::install_tcg2();
        const fake::event_log_builder agile = agile_log(sha256_only, {sha256_event(4)});
        fake::event_log_builder sha1;
        sha1.add(fake::sha1_event(0, 8, data_of(2)));
        if (c.agile)
            fake::offer_event_log(agile_format, agile);
        // Cleared after the offer, so the log itself exists and only the reported location says
        // there is none.
        if (c.agile_at_0)
            fake::tcg2().crypto_agile.location = 0;
        if (c.sha1)
            fake::offer_event_log(sha1_format, sha1);
        if (c.sha1_at_0)
            fake::tcg2().sha1.location = 0;

        install_tpm_event_log_table();

        EXPECT_EQ(fake::tcg2().asked.size(), c.questions);
        if (c.want == 0) {
            EXPECT_EQ(installed_log(), nullptr);
        } else {
            expect_record(*fw, static_cast<uint8_t>(c.want), c.want == 2 ? agile.bytes : sha1.bytes, 0);
        }
        // Counts requests, not live blocks, so a buffer allocated and freed on the way would show
        // up here too.
        EXPECT_EQ(fw->pool_requests.size(), c.want ? 1u : 0u);
        EXPECT_TRUE(fw->console.empty());
        fake::keep_installed_tables();
    }
}

// The firmware's log geometry is checked before anything is read through
// it: its start and last entry must lie below 4 GiB in that order, and the
// whole log, with the record around it, must stay below 4 GiB in size and
// place.  Otherwise no table, no allocation, no message.
TEST_F(TpmLog, LogGeometryFromTheFirmwareIsChecked)
{
    struct geometry_case {
        const char *name;
        EFI_TCG2_EVENT_LOG_FORMAT format;
        uint64_t location_add, last_add; // added to the real location and last entry
        bool swap;                       // location and last entry exchanged
        bool empty;                      // last entry 0
        uint32_t last_event_size;        // SHA-1 format: written as the last EventSize, when not 0
        bool past_4gib;                  // SHA-1 format: a last EventSize that ends the log 1 byte past 4 GiB
        bool installed;
        uint32_t below_start = 0; // the last entry this many bytes before the start, which a 60-byte event precedes
    };
    const geometry_case cases[] = {
        {"a sound crypto-agile log", agile_format, 0, 0, false, false, 0, false, true},
        {"a sound SHA-1 log", sha1_format, 0, 0, false, false, 0, false, true},
        {"last entry before the start", agile_format, 0, 0, true, false, 0, false, false},
        // Into or at the event the firmware holds below the log: sizes that
        // wrap to a small record, or to none at all.
        {"last entry 4 bytes before the start", agile_format, 0, 0, false, false, 0, false, false, 4},
        {"last entry 8 bytes before the start", agile_format, 0, 0, false, false, 0, false, false, 8},
        {"last entry at the event before the start", agile_format, 0, 0, false, false, 0, false, false, 60},
        {"last entry 4 bytes before the start, SHA-1", sha1_format, 0, 0, false, false, 0, false, false, 4},
        {"last entry 8 bytes before the start, SHA-1", sha1_format, 0, 0, false, false, 0, false, false, 8},
        {"last entry at the event before the start, SHA-1", sha1_format, 0, 0, false, false, 0, false, false, 60},
        {"last entry past 4 GiB", agile_format, 0, four_gib, false, false, 0, false, false},
        {"start past 4 GiB", agile_format, four_gib, 0, false, false, 0, false, false},
        // The low halves are the real log's: used through them, it would be copied.
        {"both past 4 GiB", agile_format, four_gib, four_gib, false, false, 0, false, false},
        {"both past 4 GiB, SHA-1", sha1_format, four_gib, four_gib, false, false, 0, false, false},
        {"an empty log past 4 GiB", agile_format, four_gib, 0, false, true, 0, false, false},
        // 32 + EventSize wraps to 0 in 32 bits, and 12 + size to a small record.
        {"the last event wraps the size", sha1_format, 0, 0, false, false, 0xffffffe0u, false, false},
        {"the largest last event", sha1_format, 0, 0, false, false, 0xffffffffu, false, false},
        {"a last event that ends past 4 GiB", sha1_format, 0, 0, false, false, 0, true, false},
    };
    for (const geometry_case &c : cases) {
        SCOPED_TRACE(c.name);
        fw = &fake::start();
        fake::install_tcg2();
        fake::event_log_builder log;
        if (c.format == agile_format) {
            log = agile_log(sha256_only, {sha256_event(4), sha256_event(4)});
        } else {
            log.add(fake::sha1_event(0, 8, data_of(5))).add(fake::sha1_event(1, 8, data_of(3)));
            if (c.last_event_size)
                put_le32(log.bytes, log.starts.back() + 28, c.last_event_size);
        }
        fake::event_log_builder held = log;
        const event_bytes below = c.format == agile_format ? sha256_event(10) : fake::sha1_event(0, 8, data_of(28));
        ASSERT_EQ(below.size(), 60u);
        if (c.below_start) {
            // The firmware's memory: the event, then the log; the last entry is set below.
            held = {below, {}};
            held.bytes.insert(held.bytes.end(), log.bytes.begin(), log.bytes.end());
        }
        const uint8_t *at = fake::offer_event_log(c.format, held);
        if (c.past_4gib) {
            // The log's bytes are the firmware's; its last EventSize is set from where it lies.
            const uint64_t end_of_head = reinterpret_cast<uintptr_t>(at) + log.starts.back() + 32;
            const uint32_t size = static_cast<uint32_t>(four_gib - end_of_head + 1);
            std::memcpy(const_cast<uint8_t *>(at) + log.starts.back() + 28, &size, 4);
        }
        fake::event_log_answer &answer = c.format == agile_format ? fake::tcg2().crypto_agile : fake::tcg2().sha1;
        if (c.swap)
            std::swap(answer.location, answer.last);
        if (c.empty)
            answer.last = 0;
        answer.location += c.location_add;
        if (!c.empty)
            answer.last += c.last_add;
        if (c.below_start) {
            answer.location += below.size();
            answer.last = answer.location - c.below_start;
        }

        install_tpm_event_log_table();

        if (c.installed) {
            expect_record(*fw, static_cast<uint8_t>(c.format), log.bytes, 0);
        } else {
            EXPECT_EQ(installed_log(), nullptr);
            EXPECT_TRUE(fw->pool_requests.empty()) << "nothing allocated";
        }
        EXPECT_TRUE(fw->console.empty());
        fake::keep_installed_tables();
    }
}

// One service fails per case, and none may leave a table or a live allocation. Only the failed
// allocation prints a message. In the installation case the record has already been allocated, so
// the empty pool there shows that it was freed again.
TEST_F(TpmLog, FailuresLeaveNoTableAndNothingAllocated)
{
    struct failure_case {
        const char *name;
        const fake::service *service;
        EFI_STATUS status;
        std::u16string console;
    };
    const failure_case cases[] = {
        {"no TCG2 protocol", &fake::LocateProtocol, EFI_NOT_FOUND, u""},
        {"allocation", &fake::AllocatePool, EFI_OUT_OF_RESOURCES,
         u"EFI stub: ERROR: Unable to allocate memory for event log\r\n"},
        {"installation", &fake::InstallConfigurationTable, EFI_OUT_OF_RESOURCES, u""},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        fw = &fake::start();
        fake::install_tcg2();
        fake::offer_event_log(agile_format, agile_log(sha256_only, {sha256_event(4)}));
        // Set last, just before the call under test.
        fake::fail(*c.service, c.status);

        install_tpm_event_log_table();

        EXPECT_EQ(installed_log(), nullptr);
        EXPECT_EQ(fake::console_text(), c.console);
        EXPECT_TRUE(fw->pool.empty()) << "a refused record is freed";
    }
}

TEST(TpmLogSweep, EveryFailureLeavesEitherTheTableOrNothing)
{
    // The sweep runs the set-up, the call and the check once with no failure, which is step.call
    // 0, and then with a service call failing. The table must be there in the first run only. The
    // total counts the service calls that can fail, so adding one to the installer changes the
    // number expected below.
    const uint32_t total = fake::sweep(
        [] {
            fake::install_tcg2();
            fake::offer_event_log(agile_format, agile_log(sha256_only, {sha256_event(4)}));
            fake::add_final_events_table(1, {sha256_event(2)});
        },
        [] { install_tpm_event_log_table(); },
        [](const fake::sweep_step &step) {
            // A failed crypto-agile question falls back to the SHA-1 log, which is not offered.
            EXPECT_EQ(installed_log() != nullptr, step.call == 0);
            fake::keep_installed_tables();
        },
        EFI_OUT_OF_RESOURCES);
    // LocateProtocol, GetEventLog, AllocatePool, InstallConfigurationTable.
    EXPECT_EQ(total, 4u);
}

} // namespace
