// Fuzzes the memory-base lookup.  Input: a 4-byte little-endian guess, then
// the boot data.  The lookup has no length argument: a boot loader's tree is
// bounded by its own header, so the harness makes totalsize tell the truth
// about the buffer and lets the sanitizers catch any read beyond it.
#include "memory_base.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
constexpr size_t fdt_header_bytes = 40;

// Debian's libfdt (1.6.1) never leaves a property whose length word is
// 0xfffffff4: its tag step then lands on the same tag again.  That is the
// library's limit, not the lookup's, so such trees are not fuzzed; the tag
// and length are looked for at every byte offset, which over-approximates.
bool libfdt_would_spin(const std::vector<uint8_t> &tree)
{
    static const uint8_t prop_minus_12[8] = {0, 0, 0, 3, 0xff, 0xff, 0xff, 0xf4};
    for (size_t at = 0; at + sizeof prop_minus_12 <= tree.size(); ++at) {
        if (std::memcmp(tree.data() + at, prop_minus_12, sizeof prop_minus_12) == 0)
            return true;
    }
    return false;
}
}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    uint32_t guess;
    std::memcpy(&guess, data, 4);
    guess &= 0xf8000000;   // the start-up code's guess is a multiple of 128 MiB
    const size_t tree_bytes = size - 4;
    // Boot data shorter than a header is tested only when its magic is wrong,
    // so that the lookup stops before libfdt reads the header.
    const bool magic = tree_bytes >= 4 && std::memcmp(data + 4, "\xd0\x0d\xfe\xed", 4) == 0;
    if (tree_bytes < 4 || (magic && tree_bytes < fdt_header_bytes))
        return 0;

    std::vector<uint8_t> tree(data + 4, data + size);
    if (magic && libfdt_would_spin(tree))
        return 0;
    if (magic) {
        const uint32_t n = static_cast<uint32_t>(tree_bytes);
        const uint8_t be[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        std::memcpy(tree.data() + 4, be, 4);
    }
    const uint32_t base = pick_memory_base_from_dtb(guess, tree.data());
    // The only answers: the guess, or a start rounded to 2 MiB.
    if (base != guess && (base & 0x1fffff) != 0)
        std::abort();
    return 0;
}
