// The fake's TPM family: one EFI_TCG2_PROTOCOL whose GetEventLog answers per
// log format, a small builder of event logs in both formats, and the
// firmware's final-events table.
#pragma once

#include "fake_firmware.h"

namespace fake {

inline constexpr service Tcg2GetEventLog{"Tcg2.GetEventLog"};

// Hash algorithm ids of the TCG algorithm registry.
constexpr uint16_t TPM_ALG_SHA1 = 0x0004;
constexpr uint16_t TPM_ALG_SHA256 = 0x000b;
constexpr uint16_t TPM_ALG_SHA384 = 0x000c;

// ---- Events, byte for byte as a log holds them.

using event_bytes = std::vector<uint8_t>;

// A SHA-1 format event (TCG_PCR_EVENT): 32 bytes of head, then the data.
// Its digest is 20 bytes of `digest_fill`.
event_bytes sha1_event(uint32_t pcr, uint32_t type, const std::vector<uint8_t> &data, uint8_t digest_fill = 0x11);

struct algorithm_size {
    uint16_t id;
    uint16_t digest_size;
};
// The first event of a crypto-agile log: a SHA-1 format event of type
// EV_NO_ACTION on PCR 0 with a zero digest, whose data is the TCG header event
// structure with these algorithms (and no vendor information).
event_bytes spec_id_event(const std::vector<algorithm_size> &algorithms);

struct event_digest {
    uint16_t algorithm;
    std::vector<uint8_t> digest;
};
// A crypto-agile event (TCG_PCR_EVENT2): 12 bytes of head with the digest
// count, each digest behind its algorithm id, EventSize, the data.
event_bytes crypto_agile_event(uint32_t pcr, uint32_t type, const std::vector<event_digest> &digests,
                               const std::vector<uint8_t> &data);
// A digest of `size` bytes of `fill`.
event_digest digest_of(uint16_t algorithm, size_t size, uint8_t fill = 0x22);

// A log: its events one after another, with where each begins.
struct event_log_builder {
    std::vector<uint8_t> bytes;
    std::vector<size_t> starts;
    event_log_builder &add(const event_bytes &event);
};

// ---- The protocol.

// What GetEventLog answers for one format.  A format the firmware does not
// offer answers EFI_INVALID_PARAMETER, as the TCG interface has it.
struct event_log_answer {
    EFI_STATUS status = EFI_INVALID_PARAMETER;
    EFI_PHYSICAL_ADDRESS location = 0;
    EFI_PHYSICAL_ADDRESS last = 0;
    BOOLEAN truncated = 0;
};

struct tcg2_state {
    EFI_TCG2_PROTOCOL protocol;
    EFI_HANDLE handle = nullptr;
    event_log_answer sha1;         // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
    event_log_answer crypto_agile; // EFI_TCG2_EVENT_LOG_FORMAT_TCG_2
    std::vector<EFI_TCG2_EVENT_LOG_FORMAT> asked;
    std::deque<std::vector<uint8_t>> memory; // the logs and tables the firmware holds
};

// Puts a TCG2 protocol on a handle of its own, offering no log yet.
tcg2_state &install_tcg2();
tcg2_state &tcg2();

// Keeps the built log in firmware memory and offers it for `format`: its
// location, its last event's place (0 for a log without events), and
// success.  Gives the log's first byte.
const uint8_t *offer_event_log(EFI_TCG2_EVENT_LOG_FORMAT format, const event_log_builder &log);

// A final-events table (Version 1, NumberOfEvents as given, the events from
// byte 16) added to the configuration tables.  Gives the table.
const uint8_t *add_final_events_table(uint64_t number_of_events, const std::vector<event_bytes> &events);

} // namespace fake
