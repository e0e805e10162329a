// The configuration tables that matter to the kernel on the UEFI road, each
// summed up on one line: what the EFI stub installs (reserved ranges, CPU
// state, screen description, boot seed, TPM event log) and what the firmware
// offers that decides the hand-off (its device tree, the two properties
// tables).  A table's pointer is physical; every table is read only inside
// the extent that its fixed size, or its own size field once checked, gives.
#include "bytes.h"
#include "uefi.h"

namespace {

// GUIDs in their numeric form; the bytes in memory are Data1, Data2 and
// Data3 little-endian, then the eight bytes of Data4.
struct known_table {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
    char name[16];
    // Each row's value covers what its report function reads before checking a size: for "tpm-log"
    // that is two words and the format byte, 4 + 4 + 1 = 9. A report function that reads further
    // at fixed offsets needs a larger value here.
    uint32_t fixed_size;  // bytes read before any size field inside is trusted
};

// A row's index is its table_kind value: kind_of_table casts the index to the enum and
// report_known_table indexes with the enum, so rows and enumerators must stay in the same order.
constexpr known_table known_tables[] = {
    {0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}, "reserved-ranges", 16},
    {0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}, "cpu-state", 16},
    {0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}, "screen", 64},
    {0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}, "seed", 4},
    {0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}, "tpm-log", 9},
    {0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}, "fdt", 40},
    {0x880aaca3, 0x4adc, 0x4a04, {0x90, 0x79, 0xb7, 0x47, 0x34, 0x08, 0x25, 0xe5}, "properties", 16},
    {0xeb66918a, 0x7eef, 0x402a, {0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9}, "rt-properties", 8},
};
// This catches a row or enumerator added on one side only; it can't see two rows swapped.
static_assert(sizeof(known_tables) / sizeof(known_tables[0]) == static_cast<uint32_t>(table_kind::unknown));

// Screen description record.
constexpr uint32_t screen_video_type = 0x0f;
constexpr uint32_t screen_width = 0x12;
constexpr uint32_t screen_height = 0x14;
constexpr uint32_t screen_depth = 0x16;
constexpr uint32_t screen_base_low = 0x18;
constexpr uint32_t screen_size = 0x1c;
constexpr uint32_t screen_line_length = 0x24;
constexpr uint32_t screen_layout = 0x26;  // red, green, blue, reserved: width then position
constexpr uint32_t screen_layout_bytes = 8;
constexpr uint32_t screen_pages = 0x32;
constexpr uint32_t screen_capabilities = 0x36;
// This is the highest field read: it ends at 0x3a + 4 = 62, within the 64 bytes that known_tables
// gives for the screen.
constexpr uint32_t screen_base_high = 0x3a;

// Boot seed record: a size word, then the seed.
constexpr uint32_t seed_size_limit = 0x10000;
constexpr uint32_t seed_head_bytes = 8;

// TPM event log record: size, final-events size, format byte, then the log,
// whose first event in the SHA-1 form is the TCG header event of a format-2 log.
constexpr uint32_t log_final_events = 4;
constexpr uint32_t log_format = 8;
constexpr uint32_t log_start = 9;
constexpr uint32_t log_size_limit = 0x1000000;
// The event offsets count from the start of the log, not of the record, so the type of the first
// event is at byte 9 + 4 = 13 of the table.
constexpr uint32_t event_type = 4;
constexpr uint32_t event_digest = 8;
constexpr uint32_t event_digest_size = 20;
constexpr uint32_t event_data_size = 28;
constexpr uint32_t event_data = 32;
constexpr uint32_t ev_no_action = 3;
constexpr char spec_id_signature[16] = "Spec ID Event03";

constexpr uint32_t fdt_magic = 0xd00dfeed;
constexpr uint32_t fdt_size_limit = 0x1000000;

// Bytes come out in memory order, two digits each, so 08 10 reads as "0810" and not as a
// little-endian number.
void report_bytes_hex(report_buffer &r, const uint8_t *bytes, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        report_hex_width(r, bytes[i], 2);
}

// Tables of fixed fields, reported as they stand: name, byte offset and
// width (2, 4 or 8 bytes, little-endian).
struct table_field {
    char name[12];
    uint8_t offset;
    uint8_t width;
};
constexpr table_field reserved_ranges_fields[] = {{"size", 0, 4}, {"count", 4, 4}, {"next", 8, 8}};
constexpr table_field cpu_state_fields[] = {
    {"entry-cpsr", 0, 4}, {"entry-sctlr", 4, 4}, {"exit-cpsr", 8, 4}, {"exit-sctlr", 12, 4}};
constexpr table_field properties_fields[] = {{"version", 0, 4}, {"length", 4, 4}, {"attributes", 8, 8}};
constexpr table_field rt_properties_fields[] = {{"version", 0, 2}, {"length", 2, 2}, {"supported", 4, 4}};

// The count is deduced from the array, so a field list can grow without a length to keep in step.
// Each field must end within the table's fixed_size, as nothing here checks it.
template <uint32_t count>
void report_fields(report_buffer &r, const uint8_t *t, const table_field (&fields)[count])
{
    for (const table_field &f : fields) {
        const uint8_t *p = t + f.offset;
        // Any width other than 8 or 4 is read as 2 bytes. The "attributes" field at offset 8 with
        // width 8 takes bytes 8 to 15.
        report_field_hex64(r, f.name, f.width == 8 ? read_le64(p) : f.width == 4 ? read_le32(p) : read_le16(p));
    }
    report_end_line(r);
}

void report_screen(report_buffer &r, const uint8_t *t)
{
    report_field_hex(r, "type", t[screen_video_type]);
    report_field_hex(r, "width", read_le16(t + screen_width));
    report_field_hex(r, "height", read_le16(t + screen_height));
    report_field_hex(r, "depth", read_le16(t + screen_depth));
    // The two halves of the base lie apart in the record. The high half is widened before the
    // shift: high 1 and low 0x80000000 give 0x180000000.
    report_field_hex64(r, "base",
                       uint64_t{read_le32(t + screen_base_high)} << 32 | read_le32(t + screen_base_low));
    report_field_hex(r, "size", read_le32(t + screen_size));
    report_field_hex(r, "line", read_le16(t + screen_line_length));
    report_field_text(r, "layout", "");
    report_bytes_hex(r, t + screen_layout, screen_layout_bytes);
    report_field_hex(r, "pages", read_le16(t + screen_pages));
    report_field_hex(r, "caps", read_le32(t + screen_capabilities));
    report_end_line(r);
}

void report_seed(report_buffer &r, const tree_facts &facts, uint32_t address, const uint8_t *t)
{
    uint32_t size = read_le32(t);
    report_field_hex(r, "size", size);
    // The size is reported before it is judged, so a bad value still shows on the line. A seed of
    // exactly the limit is accepted.
    if (size > seed_size_limit) {
        report_error(r, "size");
        return;
    }
    // The caller has checked only the size word. The extent counts that word too: a 32-byte seed
    // needs 36 readable bytes.
    if (!is_readable(facts, address, 4 + uint64_t{size})) {
        report_error(r, "range");
        return;
    }
    report_field_hex(r, "crc32", crc32_of(t + 4, size));
    report_field_text(r, "head", "");
    // A seed shorter than eight bytes is shown whole, so the read never passes its end.
    report_bytes_hex(r, t + 4, size < seed_head_bytes ? size : seed_head_bytes);
    report_end_line(r);
}

bool begins_with_spec_id_event(const uint8_t *log, uint32_t size)
{
    // The length test comes first because it covers the reads after it: 32 bytes of event header
    // and 16 of signature, so a log under 48 bytes is turned down unread.
    if (size < event_data + sizeof(spec_id_signature) || read_le32(log) != 0 ||
        read_le32(log + event_type) != ev_no_action)
        return false;
    for (uint32_t i = 0; i < event_digest_size; ++i) {
        if (log[event_digest + i] != 0)
            return false;
    }
    uint32_t data_size = read_le32(log + event_data_size);
    // The subtraction can't wrap, as size is at least 48 here. In a 60-byte log the event data may
    // take at most 28 bytes.
    if (data_size < sizeof(spec_id_signature) || data_size > size - event_data)
        return false;
    // The array's 16 bytes include the terminating NUL, so the log must hold that zero byte as
    // well.
    for (uint32_t i = 0; i < sizeof(spec_id_signature); ++i) {
        if (log[event_data + i] != static_cast<uint8_t>(spec_id_signature[i]))
            return false;
    }
    return true;
}

// The three head fields lie within the nine bytes the caller checked, so they are reported even
// when the log itself is then refused.
void report_tpm_log(report_buffer &r, const tree_facts &facts, uint32_t address, const uint8_t *t)
{
    uint32_t size = read_le32(t);
    report_field_hex(r, "size", size);
    report_field_hex(r, "final-events", read_le32(t + log_final_events));
    report_field_hex(r, "format", t[log_format]);
    if (size > log_size_limit) {
        report_error(r, "size");
        return;
    }
    if (!is_readable(facts, address, log_start + uint64_t{size})) {
        report_error(r, "range");
        return;
    }
    // The log is read only after its whole extent was found readable. A "no" is a plain result,
    // not an error: an empty log gives it too.
    report_field_text(r, "spec-id", begins_with_spec_id_event(t + log_start, size) ? "yes" : "no");
    report_end_line(r);
}

void report_firmware_fdt(report_buffer &r, const tree_facts &facts, uint32_t address, const uint8_t *t)
{
    if (read_be32(t) != fdt_magic) {
        report_error(r, "magic");
        return;
    }
    uint32_t size = read_be32(t + 4);
    report_field_hex(r, "size", size);
    // The header's size counts from the start of the blob, so nothing is added to it, unlike the
    // seed and the log, whose sizes leave out their heads.
    if (size > fdt_size_limit || !is_readable(facts, address, size)) {
        report_error(r, "range");
        return;
    }
    report_end_line(r);
}

} // namespace

table_kind kind_of_table(const uint8_t *guid)
{
    for (uint32_t i = 0; i < static_cast<uint32_t>(table_kind::unknown); ++i) {
        const known_table &k = known_tables[i];
        bool same = read_le32(guid) == k.data1 && read_le16(guid + 4) == k.data2 &&
                    read_le16(guid + 6) == k.data3;
        // The loop stops at the first differing byte, and doesn't run at all when the numeric
        // parts differ.
        for (uint32_t b = 0; same && b < sizeof(k.data4); ++b)
            same = guid[8 + b] == k.data4[b];
        if (same)
            return static_cast<table_kind>(i);
    }
    return table_kind::unknown;
}

// The first three groups are printed as numbers and the rest as bytes in order: memory d5 21 b6 b1
// 9c f1 a5 41 83 0b begins "b1b621d5-f19c-41a5-830b-".
void report_guid(report_buffer &r, const uint8_t *guid)
{
    report_hex_width(r, read_le32(guid), 8);
    report_text(r, "-");
    report_hex_width(r, read_le16(guid + 4), 4);
    report_text(r, "-");
    report_hex_width(r, read_le16(guid + 6), 4);
    report_text(r, "-");
    report_bytes_hex(r, guid + 8, 2);
    report_text(r, "-");
    report_bytes_hex(r, guid + 10, 6);
}

// The kind must be a known one, since it picks the row before the switch looks at it.
void report_known_table(report_buffer &r, const tree_facts &facts, table_kind kind, uint32_t address)
{
    const known_table &k = known_tables[static_cast<uint32_t>(kind)];
    report_text(r, "uefi.table.");
    report_key(r, k.name);
    report_hex(r, address);
    // The name and address are already on the line, so an unreadable table is still identified. No
    // byte of the table is touched before this check.
    if (!is_readable(facts, address, k.fixed_size)) {
        report_error(r, "range");
        return;
    }
    const uint8_t *t = bytes_at(address);
    switch (kind) {
    case table_kind::reserved_ranges:
        return report_fields(r, t, reserved_ranges_fields);
    case table_kind::cpu_state:
        return report_fields(r, t, cpu_state_fields);
    case table_kind::screen:
        return report_screen(r, t);
    case table_kind::boot_seed:
        return report_seed(r, facts, address, t);
    case table_kind::tpm_log:
        return report_tpm_log(r, facts, address, t);
    case table_kind::firmware_fdt:
        return report_firmware_fdt(r, facts, address, t);
    case table_kind::properties:
        return report_fields(r, t, properties_fields);
    case table_kind::rt_properties:
        return report_fields(r, t, rt_properties_fields);
    case table_kind::unknown:
        break;
    }
    report_end_line(r);
}
