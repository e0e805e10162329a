// The container state machine, one function per section of the format in the
// order the sections come.  Each phase either goes on (having named the next
// phase) or stops with its step at once; nothing is retried or skipped.
#include "xz_stream.h"

#include "crc32.h"
#include "freestanding.h"

namespace {

constexpr uint8_t stream_magic[6] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
constexpr uint8_t footer_magic[2] = {'Y', 'Z'};
constexpr uint32_t stream_header_size = 12;
constexpr uint32_t stream_footer_size = 12;
constexpr uint32_t check_crc32 = 1;
constexpr uint32_t crc32_field_size = 4;

constexpr uint8_t block_flag_two_filters = 0x01;
constexpr uint8_t block_flags_reserved = 0x3e; // also refuses three- and four-filter chains
constexpr uint8_t block_flag_compressed_size = 0x40;
constexpr uint8_t block_flag_uncompressed_size = 0x80;
constexpr uint8_t filter_lzma2 = 0x21;
constexpr uint8_t lzma2_properties_size = 0x01;
constexpr uint8_t lzma2_largest_property = 39; // a 3 GiB window
constexpr uint64_t size_absent = ~static_cast<uint64_t>(0);

uint32_t read_le32(const uint8_t *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool input_left(const xz_buffer_record *b) { return b->input_pos < b->input_size; }

void stream_reset(xz_stream_state *s)
{
    s->phase = phase_stream_header;
    s->bit_pos = 0;
    s->running_crc = 0;
    s->stalled_once = 0;
    s->block_compressed = 0;
    s->block_uncompressed = 0;
    s->block_count = 0;
    memset(&s->block_hash, 0, sizeof s->block_hash);
    s->index_phase = index_record_count;
    s->index_size = 0;
    s->index_count = 0;
    memset(&s->index_hash, 0, sizeof s->index_hash);
    s->staging_pos = 0;
    s->staging_size = stream_header_size;
}

// Copies input into the staging buffer until staging_size bytes are there;
// goes on (with staging_pos back at 0) once they are.
xz_step gather_bytes(xz_stream_state *s, xz_buffer_record *b)
{
    uint32_t n = b->input_size - b->input_pos;
    if (n > s->staging_size - s->staging_pos)
        n = s->staging_size - s->staging_pos;
    memcpy(s->staging_buf + s->staging_pos, b->input + b->input_pos, n);
    s->staging_pos += n;
    b->input_pos += n;
    if (s->staging_pos != s->staging_size)
        return xz_step::need_more;
    s->staging_pos = 0;
    return xz_step::go_on;
}

// The index is checked as it streams past: its size and CRC cover the input
// from input_mark on.
void index_account(xz_stream_state *s, const xz_buffer_record *b)
{
    s->index_size += b->input_pos - s->input_mark;
    s->running_crc = crc32_update(s->running_crc, b->input + s->input_mark, b->input_pos - s->input_mark);
}

void size_hash_add(xz_size_hash *h, uint64_t unpadded, uint64_t uncompressed)
{
    h->unpadded += unpadded;
    h->uncompressed += uncompressed;
    h->crc = crc32_update(h->crc, reinterpret_cast<const uint8_t *>(h), sizeof *h);
}

// A stored CRC-32 is compared byte by byte as the input delivers it.
xz_step compare_running_crc(xz_stream_state *s, xz_buffer_record *b)
{
    while (s->bit_pos < 32) {
        if (!input_left(b))
            return xz_step::need_more;
        if (b->input[b->input_pos++] != ((s->running_crc >> s->bit_pos) & 0xff))
            return xz_step::corrupt;
        s->bit_pos += 8;
    }
    s->running_crc = 0;
    s->bit_pos = 0;
    return xz_step::go_on;
}

// Stream header: magic, two flag bytes, their CRC.  The CRC is tested before
// the flags, so damaged flags read as corruption rather than as a feature.
xz_step stream_header(xz_stream_state *s, xz_buffer_record *b)
{
    if (const xz_step r = gather_bytes(s, b); r != xz_step::go_on)
        return r;
    s->phase = phase_block_start;
    if (memcmp(s->staging_buf, stream_magic, sizeof stream_magic) != 0)
        return xz_step::not_xz_format;
    if (crc32_update(0, s->staging_buf + 6, 2) != read_le32(s->staging_buf + 8))
        return xz_step::corrupt;
    if (s->staging_buf[6] != 0 || s->staging_buf[7] > check_crc32)
        return xz_step::unsupported_options;
    s->check_id = s->staging_buf[7];
    return xz_step::go_on;
}

// A block header's first byte is its size in words less one; a 0 there marks
// the index.  The byte is not consumed: it is byte 0 of the staged header.
xz_step block_start(xz_stream_state *s, xz_buffer_record *b)
{
    if (!input_left(b))
        return xz_step::need_more;
    const uint8_t first = b->input[b->input_pos];
    if (first == 0) {
        s->input_mark = b->input_pos;
        ++b->input_pos;
        s->phase = phase_index;
        return xz_step::go_on;
    }
    s->header_size = (first + 1u) * 4;
    s->staging_size = s->header_size;
    s->staging_pos = 0;
    s->phase = phase_block_header;
    return xz_step::go_on;
}

// The filter entries of a block header: optionally the ARM branch converter
// (0x07, no properties), then LZMA2 (0x21, one property byte, the window
// size).  Ids and property sizes are read as single bytes; a longer varint form
// starts with another byte and is refused as unsupported.
xz_step block_filters(xz_stream_state *s)
{
    const uint8_t *h = s->staging_buf;
    uint32_t &pos = s->staging_pos;
    if (s->filter_active) {
        if (s->staging_size - pos < 2 || h[pos++] != bcj_filter_arm)
            return xz_step::unsupported_options;
        bcj_filter_reset(s->filter);
        if (h[pos++] != 0)
            return xz_step::unsupported_options;
    }
    if (s->staging_size - pos < 2)
        return xz_step::corrupt;
    if (h[pos++] != filter_lzma2 || h[pos++] != lzma2_properties_size)
        return xz_step::unsupported_options;
    if (pos >= s->staging_size)
        return xz_step::corrupt;
    const uint8_t property = h[pos++];
    if (property > lzma2_largest_property)
        return xz_step::unsupported_options;
    // The reset gives xz_need_more, "no error", or a failure of its own.
    const xz_result r = lzma2_decoder_reset(s->lzma2, property);
    if (r != xz_need_more && r != xz_done)
        return xz_step_of(r);
    return xz_step::go_on;
}

xz_step header_size_field(xz_stream_state *s, uint8_t flags, uint8_t flag, uint64_t *field)
{
    *field = size_absent;
    if (!(flags & flag))
        return xz_step::go_on;
    // Running into the CRC field leaves the varint unfinished: corrupt too.
    if (xz_read_varint(s, s->staging_buf, &s->staging_pos, s->staging_size) != xz_step::done)
        return xz_step::corrupt;
    *field = s->varint;
    return xz_step::go_on;
}

xz_step block_header(xz_stream_state *s, xz_buffer_record *b)
{
    if (const xz_step r = gather_bytes(s, b); r != xz_step::go_on)
        return r;
    s->staging_size -= crc32_field_size;
    if (crc32_update(0, s->staging_buf, s->staging_size) != read_le32(s->staging_buf + s->staging_size))
        return xz_step::corrupt;
    s->staging_pos = 2;
    const uint8_t flags = s->staging_buf[1];
    if (flags & block_flags_reserved)
        return xz_step::unsupported_options;
    xz_step r = header_size_field(s, flags, block_flag_compressed_size, &s->declared_compressed);
    if (r == xz_step::go_on)
        r = header_size_field(s, flags, block_flag_uncompressed_size, &s->declared_uncompressed);
    if (r != xz_step::go_on)
        return r;
    s->filter_active = (flags & block_flag_two_filters) != 0;
    r = block_filters(s);
    if (r != xz_step::go_on)
        return r;
    for (uint32_t i = s->staging_pos; i < s->staging_size; ++i) {
        if (s->staging_buf[i] != 0)
            return xz_step::unsupported_options;
    }
    s->staging_pos = 0;
    s->block_compressed = 0;
    s->block_uncompressed = 0;
    s->phase = phase_block_data;
    return xz_step::go_on;
}

// In single-call mode the chain runs once per block: the LZMA2 layer stops
// only at the block's end marker, when input or output space runs out, or on
// an error.  The size limits are tested before the chain's result, so a block
// that overruns its declared sizes is corrupt whatever the chain says.
xz_step block_data(xz_stream_state *s, xz_buffer_record *b)
{
    s->input_mark = b->input_pos;
    s->output_mark = b->output_pos;
    const xz_result r = s->filter_active ? bcj_filter_run(s->filter, s->lzma2, b) : lzma2_decode_chunks(s->lzma2, b);
    s->block_compressed += b->input_pos - s->input_mark;
    s->block_uncompressed += b->output_pos - s->output_mark;
    if (s->block_compressed > s->declared_compressed || s->block_uncompressed > s->declared_uncompressed)
        return xz_step::corrupt;
    if (s->check_id == check_crc32)
        s->running_crc = crc32_update(s->running_crc, b->output + s->output_mark, b->output_pos - s->output_mark);
    if (r != xz_done)
        return xz_step_of(r);
    if ((s->declared_compressed != size_absent && s->declared_compressed != s->block_compressed) ||
        (s->declared_uncompressed != size_absent && s->declared_uncompressed != s->block_uncompressed))
        return xz_step::corrupt;
    // The unpadded size leaves the block padding out but counts the check.
    const uint64_t unpadded =
        s->header_size + s->block_compressed + (s->check_id == check_crc32 ? crc32_field_size : 0);
    size_hash_add(&s->block_hash, unpadded, s->block_uncompressed);
    ++s->block_count;
    s->phase = phase_block_padding;
    return xz_step::go_on;
}

xz_step block_padding(xz_stream_state *s, xz_buffer_record *b)
{
    while (s->block_compressed & 3) {
        if (!input_left(b))
            return xz_step::need_more;
        if (b->input[b->input_pos++] != 0)
            return xz_step::corrupt;
        ++s->block_compressed;
    }
    s->phase = phase_block_check;
    return xz_step::go_on;
}

xz_step block_check(xz_stream_state *s, xz_buffer_record *b)
{
    if (s->check_id == check_crc32) {
        if (const xz_step r = compare_running_crc(s, b); r != xz_step::go_on)
            return r;
    }
    s->phase = phase_block_start;
    return xz_step::go_on;
}

// The index: a record count that must equal the blocks decoded, then per
// record its unpadded and uncompressed sizes.  The loop test follows every
// varint, so a count of 0 ends the index at once.
xz_step index_records(xz_stream_state *s, xz_buffer_record *b)
{
    do {
        const xz_step r = xz_read_varint(s, b->input, &b->input_pos, b->input_size);
        if (r != xz_step::done) {
            index_account(s, b);
            return r;
        }
        switch (s->index_phase) {
        case index_record_count:
            s->index_count = s->varint;
            if (s->index_count != s->block_count)
                return xz_step::corrupt;
            s->index_phase = index_unpadded_size;
            break;
        case index_unpadded_size:
            s->index_hash.unpadded += s->varint;
            s->index_phase = index_uncompressed_size;
            break;
        case index_uncompressed_size:
            size_hash_add(&s->index_hash, 0, s->varint);
            --s->index_count;
            s->index_phase = index_unpadded_size;
            break;
        default:
            return xz_step::corrupt;
        }
    } while (s->index_count != 0);
    s->phase = phase_index_padding;
    return xz_step::go_on;
}

// Padding to a multiple of 4 counted from the indicator; then the index's own
// size and CRC are complete (the CRC starts from 0: the last block check, or
// the reset, left running_crc at 0) and the two hashes must agree.
xz_step index_padding(xz_stream_state *s, xz_buffer_record *b)
{
    while ((s->index_size + (b->input_pos - s->input_mark)) & 3) {
        if (!input_left(b)) {
            index_account(s, b);
            return xz_step::need_more;
        }
        if (b->input[b->input_pos++] != 0)
            return xz_step::corrupt;
    }
    index_account(s, b);
    if (memcmp(&s->block_hash, &s->index_hash, sizeof s->block_hash) != 0)
        return xz_step::corrupt;
    s->phase = phase_index_check;
    return xz_step::go_on;
}

xz_step index_check(xz_stream_state *s, xz_buffer_record *b)
{
    if (const xz_step r = compare_running_crc(s, b); r != xz_step::go_on)
        return r;
    s->staging_size = stream_footer_size;
    s->phase = phase_stream_footer;
    return xz_step::go_on;
}

// Footer: CRC of bytes 4-9, the backward size (index size / 4, the index CRC
// not counted), flags equal to the header's, "YZ".  An index of 2^34 bytes or
// more can never match the 32-bit field.
xz_step stream_footer(xz_stream_state *s, xz_buffer_record *b)
{
    if (const xz_step r = gather_bytes(s, b); r != xz_step::go_on)
        return r;
    const uint8_t *f = s->staging_buf;
    if (memcmp(f + 10, footer_magic, sizeof footer_magic) != 0)
        return xz_step::corrupt;
    if (crc32_update(0, f + 4, 6) != read_le32(f))
        return xz_step::corrupt;
    const uint64_t backward_size = s->index_size >> 2;
    if ((backward_size >> 32) != 0 || backward_size != read_le32(f + 4))
        return xz_step::corrupt;
    if (f[8] != 0 || f[9] != s->check_id)
        return xz_step::corrupt;
    return xz_step::done;
}

xz_step run_phase(xz_stream_state *s, xz_buffer_record *b)
{
    switch (s->phase) {
    case phase_stream_header: return stream_header(s, b);
    case phase_block_start: return block_start(s, b);
    case phase_block_header: return block_header(s, b);
    case phase_block_data: return block_data(s, b);
    case phase_block_padding: return block_padding(s, b);
    case phase_block_check: return block_check(s, b);
    case phase_index: return index_records(s, b);
    case phase_index_padding: return index_padding(s, b);
    case phase_index_check: return index_check(s, b);
    case phase_stream_footer: return stream_footer(s, b);
    default: return xz_step::corrupt;
    }
}

} // namespace

xz_step xz_read_varint(xz_stream_state *s, const uint8_t *bytes, uint32_t *pos, uint32_t length)
{
    if (s->bit_pos == 0)
        s->varint = 0;
    while (*pos < length) {
        const uint8_t byte = bytes[(*pos)++];
        s->varint |= static_cast<uint64_t>(byte & 0x7f) << s->bit_pos;
        if (!(byte & 0x80)) {
            // A trailing zero group would give a second form of the same value.
            if (byte == 0 && s->bit_pos != 0)
                return xz_step::corrupt;
            s->bit_pos = 0;
            return xz_step::done;
        }
        s->bit_pos += 7;
        if (s->bit_pos == 63) // a ninth byte that wants a tenth
            return xz_step::corrupt;
    }
    return xz_step::need_more;
}

xz_result xz_decode_stream(xz_stream_state *s, xz_buffer_record *b)
{
    stream_reset(s);
    const uint32_t input_entry = b->input_pos;
    const uint32_t output_entry = b->output_pos;
    s->input_mark = b->input_pos;

    xz_step step = run_phase(s, b);
    while (step == xz_step::go_on)
        step = run_phase(s, b);
    xz_result r = xz_result_of(step);
    // The whole stream was given: wanting more input means it was truncated,
    // wanting more output means it decodes to more than the output can hold.
    if (r == xz_need_more)
        r = b->input_pos == b->input_size ? xz_corrupt : xz_no_progress;
    if (r != xz_done) {
        b->input_pos = input_entry;
        b->output_pos = output_entry;
    }
    return r;
}
