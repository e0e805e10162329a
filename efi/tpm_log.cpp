// The TPM event log table: the firmware's log copied for the kernel.
#include "tpm_log.h"

#include "configuration_tables.h"
#include "console.h"
#include "freestanding.h"
#include "system_table.h"

namespace {

// The stub holds addresses in 32 bits: anything the firmware places at or
// above 4 GiB would be read at its wrapped low address instead.
constexpr uint64_t four_gib = 0x100000000ull;
constexpr uint64_t largest_pool_request = 0xffffffffull;

constexpr uint32_t spec_id_data = sizeof(TCG_PCR_EVENT);
constexpr uint32_t spec_id_algorithms = spec_id_data + offsetof(TCG_EfiSpecIDEventStruct, numberOfAlgorithms);
constexpr uint32_t spec_id_pairs = spec_id_data + sizeof(TCG_EfiSpecIDEventStruct);
static_assert(spec_id_algorithms == 56 && spec_id_pairs == 60);
constexpr uint32_t final_events_first = sizeof(EFI_TCG2_FINAL_EVENTS_TABLE);

uint64_t address_of(const void *p) { return reinterpret_cast<uintptr_t>(p); }

const uint8_t *bytes_at(uint64_t address) { return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address)); }

// A little-endian field of `width` bytes at `address`, read byte by byte;
// false when it would reach past 4 GiB.
bool read_field(uint64_t address, uint32_t width, uint32_t &value)
{
    if (address + width > four_gib)
        return false;
    const uint8_t *p = bytes_at(address);
    value = 0;
    for (uint32_t i = width; i-- > 0;)
        value = value << 8 | p[i];
    return true;
}

bool read_u16(uint64_t address, uint32_t &value) { return read_field(address, 2, value); }

bool read_u32(uint64_t address, uint32_t &value) { return read_field(address, 4, value); }

bool all_zero(uint64_t address, uint32_t count)
{
    if (address + count > four_gib)
        return false;
    const uint8_t *p = bytes_at(address);
    for (uint32_t i = 0; i < count; ++i)
        if (p[i])
            return false;
    return true;
}

// The algorithm count of the TCG header event at `first`, or 0 when `first` is
// no Spec ID event.  The algorithm pairs must lie within the event's own data:
// the count comes from the firmware, and every lookup walks the pairs.
uint32_t spec_id_algorithm_count(uint64_t first)
{
    uint32_t pcr, type, data_size, count;
    if (!read_u32(first + offsetof(TCG_PCR_EVENT, PCRIndex), pcr) || pcr != 0 ||
        !read_u32(first + offsetof(TCG_PCR_EVENT, EventType), type) || type != EV_NO_ACTION ||
        !all_zero(first + offsetof(TCG_PCR_EVENT, Digest), TCG_SHA1_DIGEST_SIZE) ||
        !read_u32(first + offsetof(TCG_PCR_EVENT, EventSize), data_size))
        return 0;
    constexpr uint32_t signature_size = sizeof(TCG_EfiSpecIDEventStruct_SIGNATURE_03);
    if (first + spec_id_data + signature_size > four_gib ||
        memcmp(bytes_at(first + spec_id_data), TCG_EfiSpecIDEventStruct_SIGNATURE_03, signature_size) != 0)
        return 0;
    if (!read_u32(first + spec_id_algorithms, count) || count == 0)
        return 0;
    const uint64_t pairs_end =
        sizeof(TCG_EfiSpecIDEventStruct) + uint64_t{count} * sizeof(TCG_EfiSpecIdEventAlgorithmSize);
    return pairs_end <= data_size ? count : 0;
}

// The digest size that the TCG header event gives for `algorithm`, the first
// pair with that id in their order; false when none has it.
bool digest_size_of(uint64_t first, uint32_t count, uint32_t algorithm, uint32_t &size)
{
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t pair = first + spec_id_pairs + uint64_t{i} * sizeof(TCG_EfiSpecIdEventAlgorithmSize);
        uint32_t id;
        if (!read_u16(pair + offsetof(TCG_EfiSpecIdEventAlgorithmSize, algorithmId), id))
            return false;
        if (id == algorithm)
            return read_u16(pair + offsetof(TCG_EfiSpecIdEventAlgorithmSize, digestSize), size);
    }
    return false;
}

struct event_log {
    EFI_PHYSICAL_ADDRESS location;
    EFI_PHYSICAL_ADDRESS last; // 0 for an empty log
    EFI_TCG2_EVENT_LOG_FORMAT format;
};

bool get_event_log(EFI_TCG2_PROTOCOL *tcg2, EFI_TCG2_EVENT_LOG_FORMAT format, event_log &log)
{
    EFI_PHYSICAL_ADDRESS location = 0, last = 0;
    BOOLEAN truncated = 0;
    if (tcg2->GetEventLog(tcg2, format, &location, &last, &truncated) != EFI_SUCCESS || location == 0)
        return false;
    log = {location, last, format};
    return true;
}

// The bytes from the log's start to the end of its last event; false when
// the firmware's geometry does not hold: a start or last entry the stub
// cannot reach below 4 GiB, a last entry before the start, or a log that
// would end past 4 GiB or need a record larger than a pool request can ask.
// A crypto-agile last event that does not check out is left out.  A last
// event at the start is the TCG header event, which is in the SHA-1 layout
// in either format.
bool log_size_of(const event_log &log, uint64_t &size)
{
    if (log.location >= four_gib)
        return false;
    if (log.last == 0) {
        size = 0;
        return true;
    }
    if (log.last < log.location || log.last >= four_gib)
        return false;
    uint64_t last_event;
    if (log.format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 || log.last == log.location) {
        uint32_t data_size;
        if (!read_u32(log.last + offsetof(TCG_PCR_EVENT, EventSize), data_size))
            return false;
        last_event = sizeof(TCG_PCR_EVENT) + uint64_t{data_size};
    } else {
        last_event = event2_size(bytes_at(log.last), bytes_at(log.location));
    }
    size = log.last - log.location + last_event;
    return log.location + size <= four_gib && sizeof(event_log_record) + size <= largest_pool_request;
}

// The bytes of the final-events table's events, walked from its first event
// as far as NumberOfEvents (its low 32 bits, as a signed count) and the
// events that check out reach.
uint32_t final_events_size_of(uint64_t first)
{
    const auto *table = static_cast<const uint8_t *>(lookup_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    if (!table)
        return 0;
    uint64_t number;
    memcpy(&number, table + offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents), sizeof number);
    if (number == 0)
        return 0;
    const uint64_t events = address_of(table) + final_events_first;
    uint64_t offset = 0;
    for (int32_t count = static_cast<int32_t>(static_cast<uint32_t>(number)); count > 0; --count) {
        if (events + offset >= four_gib)
            break;
        const uint32_t size = event2_size(bytes_at(events + offset), bytes_at(first));
        // An event that does not check out leaves the offset where it is, so
        // every later count would find the same event again.
        if (size == 0)
            break;
        offset += size;
    }
    return static_cast<uint32_t>(offset);
}

} // namespace

uint32_t event2_size(const void *event, const void *first)
{
    const uint64_t first_at = address_of(first);
    const uint32_t algorithms = spec_id_algorithm_count(first_at);
    const uint64_t at = address_of(event);
    uint32_t digests, type;
    if (algorithms == 0 || !read_u32(at + offsetof(TCG_PCR_EVENT2_HEAD, DigestCount), digests) ||
        digests != algorithms || !read_u32(at + offsetof(TCG_PCR_EVENT2_HEAD, EventType), type))
        return 0;

    uint64_t walked = sizeof(TCG_PCR_EVENT2_HEAD);
    for (uint32_t i = 0; i < digests; ++i) {
        uint32_t algorithm, digest_size;
        if (!read_u16(at + walked, algorithm) || !digest_size_of(first_at, algorithms, algorithm, digest_size))
            return 0;
        walked += sizeof(uint16_t) + digest_size;
    }
    uint32_t data_size;
    if (!read_u32(at + walked, data_size))
        return 0;
    walked += sizeof(uint32_t) + uint64_t{data_size};
    if ((type == 0 && data_size == 0) || at + walked > four_gib)
        return 0;
    return static_cast<uint32_t>(walked);
}

void install_tpm_event_log_table()
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    void *interface = nullptr;
    if (bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &interface) != EFI_SUCCESS || !interface)
        return;
    auto *tcg2 = static_cast<EFI_TCG2_PROTOCOL *>(interface);

    event_log log;
    if (!get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log) &&
        !get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, log))
        return;
    uint64_t size;
    if (!log_size_of(log, size))
        return;

    const UINTN record_bytes = static_cast<UINTN>(sizeof(event_log_record) + size);
    void *buffer = nullptr;
    if (bs->AllocatePool(EfiLoaderData, record_bytes, &buffer) != EFI_SUCCESS) {
        log_message("\0013ERROR: Unable to allocate memory for event log\n");
        return;
    }
    auto *record = static_cast<event_log_record *>(buffer);
    const uint32_t final_events =
        log.format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? final_events_size_of(log.location) : 0;
    memset(record, 0, record_bytes);
    record->size = static_cast<uint32_t>(size);
    record->final_events_preboot_size = final_events;
    record->format = static_cast<uint8_t>(log.format);
    memcpy(record->log, bytes_at(log.location), static_cast<size_t>(size));

    if (bs->InstallConfigurationTable(&KOVRA_EFI_MEASURED_LOG_GUID, record) != EFI_SUCCESS)
        bs->FreePool(record);
}
