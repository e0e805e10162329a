// The LZMA decoder: a range decoder over adaptive bit probabilities, literals
// coded in the context of the previous byte and the position, matches with a
// length and a distance, four repeated distances and twelve states.
//
// The symbol loop is the decoder's whole cost (nine tenths of the image's
// instructions at boot), so it works on local copies of the range decoder,
// the window fields and the LZMA state, which the compiler keeps in registers,
// and stores them back once when the step ends.  Nothing takes the address of
// those copies, or they would live on the stack.
#include "lzma_decoder.h"

#include "lzma2_window.h"

namespace {

// Where each group of probabilities lies in lzma_decoder_state::probabilities.
constexpr uint32_t state_count = 12;
constexpr uint32_t position_state_count = 16;
constexpr uint32_t match_flags = 0;
constexpr uint32_t rep_flags = match_flags + state_count * position_state_count;
constexpr uint32_t rep0_flags = rep_flags + state_count;
constexpr uint32_t rep1_flags = rep0_flags + state_count;
constexpr uint32_t rep2_flags = rep1_flags + state_count;
constexpr uint32_t rep0_long_flags = rep2_flags + state_count;
constexpr uint32_t distance_slots = rep0_long_flags + state_count * position_state_count;
constexpr uint32_t distance_special = distance_slots + 4 * 64;
constexpr uint32_t distance_align = distance_special + 114;
constexpr uint32_t match_length_coder = distance_align + 16;
constexpr uint32_t length_coder_size = 514;
constexpr uint32_t rep_length_coder = match_length_coder + length_coder_size;
constexpr uint32_t literal_coders = rep_length_coder + length_coder_size;
constexpr uint32_t literal_coder_size = 0x300;
static_assert(literal_coders + 16 * literal_coder_size == lzma_probability_count);

// A length coder: two choice bits, then a 3-bit tree per position state for
// 2..9 and for 10..17, or one 8-bit tree for 18..273.
constexpr uint32_t first_choice = 0;
constexpr uint32_t second_choice = 1;
constexpr uint32_t low_trees = 2;
constexpr uint32_t mid_trees = low_trees + position_state_count * 8;
constexpr uint32_t high_tree = mid_trees + position_state_count * 8;
static_assert(high_tree + 256 == length_coder_size);

constexpr uint32_t probability_bits = 11;
constexpr uint32_t probability_one = 1u << probability_bits;
constexpr uint32_t probability_shift = 5;
constexpr uint32_t range_top = 1u << 24;

// The state that follows each kind of symbol.  States 0..6 follow a literal,
// 7..11 a match or a repeat.
constexpr uint32_t state_after_literal(uint32_t s) { return s < 4 ? 0 : s < 10 ? s - 3 : s - 6; }
constexpr uint32_t state_after_match(uint32_t s) { return s < 7 ? 7 : 10; }
constexpr uint32_t state_after_long_rep(uint32_t s) { return s < 7 ? 8 : 11; }
constexpr uint32_t state_after_short_rep(uint32_t s) { return s < 7 ? 9 : 11; }

// The state table, column by column: literal, match, repeat with a length,
// one-byte repeat.
constexpr uint8_t state_table[state_count][4] = {
    {0, 7, 8, 9},   {0, 7, 8, 9},   {0, 7, 8, 9},    {0, 7, 8, 9},
    {1, 7, 8, 9},   {2, 7, 8, 9},   {3, 7, 8, 9},    {4, 10, 11, 11},
    {5, 10, 11, 11}, {6, 10, 11, 11}, {4, 10, 11, 11}, {5, 10, 11, 11},
};

constexpr bool state_functions_match_table()
{
    for (uint32_t s = 0; s < state_count; ++s) {
        if (state_after_literal(s) != state_table[s][0] || state_after_match(s) != state_table[s][1] ||
            state_after_long_rep(s) != state_table[s][2] || state_after_short_rep(s) != state_table[s][3])
            return false;
    }
    return true;
}
static_assert(state_functions_match_table());

// The range decoder's hot registers; `in` stands for source + source_pos.
struct range_coder {
    uint32_t range;
    uint32_t code;
    const uint8_t *in;
};

// Whether a byte comes in is hard to predict (for random data about one bit
// in eight), so it is written as selections rather than a branch: the next
// byte is read either way, always within the read margin, and only taken
// when the range has fallen below 2^24.  On A32 both forms are the same
// conditional instructions.
[[gnu::always_inline]] inline void normalise_range(range_coder &rc)
{
    const uint32_t shift = rc.range < range_top ? 8 : 0;
    const uint32_t next = *rc.in;
    rc.range <<= shift;
    rc.code = shift ? (rc.code << 8) | next : rc.code;
    rc.in += shift >> 3;
}

// One bit with the probability at p.  Both outcomes only assign registers and
// share the one store after them, so that on A32 the choice compiles to
// conditional instructions: no branch, and no halfword truncation per path.
[[gnu::always_inline]] inline uint32_t decode_bit(range_coder &rc, uint16_t *p)
{
    normalise_range(rc);
    uint32_t prob = *p;
    const uint32_t bound = (rc.range >> probability_bits) * prob;
    uint32_t bit;
    if (rc.code < bound) {
        rc.range = bound;
        prob += (probability_one - prob) >> probability_shift;
        bit = 0;
    } else {
        rc.range -= bound;
        rc.code -= bound;
        prob -= prob >> probability_shift;
        bit = 1;
    }
    *p = static_cast<uint16_t>(prob);
    return bit;
}

// A bit tree: node m's children are 2m and 2m + 1, and the leaf reached,
// less 2^bits, is the value.
[[gnu::always_inline]] inline uint32_t decode_bit_tree(range_coder &rc, uint16_t *tree, uint32_t bits)
{
    uint32_t m = 1;
    for (uint32_t i = 0; i < bits; ++i)
        m = (m << 1) + decode_bit(rc, tree + m);
    return m - (1u << bits);
}

// The same with its levels unrolled, for the trees that most symbols pass
// through: no loop count to keep.
template <uint32_t bits>
[[gnu::always_inline]] inline uint32_t decode_bit_tree(range_coder &rc, uint16_t *tree)
{
    uint32_t m = 1;
#pragma GCC unroll 8
    for (uint32_t i = 0; i < bits; ++i)
        m = (m << 1) + decode_bit(rc, tree + m);
    return m - (1u << bits);
}

// A reverse bit tree: the same walk, its bits forming the value lowest first.
[[gnu::always_inline]] inline uint32_t decode_reverse_bit_tree(range_coder &rc, uint16_t *tree, uint32_t bits)
{
    uint32_t m = 1;
    uint32_t value = 0;
    for (uint32_t i = 0; i < bits; ++i) {
        uint32_t b = decode_bit(rc, tree + m);
        m = (m << 1) + b;
        value |= b << i;
    }
    return value;
}

// Unrolled likewise, for the alignment bits of every long distance.
template <uint32_t bits>
[[gnu::always_inline]] inline uint32_t decode_reverse_bit_tree(range_coder &rc, uint16_t *tree)
{
    uint32_t m = 1;
    uint32_t value = 0;
#pragma GCC unroll 8
    for (uint32_t i = 0; i < bits; ++i) {
        uint32_t b = decode_bit(rc, tree + m);
        m = (m << 1) + b;
        value |= b << i;
    }
    return value;
}

// Shifts count >= 1 bits of equal probability into value.
[[gnu::always_inline]] inline uint32_t decode_direct_bits(range_coder &rc, uint32_t value, uint32_t count)
{
    do {
        normalise_range(rc);
        rc.range >>= 1;
        rc.code -= rc.range;
        uint32_t mask = 0u - (rc.code >> 31);
        rc.code += rc.range & mask;
        value = (value << 1) + (mask + 1);
    } while (--count);
    return value;
}

[[gnu::always_inline]] inline uint32_t lzma_decode_match_length(range_coder &rc, uint16_t *coder,
                                                                uint32_t position_state)
{
    if (!decode_bit(rc, coder + first_choice))
        return 2 + decode_bit_tree<3>(rc, coder + low_trees + position_state * 8);
    if (!decode_bit(rc, coder + second_choice))
        return 10 + decode_bit_tree<3>(rc, coder + mid_trees + position_state * 8);
    return 18 + decode_bit_tree(rc, coder + high_tree, 8);
}

// The distance of a new match, minus one.  Slots 0..3 are the distance itself;
// above them the slot gives the top two bits and the bit count, and the low
// bits come from a reverse tree per slot (slots 4..13) or from direct bits
// and one shared 4-bit reverse tree.
[[gnu::always_inline]] inline uint32_t decode_distance(range_coder &rc, uint16_t *probs, uint32_t length)
{
    uint32_t length_class = (length < 5 ? length : 5) - 2;
    uint32_t slot = decode_bit_tree<6>(rc, probs + distance_slots + length_class * 64);
    if (slot < 4)
        return slot;
    uint32_t bits = (slot >> 1) - 1;
    uint32_t distance = 2 | (slot & 1);
    if (slot < 14) {
        distance <<= bits;
        return distance + decode_reverse_bit_tree(rc, probs + distance_special + distance - slot - 1, bits);
    }
    distance = decode_direct_bits(rc, distance, bits - 4) << 4;
    return distance + decode_reverse_bit_tree<4>(rc, probs + distance_align);
}

// A literal after a match is coded against the match byte, the byte at
// distance rep0 + 1: as long as the decoded bits agree with the match byte's,
// each node has a probability for either value of the match bit (at 0x100 and
// 0x200 above the plain tree's); from the first bit that differs on, the rest
// is the plain tree.
[[gnu::always_inline]] inline uint32_t decode_matched_literal(range_coder &rc, uint16_t *coder, uint32_t match_byte)
{
    uint32_t symbol = 1;
    do {
        const uint32_t match_bit = (match_byte >> 7) & 1;
        match_byte <<= 1;
        const uint32_t bit = decode_bit(rc, coder + 0x100 + (match_bit << 8) + symbol);
        symbol = (symbol << 1) + bit;
        if (bit != match_bit) {
            while (symbol < 0x100)
                symbol = (symbol << 1) + decode_bit(rc, coder + symbol);
            break;
        }
    } while (symbol < 0x100);
    return symbol - 0x100;
}

// The four latest distances, newest first, each minus one.
struct distances {
    uint32_t rep0, rep1, rep2, rep3;
};

// A repeat: which of the four distances it takes, brought to the front.  True
// for a one-byte repeat of rep0.
[[gnu::always_inline]] inline bool decode_repeat(range_coder &rc, uint16_t *probs, uint32_t state,
                                                 uint32_t position_state, distances &d)
{
    if (!decode_bit(rc, probs + rep0_flags + state))
        return !decode_bit(rc, probs + rep0_long_flags + state * position_state_count + position_state);
    uint32_t taken;
    if (!decode_bit(rc, probs + rep1_flags + state)) {
        taken = d.rep1;
    } else {
        if (!decode_bit(rc, probs + rep2_flags + state)) {
            taken = d.rep2;
        } else {
            taken = d.rep3;
            d.rep3 = d.rep2;
        }
        d.rep2 = d.rep1;
    }
    d.rep1 = d.rep0;
    d.rep0 = taken;
    return false;
}

// What the window holds: positions only grow inside a step, so the larger of
// what it held when the step began and what has been written since.
[[gnu::always_inline]] inline uint32_t window_filled(const window_cursor &w, uint32_t filled_before)
{
    return w.pos > filled_before ? w.pos : filled_before;
}

// The window byte `back` + 1 positions behind pos, or 0 while the window
// holds nothing.
[[gnu::always_inline]] inline uint32_t window_byte_behind(const window_cursor &w, uint32_t filled_before,
                                                          uint32_t back)
{
    if (w.pos > back)
        return w.base[w.pos - back - 1];
    if (window_filled(w, filled_before) == 0)
        return 0;
    return w.base[w.pos - back - 1 + w.end];
}

} // namespace

extern "C" void lzma_state_reset(lzma2_decoder_state *s)
{
    lzma_decoder_state &lz = s->lzma;
    lz.lzma_state = 0;
    lz.rep0 = lz.rep1 = lz.rep2 = lz.rep3 = 0;
    for (uint32_t i = 0; i < lzma_probability_count; ++i)
        lz.probabilities[i] = probability_one / 2;
}

extern "C" void lzma_range_decoder_reset(lzma_range_decoder *rc)
{
    rc->range = 0xFFFFFFFF;
    rc->code = 0;
    rc->init_bytes_pending = 5;
}

extern "C" xz_step lzma_decode_symbols(lzma2_decoder_state *s)
{
    lzma_decoder_state &lz = s->lzma;
    uint16_t *const probs = lz.probabilities;
    const uint8_t *const source = s->rc.source;
    const uint8_t *const in_limit = source + s->rc.source_limit;
    range_coder rc = {s->rc.range, s->rc.code, source + s->rc.source_pos};
    window_cursor w = {s->window.window_base, s->window.window_pos, s->window.window_limit, s->window.window_end};
    const uint32_t filled_before = s->window.window_filled;
    const uint32_t window_size = s->window.window_size;
    distances d = {lz.rep0, lz.rep1, lz.rep2, lz.rep3};
    uint32_t state = lz.lzma_state;
    uint32_t length = lz.pending_length;
    const uint32_t lc = lz.lc;
    const uint32_t lp_mask = lz.lp_mask;
    const uint32_t pb_mask = lz.pb_mask;
    xz_step result = xz_step::go_on;

    if (w.pos < w.limit && length > 0)
        window_copy_match(w, length, d.rep0);
    // The byte before pos, the literal context, kept across symbols.
    uint32_t previous = window_byte_behind(w, filled_before, 0);

    while (w.pos < w.limit) {
        // Each symbol begins within the source's limit (see lzma_read_margin).
        if (rc.in > in_limit)
            break;
        const uint32_t position_state = w.pos & pb_mask;
        if (!decode_bit(rc, probs + match_flags + state * position_state_count + position_state)) {
            uint16_t *coder = probs + literal_coders +
                              literal_coder_size * (((w.pos & lp_mask) << lc) + (previous >> (8 - lc)));
            if (state < 7)
                previous = decode_bit_tree<8>(rc, coder);
            else
                previous = decode_matched_literal(rc, coder, window_byte_behind(w, filled_before, d.rep0));
            w.base[w.pos++] = static_cast<uint8_t>(previous);
            state = state_after_literal(state);
            continue;
        }
        // A match with a new distance or a repeat of one of the four latest;
        // both but the one-byte repeat go on with a length, decoded at one
        // place to keep the loop's code small.
        const bool new_distance = !decode_bit(rc, probs + rep_flags + state);
        uint16_t *length_coder = probs + rep_length_coder;
        if (new_distance) {
            state = state_after_match(state);
            d.rep3 = d.rep2;
            d.rep2 = d.rep1;
            d.rep1 = d.rep0;
            length_coder = probs + match_length_coder;
        } else if (decode_repeat(rc, probs, state, position_state, d)) {
            state = state_after_short_rep(state);
            length_coder = nullptr;
            length = 1;
        } else {
            state = state_after_long_rep(state);
        }
        if (length_coder)
            length = lzma_decode_match_length(rc, length_coder, position_state);
        if (new_distance)
            d.rep0 = decode_distance(rc, probs, length);
        if (d.rep0 >= window_filled(w, filled_before) || d.rep0 >= window_size) {
            result = xz_step::corrupt;
            break;
        }
        window_copy_match(w, length, d.rep0);
        previous = w.base[w.pos - 1];
    }
    if (result == xz_step::go_on)
        normalise_range(rc);

    s->rc.range = rc.range;
    s->rc.code = rc.code;
    s->rc.source_pos = static_cast<uint32_t>(rc.in - source);
    s->window.window_pos = w.pos;
    s->window.window_filled = window_filled(w, filled_before);
    lz.rep0 = d.rep0;
    lz.rep1 = d.rep1;
    lz.rep2 = d.rep2;
    lz.rep3 = d.rep3;
    lz.lzma_state = state;
    lz.pending_length = length;
    return result;
}
