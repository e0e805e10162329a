// The fake's EFI_TCG2_PROTOCOL, its event logs and its final-events table.
#include "fake_tcg2.h"

namespace fake {

namespace {

// Answers GetEventLog from one stored answer per log format, and builds the logs and the
// final-events table as raw little-endian bytes. A test installs the protocol, builds a log from
// events, and offers it; offer_event_log copies the bytes into the fake's tcg2_state and stores
// their address, which get_event_log then hands out. The remaining protocol slots hold traps that
// use the names listed here, in the order of the protocol's members.
constexpr const char *tcg2_names[] = {
    "GetCapability",     "GetEventLog",       "HashLogExtendEvent",          "SubmitCommand",
    "GetActivePcrBanks", "SetActivePcrBanks", "GetResultOfSetActivePcrBanks"};
constexpr slot_names tcg2_slots{"EFI_TCG2_PROTOCOL", 0, tcg2_names, std::size(tcg2_names)};
// Seven slots of 4 bytes make 28, so a missing name, or a build with wider pointers, stops the
// compilation.
static_assert(4 * std::size(tcg2_names) == sizeof(EFI_TCG2_PROTOCOL));

void put_u16(std::vector<uint8_t> &bytes, uint16_t value)
{
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

// Lowest byte first, whatever the host's byte order: 0x12345678 becomes 78 56 34 12. The shift
// count is 8 * i, since multiplication binds tighter than the shift.
void put_u32(std::vector<uint8_t> &bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> 8 * i));
}

void put_u64(std::vector<uint8_t> &bytes, uint64_t value)
{
    put_u32(bytes, static_cast<uint32_t>(value));
    put_u32(bytes, static_cast<uint32_t>(value >> 32));
}

void put_bytes(std::vector<uint8_t> &bytes, const std::vector<uint8_t> &more)
{
    bytes.insert(bytes.end(), more.begin(), more.end());
}

// The head takes 4 + 4 + 20 + 4 = 32 bytes, its last field being the data's size. The digest is
// mere filler and is not computed from the data.
event_bytes sha1_event_with_digest(uint32_t pcr, uint32_t type, uint8_t fill, const std::vector<uint8_t> &data)
{
    event_bytes event;
    put_u32(event, pcr);
    put_u32(event, type);
    event.insert(event.end(), TCG_SHA1_DIGEST_SIZE, fill);
    put_u32(event, static_cast<uint32_t>(data.size()));
    put_bytes(event, data);
    return event;
}

EFI_STATUS get_event_log(EFI_TCG2_PROTOCOL *self, EFI_TCG2_EVENT_LOG_FORMAT format, EFI_PHYSICAL_ADDRESS *location,
                         EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated)
{
    EFI_STATUS status;
    if (intercept(Tcg2GetEventLog, status, {.handle = self}))
        return status;
    tcg2_state &state = tcg2();
    EXPECT_EQ(self, &state.protocol) << "GetEventLog called on another protocol instance";
    // Noted before the arguments are checked, so calls that are then refused count too; calls
    // answered by intercept do not.
    state.asked.push_back(format);
    if (!location || !last || !truncated)
        return EFI_INVALID_PARAMETER;
    const event_log_answer *answer = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 ? &state.sha1
                                     : format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? &state.crypto_agile
                                                                                 : nullptr;
    if (!answer)
        return EFI_INVALID_PARAMETER;
    // The outputs are written only on success; on another status the caller's variables keep their
    // values.
    if (answer->status == EFI_SUCCESS) {
        *location = answer->location;
        *last = answer->last;
        *truncated = answer->truncated;
    }
    return answer->status;
}

uint64_t address_of(const void *p) { return reinterpret_cast<uintptr_t>(p); }

} // namespace

event_bytes sha1_event(uint32_t pcr, uint32_t type, const std::vector<uint8_t> &data, uint8_t digest_fill)
{
    return sha1_event_with_digest(pcr, type, digest_fill, data);
}

event_bytes spec_id_event(const std::vector<algorithm_size> &algorithms)
{
    // sizeof takes the whole signature array, including a closing zero byte if it has one.
    std::vector<uint8_t> data(TCG_EfiSpecIDEventStruct_SIGNATURE_03,
                              TCG_EfiSpecIDEventStruct_SIGNATURE_03 + sizeof TCG_EfiSpecIDEventStruct_SIGNATURE_03);
    put_u32(data, 0);  // platformClass: client
    data.push_back(0); // specVersionMinor
    data.push_back(2); // specVersionMajor
    data.push_back(0); // specErrata
    data.push_back(1); // uintnSize: 32-bit UINTN, in 4-byte units
    put_u32(data, static_cast<uint32_t>(algorithms.size()));
    // Each algorithm takes 4 bytes: SHA-256 with 32-byte digests becomes 0b 00 20 00.
    for (const algorithm_size &a : algorithms) {
        put_u16(data, a.id);
        put_u16(data, a.digest_size);
    }
    data.push_back(0); // vendorInfoSize
    return sha1_event_with_digest(0, EV_NO_ACTION, 0, data);
}

// No digest length is written, so a reader must know it from the algorithm sizes in the log's
// first event. With one 32-byte digest and 5 bytes of data the event has 12 + 2 + 32 + 4 + 5 = 53
// + 2 = 55 bytes.
event_bytes crypto_agile_event(uint32_t pcr, uint32_t type, const std::vector<event_digest> &digests,
                               const std::vector<uint8_t> &data)
{
    event_bytes event;
    put_u32(event, pcr);
    put_u32(event, type);
    put_u32(event, static_cast<uint32_t>(digests.size()));
    for (const event_digest &d : digests) {
        put_u16(event, d.algorithm);
        put_bytes(event, d.digest);
    }
    put_u32(event, static_cast<uint32_t>(data.size()));
    put_bytes(event, data);
    return event;
}

event_digest digest_of(uint16_t algorithm, size_t size, uint8_t fill)
{
    return {algorithm, std::vector<uint8_t>(size, fill)};
}

event_log_builder &event_log_builder::add(const event_bytes &event)
{
    // Must come before the append, while the size is still the offset of the new event: after a
    // 40-byte event the next one starts at 40.
    starts.push_back(bytes.size());
    put_bytes(bytes, event);
    return *this;
}

tcg2_state &install_tcg2()
{
    tcg2_state &state = extension<tcg2_state>();
    if (state.handle) {
        ADD_FAILURE() << "install_tcg2 called twice on one fake";
        return state;
    }
    // The traps go in first; filling them later would overwrite GetEventLog.
    fill_with_traps<tcg2_slots>(&state.protocol);
    state.protocol.GetEventLog = get_event_log;
    state.handle = add_handle("tcg2");
    install_protocol(state.handle, EFI_TCG2_PROTOCOL_GUID, &state.protocol);
    return state;
}

tcg2_state &tcg2() { return extension<tcg2_state>(); }

const uint8_t *offer_event_log(EFI_TCG2_EVENT_LOG_FORMAT format, const event_log_builder &log)
{
    tcg2_state &state = tcg2();
    // A log without events still has a place of its own: a log area that
    // holds zeros.
    constexpr size_t empty_log_area = 64;
    // The bytes must stay put while their address is on offer. Adding to the end of a deque leaves
    // references to its elements valid, so earlier logs and tables keep their place.
    const std::vector<uint8_t> &kept =
        state.memory.emplace_back(log.bytes.empty() ? std::vector<uint8_t>(empty_log_area) : log.bytes);
    event_log_answer answer{EFI_SUCCESS, address_of(kept.data()), 0, 0};
    // For events starting at 0 and 40, last is location + 40, the start of the final event and not
    // the end of the log.
    if (!log.starts.empty())
        answer.last = answer.location + log.starts.back();
    (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 ? state.sha1 : state.crypto_agile) = answer;
    return kept.data();
}

const uint8_t *add_final_events_table(uint64_t number_of_events, const std::vector<event_bytes> &events)
{
    std::vector<uint8_t> table;
    put_u64(table, 1);
    // The count is not compared with events.size(), so a test can make the two differ.
    put_u64(table, number_of_events);
    for (const event_bytes &e : events)
        put_bytes(table, e);
    const std::vector<uint8_t> &kept = tcg2().memory.emplace_back(std::move(table));
    add_firmware_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, const_cast<uint8_t *>(kept.data()));
    return kept.data();
}

} // namespace fake
