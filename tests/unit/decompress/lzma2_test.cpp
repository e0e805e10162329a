// The LZMA2 layer driven directly on raw LZMA2 data from `xz --format=raw`
// (written at build time by make_lzma2_fixtures.py) and on hand-made chunks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.inc"
#include "lzma2.h"

namespace {

using bytes = std::vector<uint8_t>;

struct fixture_row {
    const char *name;
    const char *plain;
    const char *raw;
    uint8_t property;  // LZMA2 property byte whose window covers the encoder's dictionary
};

constexpr fixture_row matrix_rows[] = {LZMA2_MATRIX_ROWS};
constexpr fixture_row special_rows[] = {LZMA2_SPECIAL_ROWS};

bytes read_fixture(const char *name)
{
    std::string path = std::string(LZMA2_FIXTURE_DIR) + "/" + name;
    bytes data;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            data.insert(data.end(), buf, buf + n);
        std::fclose(f);
    }
    EXPECT_FALSE(data.empty()) << "fixture missing: " << path;
    return data;
}

const fixture_row &special(const char *name)
{
    for (const fixture_row &row : special_rows) {
        if (std::strcmp(row.name, name) == 0)
            return row;
    }
    ADD_FAILURE() << "no special fixture " << name;
    return special_rows[0];
}

// The record as the heap hands it out: not cleared.  Filling it with a
// pattern makes any field read before a reset wrote it show up as garbage.
struct decoder {
    std::unique_ptr<lzma2_decoder_state> record;

    explicit decoder(uint8_t property) : record(new lzma2_decoder_state)
    {
        std::memset(record.get(), 0xA5, sizeof(lzma2_decoder_state));
        lzma2_decoder_setup(record.get(), 0, 0);
        EXPECT_EQ(lzma2_decoder_reset(record.get(), property), xz_need_more);
    }
    lzma2_decoder_state *operator->() { return record.get(); }
};

constexpr uint8_t untouched = 0x5A;
constexpr size_t guard_size = 64;

// An output area with guard bytes behind its capacity.
struct output_area {
    bytes buffer;
    explicit output_area(size_t capacity) : buffer(capacity + guard_size, untouched) {}
    bool guard_intact(size_t from, size_t count = SIZE_MAX) const
    {
        const size_t end = count < buffer.size() - from ? from + count : buffer.size();
        for (size_t i = from; i < end; ++i) {
            if (buffer[i] != untouched)
                return false;
        }
        return true;
    }
};

struct outcome {
    xz_result result;
    uint32_t input_pos;
    bytes output;
};

// One call over the whole input, as the single-call stream decoder makes it.
outcome decode_whole(const bytes &raw, uint8_t property, size_t capacity, uint32_t output_size)
{
    decoder d(property);
    output_area out(capacity);
    xz_buffer_record b = {raw.data(), 0, static_cast<uint32_t>(raw.size()), out.buffer.data(), 0, output_size};
    xz_result r = lzma2_decode_chunks(d.record.get(), &b);
    EXPECT_TRUE(out.guard_intact(capacity)) << "wrote past the output area";
    return {r, b.input_pos, bytes(out.buffer.begin(), out.buffer.begin() + b.output_pos)};
}

outcome decode_whole(const bytes &raw, uint8_t property, size_t capacity)
{
    return decode_whole(raw, property, capacity, static_cast<uint32_t>(capacity));
}

// Where the chunks of a raw LZMA2 stream begin, up to and including the end byte.
struct chunk_info {
    size_t offset;
    uint8_t control;
    size_t header_size;
    size_t data_size;  // stored bytes, or LZMA data bytes
    uint32_t uncompressed_size;
};

std::vector<chunk_info> walk_chunks(const bytes &raw)
{
    std::vector<chunk_info> chunks;
    size_t i = 0;
    while (i < raw.size()) {
        chunk_info c = {i, raw[i], 1, 0, 0};
        if (c.control == 0) {
            chunks.push_back(c);
            break;
        }
        if (c.control <= 2) {
            c.header_size = 3;
            c.data_size = ((raw[i + 1] << 8) | raw[i + 2]) + 1u;
            c.uncompressed_size = static_cast<uint32_t>(c.data_size);
        } else {
            c.header_size = c.control >= 0xC0 ? 6 : 5;
            c.uncompressed_size = (((c.control & 0x1Fu) << 16) | (raw[i + 1] << 8) | raw[i + 2]) + 1u;
            c.data_size = ((raw[i + 3] << 8) | raw[i + 4]) + 1u;
        }
        chunks.push_back(c);
        i += c.header_size + c.data_size;
    }
    return chunks;
}

void set_uncompressed_size(bytes &raw, const chunk_info &c, uint32_t size)
{
    uint32_t v = size - 1;
    raw[c.offset] = static_cast<uint8_t>((raw[c.offset] & 0xE0) | (v >> 16));
    raw[c.offset + 1] = static_cast<uint8_t>(v >> 8);
    raw[c.offset + 2] = static_cast<uint8_t>(v);
}

void set_data_size(bytes &raw, const chunk_info &c, size_t size)
{
    size_t at = c.offset + (c.control <= 2 ? 1 : 3);
    raw[at] = static_cast<uint8_t>((size - 1) >> 8);
    raw[at + 1] = static_cast<uint8_t>(size - 1);
}

void PrintTo(const fixture_row &row, std::ostream *os) { *os << row.name; }

class Lzma2Matrix : public testing::TestWithParam<fixture_row> {
protected:
    void SetUp() override
    {
        plain = read_fixture(GetParam().plain);
        raw = read_fixture(GetParam().raw);
    }
    bytes plain, raw;
};

TEST_P(Lzma2Matrix, WholeInputDecodesToThePlainBytes)
{
    // Bounded by the exact size, as the driver bounds it, and unbounded, as
    // the stream decoder's own entry leaves it.
    for (uint32_t output_size : {static_cast<uint32_t>(plain.size()), 0xFFFFFFFFu}) {
        SCOPED_TRACE(output_size);
        outcome o = decode_whole(raw, GetParam().property, plain.size(), output_size);
        EXPECT_EQ(o.result, xz_done);
        EXPECT_EQ(o.input_pos, raw.size());
        EXPECT_TRUE(o.output == plain);
    }
}

// Input that arrives one byte at a time stops and resumes at every byte of
// every chunk header, of the range decoder's start bytes and of the data,
// and drives every path of the input staging.
TEST_P(Lzma2Matrix, OneInputByteAtATimeGivesTheSameOutput)
{
    decoder d(GetParam().property);
    output_area out(plain.size());
    xz_buffer_record b = {raw.data(), 0, 0, out.buffer.data(), 0, static_cast<uint32_t>(plain.size())};
    xz_result r = xz_need_more;
    uint32_t calls = 0;
    while (r == xz_need_more && b.input_size < raw.size()) {
        ++b.input_size;
        ++calls;
        r = lzma2_decode_chunks(d.record.get(), &b);
        ASSERT_LE(b.input_pos, b.input_size);
    }
    EXPECT_EQ(r, xz_done);
    EXPECT_EQ(calls, raw.size());
    EXPECT_EQ(b.input_pos, raw.size());
    ASSERT_EQ(b.output_pos, plain.size());
    EXPECT_TRUE(bytes(out.buffer.begin(), out.buffer.begin() + b.output_pos) == plain);
    EXPECT_TRUE(out.guard_intact(plain.size()));
}

// The output bound is honoured exactly: a call fills the room it is given and
// stops there, and a later call with more room goes on where it stopped.
TEST_P(Lzma2Matrix, OutputRoomGivenInStepsIsFilledExactly)
{
    decoder d(GetParam().property);
    output_area out(plain.size());
    xz_buffer_record b = {raw.data(), 0, static_cast<uint32_t>(raw.size()), out.buffer.data(), 0, 0};
    constexpr uint32_t step = 7919;
    xz_result r;
    for (;;) {
        r = lzma2_decode_chunks(d.record.get(), &b);
        if (r != xz_need_more)
            break;
        ASSERT_EQ(b.output_pos, b.output_size);
        ASSERT_TRUE(out.guard_intact(b.output_size, 4096)) << "wrote at or past output_size " << b.output_size;
        ASSERT_LT(b.output_size, plain.size());
        b.output_size = static_cast<uint32_t>(std::min<size_t>(b.output_size + step, plain.size()));
    }
    EXPECT_EQ(r, xz_done);
    EXPECT_EQ(b.input_pos, raw.size());
    EXPECT_TRUE(bytes(out.buffer.begin(), out.buffer.begin() + b.output_pos) == plain);
}

std::string row_name(const testing::TestParamInfo<fixture_row> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Xz, Lzma2Matrix, testing::ValuesIn(matrix_rows), row_name);

TEST(Lzma2Fixtures, CoverTheChunkKindsTheTestsNeed)
{
    // Guards the matrix itself: stored chunks with and without a window
    // reset, LZMA chunks with each kind of reset, and chunks of nearly 2 MiB.
    bool seen[256] = {};
    uint32_t largest = 0;
    for (const fixture_row &row : matrix_rows) {
        for (const chunk_info &c : walk_chunks(read_fixture(row.raw))) {
            seen[c.control & 0xE0 ? c.control & 0xE0 : c.control] = true;
            if (c.control >= 0x80 && c.uncompressed_size > largest)
                largest = c.uncompressed_size;
        }
    }
    for (uint8_t kind : {0x01, 0x02, 0x80, 0xA0, 0xC0, 0xE0})
        EXPECT_TRUE(seen[kind]) << "no chunk of kind " << std::hex << int(kind);
    EXPECT_GT(largest, 2000000u);
}

struct control_case {
    const char *what;
    bytes input;
    xz_result result;
    const char *output;  // expected output on xz_done
};

bytes stored_chunk(uint8_t control, const std::string &data)
{
    bytes c = {control, static_cast<uint8_t>((data.size() - 1) >> 8), static_cast<uint8_t>(data.size() - 1)};
    c.insert(c.end(), data.begin(), data.end());
    return c;
}

bytes operator+(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Lzma2Chunks, ControlAndPropertiesBytes)
{
    const bytes lzma_sizes = {0x00, 0x00, 0x00, 0x04};  // 1 byte from 5 bytes of data
    const bytes reset = stored_chunk(0x01, "A");
    const control_case cases[] = {
        {"end marker alone", {0x00}, xz_done, ""},
        {"stored chunk with window reset", reset + bytes{0x00}, xz_done, "A"},
        {"stored chunk without reset after one", reset + stored_chunk(0x02, "BC") + bytes{0x00}, xz_done, "ABC"},
        {"stored chunk without reset first", stored_chunk(0x02, "A") + bytes{0x00}, xz_corrupt, nullptr},
        {"LZMA chunk keeping state first", bytes{0x80} + lzma_sizes, xz_corrupt, nullptr},
        {"LZMA chunk resetting state first", bytes{0xA0} + lzma_sizes, xz_corrupt, nullptr},
        {"LZMA chunk with properties but no window reset first", bytes{0xC0} + lzma_sizes + bytes{0x5D},
         xz_corrupt, nullptr},
        {"LZMA chunk without properties after a window reset", reset + bytes{0x80} + lzma_sizes, xz_corrupt,
         nullptr},
        {"LZMA chunk resetting state without properties after a window reset", reset + bytes{0xA0} + lzma_sizes,
         xz_corrupt, nullptr},
        {"properties byte 225", bytes{0xE0} + lzma_sizes + bytes{225}, xz_corrupt, nullptr},
        {"properties byte 224 (lc 8, lp 4, pb 4)", bytes{0xE0} + lzma_sizes + bytes{224}, xz_corrupt, nullptr},
        {"properties byte 13 (lc 4, lp 1)", bytes{0xE0} + lzma_sizes + bytes{13}, xz_corrupt, nullptr},
        {"properties byte 37 (lc 1, lp 4)", bytes{0xE0} + lzma_sizes + bytes{37}, xz_corrupt, nullptr},
        {"LZMA chunk with 4 bytes of data", bytes{0xE0, 0x00, 0x00, 0x00, 0x03, 0x5D}, xz_corrupt, nullptr},
    };
    for (const control_case &c : cases) {
        SCOPED_TRACE(c.what);
        outcome o = decode_whole(c.input, 0, 16);
        EXPECT_EQ(o.result, c.result);
        if (c.result == xz_done) {
            EXPECT_EQ(o.input_pos, c.input.size());
            EXPECT_EQ(std::string(o.output.begin(), o.output.end()), c.output);
        }
    }
    for (unsigned control = 0x03; control <= 0x7F; ++control) {
        SCOPED_TRACE(control);
        EXPECT_EQ(decode_whole(bytes{static_cast<uint8_t>(control)}, 0, 16).result, xz_corrupt);
        EXPECT_EQ(decode_whole(reset + bytes{static_cast<uint8_t>(control)}, 0, 16).result, xz_corrupt);
    }
}

TEST(Lzma2Chunks, HeaderFieldsAreTakenAsDeclared)
{
    // Headers alone: the step stops in the range decoder's start bytes with
    // the chunk's sizes and the coder's parameters set.
    struct header_case {
        bytes header;
        uint32_t uncompressed_left, compressed_left, lc, lp_mask, pb_mask;
    };
    const header_case cases[] = {
        {{0xE0, 0x00, 0x00, 0x00, 0x04, 93}, 1, 5, 3, 0, 3},
        {{0xE0, 0x12, 0x34, 0x56, 0x78, 12}, 0x1234 + 1, 0x5678 + 1, 3, 1, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 4}, 2097152, 65536, 4, 0, 0},
        {{0xE0, 0x00, 0x00, 0x00, 0x04, 0}, 1, 5, 0, 0, 0},
        {{0xE0, 0x00, 0x00, 0x00, 0x04, 216}, 1, 5, 0, 15, 15},
    };
    for (const header_case &c : cases) {
        SCOPED_TRACE(int(c.header.back()));
        decoder d(0);
        uint8_t out[4];
        xz_buffer_record b = {c.header.data(), 0, static_cast<uint32_t>(c.header.size()), out, 0, sizeof out};
        EXPECT_EQ(lzma2_decode_chunks(d.record.get(), &b), xz_need_more);
        EXPECT_EQ(b.input_pos, c.header.size());
        EXPECT_EQ(d->chunk.chunk_state, lzma2_chunk_range_start);
        EXPECT_EQ(d->chunk.uncompressed_left, c.uncompressed_left);
        EXPECT_EQ(d->chunk.compressed_left, c.compressed_left);
        EXPECT_EQ(d->lzma.lc, c.lc);
        EXPECT_EQ(d->lzma.lp_mask, c.lp_mask);
        EXPECT_EQ(d->lzma.pb_mask, c.pb_mask);
    }
}

TEST(Lzma2Chunks, LargestStoredChunk)
{
    std::string data(65536, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + (i >> 8));
    bytes input = stored_chunk(0x01, data) + bytes{0x00};
    ASSERT_EQ(input[1], 0xFF);
    ASSERT_EQ(input[2], 0xFF);
    outcome o = decode_whole(input, 0, data.size());
    EXPECT_EQ(o.result, xz_done);
    EXPECT_EQ(std::string(o.output.begin(), o.output.end()), data);
}

TEST(Lzma2Chunks, PropertiesChunkAfterStoredWindowReset)
{
    // With lc 0, lp 0 and pb 0 the chunk decodes the same behind any earlier
    // window contents, so 0x01 followed by 0xC0 must give the stored byte and
    // then the chunk's own output.
    const fixture_row &row = special("context_free");
    bytes raw = read_fixture(row.raw);
    bytes plain = read_fixture(row.plain);
    ASSERT_EQ(raw[0] & 0xE0, 0xE0);
    raw[0] = static_cast<uint8_t>(0xC0 | (raw[0] & 0x1F));
    outcome o = decode_whole(stored_chunk(0x01, "Z") + raw, 0, plain.size() + 1);
    EXPECT_EQ(o.result, xz_done);
    EXPECT_TRUE(o.output == bytes{'Z'} + plain);
}

TEST(Lzma2Chunks, MatchDistanceLimits)
{
    const bytes repeat = read_fixture(special("repeat70000").raw);
    std::vector<chunk_info> chunks = walk_chunks(repeat);
    ASSERT_EQ(chunks[0].control, 0x01);
    ASSERT_GE(chunks[1].control, 0xC0);

    // The first stored byte dropped: the match that reached back exactly to
    // the first byte after the window reset now reaches one byte further.
    bytes shortened = repeat;
    set_data_size(shortened, chunks[0], chunks[0].data_size - 1);
    shortened.erase(shortened.begin() + chunks[0].header_size);

    // The LZMA chunk alone, as the block's first chunk: its match reaches
    // before the window's first byte.
    bytes lzma_alone(repeat.begin() + chunks[1].offset, repeat.end());
    lzma_alone[0] |= 0xE0;

    struct distance_case {
        const char *what;
        bytes raw;
        uint8_t property;
        xz_result result;
    };
    const distance_case cases[] = {
        {"distance 4096 in a 4 KiB window", read_fixture(special("distance4096").raw), 0, xz_done},
        {"distance 4097 in a 4 KiB window", read_fixture(special("distance4097").raw), 0, xz_corrupt},
        {"distance 4097 in a 6 KiB window", read_fixture(special("distance4097").raw), 1, xz_done},
        {"match back to the window's first byte", repeat, 16, xz_done},
        {"match one byte before the window's first byte", shortened, 16, xz_corrupt},
        {"match before the window's first byte", lzma_alone, 16, xz_corrupt},
    };
    for (const distance_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode_whole(c.raw, c.property, 140000).result, c.result);
    }
}

TEST(Lzma2Chunks, ChunkEndChecks)
{
    const fixture_row &row = matrix_rows[0];
    const bytes raw = read_fixture(row.raw);
    const size_t plain_size = read_fixture(row.plain).size();
    const chunk_info first = walk_chunks(raw)[0];
    ASSERT_GE(first.control, 0x80);

    bytes shorter_output = raw;
    set_uncompressed_size(shorter_output, first, first.uncompressed_size - 1);
    bytes longer_output = raw;
    set_uncompressed_size(longer_output, first, first.uncompressed_size + 1);
    bytes extra_data = raw;  // a zero byte more inside the chunk's data
    set_data_size(extra_data, first, first.data_size + 1);
    extra_data.insert(extra_data.begin() + first.offset + first.header_size + first.data_size, 0x00);
    bytes changed_last_byte = raw;
    changed_last_byte[first.offset + first.header_size + first.data_size - 1] ^= 0x01;

    for (const bytes *input : {&shorter_output, &longer_output, &extra_data, &changed_last_byte}) {
        SCOPED_TRACE(input - &shorter_output);
        EXPECT_EQ(decode_whole(*input, row.property, plain_size + 1).result, xz_corrupt);
    }
}

TEST(Lzma2Chunks, ShortInputIsStagedBeforeDecoding)
{
    const bytes raw = read_fixture(matrix_rows[0].raw);
    const chunk_info first = walk_chunks(raw)[0];
    const uint32_t data_start = static_cast<uint32_t>(first.header_size + 5);
    ASSERT_GE(first.control, 0xE0);

    decoder d(matrix_rows[0].property);
    bytes out(first.uncompressed_size);
    xz_buffer_record b = {raw.data(), 0, data_start + 20, out.data(), 0, static_cast<uint32_t>(out.size())};

    // Twenty bytes are all taken into the staging, and nothing is decoded.
    EXPECT_EQ(lzma2_decode_chunks(d.record.get(), &b), xz_need_more);
    EXPECT_EQ(b.input_pos, data_start + 20);
    EXPECT_EQ(d->staging.staged_size, 20u);
    EXPECT_EQ(b.output_pos, 0u);

    // One more byte makes 21, enough to begin a symbol from the staging.
    // Whatever the decoder did not reach is still counted as not consumed.
    b.input_size = data_start + 21;
    EXPECT_EQ(lzma2_decode_chunks(d.record.get(), &b), xz_need_more);
    EXPECT_GT(b.output_pos, 0u);
    EXPECT_LE(d->staging.staged_size, 20u);
    EXPECT_EQ(d->chunk.compressed_left + (b.input_pos - data_start - d->staging.staged_size),
              first.data_size - 5);
}

TEST(Lzma2Chunks, NextBlockStartsAFreshWindow)
{
    // Two blocks through one record and one buffer record: the second block
    // must open with a window reset and decodes behind the first's output.
    const bytes first = read_fixture(matrix_rows[0].raw);
    const bytes first_plain = read_fixture(matrix_rows[0].plain);
    const fixture_row &second_row = special("distance4096");
    const bytes second = read_fixture(second_row.raw);
    const bytes second_plain = read_fixture(second_row.plain);

    decoder d(matrix_rows[0].property);
    bytes input = first + bytes{0x80} + second;
    output_area out(first_plain.size() + second_plain.size());
    xz_buffer_record b = {input.data(), 0, static_cast<uint32_t>(first.size()), out.buffer.data(), 0,
                          0xFFFFFFFF};
    ASSERT_EQ(lzma2_decode_chunks(d.record.get(), &b), xz_done);

    b.input_size = static_cast<uint32_t>(input.size());
    ASSERT_EQ(lzma2_decoder_reset(d.record.get(), 0), xz_need_more);
    EXPECT_EQ(lzma2_decode_chunks(d.record.get(), &b), xz_corrupt);

    b.input_pos = static_cast<uint32_t>(first.size() + 1);
    ASSERT_EQ(lzma2_decoder_reset(d.record.get(), 0), xz_need_more);
    EXPECT_EQ(lzma2_decode_chunks(d.record.get(), &b), xz_done);
    EXPECT_EQ(b.input_pos, input.size());
    EXPECT_TRUE(bytes(out.buffer.begin(), out.buffer.begin() + b.output_pos) == first_plain + second_plain);
}

// A chunk state outside the table (a damaged record) is corrupt: no state's
// action runs for it, whatever the input holds.
TEST(Lzma2Chunks, UnknownChunkStateIsCorrupt)
{
    const bytes input = {0x5D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    for (uint32_t state : {lzma2_chunk_stored_data + 1, 0xFFFFFFFFu}) {
        SCOPED_TRACE(state);
        decoder d(0);
        d->chunk.chunk_state = state;
        d->chunk.compressed_left = 0x100;
        bytes out(16);
        xz_buffer_record b = {input.data(), 0, static_cast<uint32_t>(input.size()), out.data(), 0,
                              static_cast<uint32_t>(out.size())};
        EXPECT_EQ(lzma2_decode_chunks(d.record.get(), &b), xz_corrupt);
        EXPECT_EQ(b.output_pos, 0u);
    }
}

TEST(Lzma2Reset, WindowSizeFromThePropertyByte)
{
    const struct {
        uint8_t property;
        uint32_t window_size;
    } cases[] = {{0, 4096}, {1, 6144}, {2, 8192}, {26, 32u << 20}, {39, 3u << 30}};
    for (const auto &c : cases) {
        decoder d(c.property);
        EXPECT_EQ(d->window.window_size, c.window_size);
        EXPECT_EQ(d->chunk.chunk_state, lzma2_chunk_control);
        EXPECT_EQ(d->chunk.window_reset_needed, 1);
        EXPECT_EQ(d->staging.staged_size, 0u);
        EXPECT_EQ(d->lzma.pending_length, 0u);
    }
    // The multi-call windows are not built: their reset refuses.
    auto record = std::make_unique<lzma2_decoder_state>();
    for (uint32_t mode : {lzma2_mode_multi_call, lzma2_mode_multi_call_heap_window}) {
        lzma2_decoder_setup(record.get(), mode, 1u << 30);
        EXPECT_EQ(lzma2_decoder_reset(record.get(), 0), xz_window_over_limit);
    }
}

} // namespace
