// Match copies inside the dictionary window.  Kept inline: the LZMA decoder
// calls it once per match from its symbol loop, on the window fields that it
// keeps in registers there.
#pragma once

#include <stdint.h>

#include "lzma2.h"

// The fields of the window group that a match copy moves or reads, copied out
// of the record for the length of a step.  window_filled is left to the
// caller: within a step the positions only grow, so it is the larger of its
// value at the start and pos.
struct window_cursor {
    uint8_t *base;
    uint32_t pos;
    uint32_t limit;
    uint32_t end;
};

namespace lzma2_window_detail {

// Below this length a byte loop beats a call of the bulk routines.
constexpr uint32_t bulk_copy_threshold = 16;

// Copies n >= 1 bytes forward from src to dst, dst above src, exactly as a
// byte-at-a-time loop would: where the ranges overlap, the last dst - src
// bytes repeat.  A pattern copied once makes a source twice as long, so the
// overlapping case needs only a logarithmic number of non-overlapping copies.
[[gnu::always_inline]] inline void copy_from_behind(uint8_t *dst, const uint8_t *src, uint32_t n)
{
    uint32_t gap = static_cast<uint32_t>(dst - src);
    if (n < bulk_copy_threshold) {
        do {
            *dst++ = *src++;
        } while (--n);
        return;
    }
    if (gap == 1) {
        __builtin_memset(dst, *src, n);
        return;
    }
    while (n > gap) {
        __builtin_memcpy(dst, src, gap);
        dst += gap;
        n -= gap;
        gap <<= 1;
    }
    __builtin_memcpy(dst, src, n);
}

} // namespace lzma2_window_detail

// Copies min(limit - pos, length) bytes of the match that lies distance + 1
// bytes back, advancing pos and lowering length by the count; a source that
// runs into end carries on at position 0.  The caller has checked distance <
// window_filled and distance < window_size and guarantees pos < limit, so the
// copy cannot fail.
[[gnu::always_inline]] inline void window_copy_match(window_cursor &w, uint32_t &length, uint32_t distance)
{
    uint32_t pos = w.pos;
    uint32_t n = w.limit - pos;
    if (n > length)
        n = length;
    uint8_t *const base = w.base;
    if (pos > distance) {
        // The source lies wholly behind the destination: the only case of the
        // single-call window, whose positions never wrap.
        lzma2_window_detail::copy_from_behind(base + pos, base + pos - distance - 1, n);
    } else {
        uint32_t from = pos - distance - 1 + w.end;
        for (uint32_t i = 0; i < n; ++i) {
            base[pos + i] = base[from];
            if (++from == w.end)
                from = 0;
        }
    }
    w.pos = pos + n;
    length -= n;
}
