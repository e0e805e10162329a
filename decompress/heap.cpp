// Bump allocation over [heap_start, heap_end).  A refused request still moves
// heap_next to where the block would have ended, so once a request has failed
// every later one fails too until all blocks are released; that keeps a
// half-created decoder from squeezing a smaller record into what is left.
#include "heap.h"

#include "decoder_globals.h"

uintptr_t heap_start;
uintptr_t heap_end;
uintptr_t heap_next;
int32_t heap_alloc_count;

namespace {

constexpr uintptr_t heap_alignment = 4;
constexpr uintptr_t address_top = UINTPTR_MAX;

} // namespace

extern "C" void *heap_alloc(int32_t size)
{
    if (size < 0)
        return nullptr;
    uintptr_t p = heap_next != 0 ? heap_next : heap_start;

    // A block whose end (or rounded start) would wrap past the top of the
    // address space is refused, and heap_next is parked at the top: a wrapped
    // value would lie below heap_end, or be 0 (which means "not started"), and
    // let the next request succeed inside memory that is not the heap's.
    if (p > address_top - (heap_alignment - 1)) {
        heap_next = address_top;
        return nullptr;
    }
    p = (p + heap_alignment - 1) & ~(heap_alignment - 1);
    if (static_cast<uintptr_t>(size) > address_top - p) {
        heap_next = address_top;
        return nullptr;
    }

    heap_next = p + static_cast<uintptr_t>(size);
    // The end must lie below heap_end, so the region's last byte is never used.
    if (heap_end != 0 && heap_next >= heap_end)
        return nullptr;
    ++heap_alloc_count;
    return reinterpret_cast<void *>(p);
}

extern "C" void heap_release(void *)
{
    if (--heap_alloc_count == 0)
        heap_next = heap_start;
}
