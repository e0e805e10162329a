// The TPM event log that the stub copies for the kernel, with its format and
// the extent of the firmware's final-events table at that time.
#pragma once

#include "firmware.h"

constexpr EFI_GUID KOVRA_EFI_MEASURED_LOG_GUID = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

// Pool memory of type EfiLoaderData, sizeof(event_log_record) + size bytes
// (12 + size), cleared before it is filled, so the three bytes behind the log
// are 0.  No padding: the log begins at byte 9, right after the format.
struct event_log_record {
    uint32_t size;                      // log bytes copied
    uint32_t final_events_preboot_size; // bytes of the final-events table's events; 0 for format 1
    uint8_t format;                     // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 or _TCG_2
    uint8_t log[];
};
static_assert(offsetof(event_log_record, final_events_preboot_size) == 4 && offsetof(event_log_record, format) == 8 &&
              offsetof(event_log_record, log) == 9 && sizeof(event_log_record) == 12);

// Copies the firmware's event log, crypto-agile when offered, else SHA-1,
// into a record installed under KOVRA_EFI_MEASURED_LOG_GUID.  The log must
// lie below 4 GiB with its last entry at or after its start; a log that does
// not, no TCG2 protocol, no log and a refused installation leave no table,
// silently; only a failed allocation prints.  Nothing stays allocated but an
// installed record.
void install_tpm_event_log_table();

// The bytes of the crypto-agile event at `event`, walked with the digest
// sizes of the log's first event `first`, which must be the TCG header event
// (signed "Spec ID Event03") with as many algorithms as the event has
// digests; 0 when anything does not
// check out, when the event has EventType and EventSize 0, or when it would
// reach past 4 GiB.  Fields are read byte by byte: nothing in a log is
// aligned.
[[nodiscard]] uint32_t event2_size(const void *event, const void *first);
