// The memory-base lookup over small trees that dtc builds from
// memory_base_trees/*.dts (see CMakeLists.txt beside this file).
#include "memory_base.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// A tree as the boot loader would leave it: whole, 8-byte aligned.
struct tree_image {
    // 64-bit elements give the blob its 8-byte alignment; the vector's length in bytes can exceed
    // size by up to 7 bytes of zero padding.
    std::vector<uint64_t> words;
    size_t size = 0;
    uint8_t *bytes() { return reinterpret_cast<uint8_t *>(words.data()); }
};

// Reads the whole .dtb into a fresh image, so a test may damage its copy without touching another
// case. A file that can't be opened records a failure but does not stop the test.
tree_image load_tree(const std::string &name)
{
    const std::string path = std::string(KOVRA_MEMORY_BASE_TREES) + "/" + name + ".dtb";
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    const std::vector<char> raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    tree_image t;
    t.size = raw.size();
    // Rounds up to whole words, so 13 bytes take 2 words; rounding down would let the copy below
    // run past the end.
    t.words.resize((raw.size() + 7) / 8);
    std::memcpy(t.bytes(), raw.data(), raw.size());
    return t;
}

// Overwrites the begin-node tag in front of `node_name`, so that libfdt's walk
// fails when it reaches that node.
void break_node_tag(tree_image &t, const char *node_name)
{
    // Counting the terminating NUL keeps the search from matching a longer name that merely begins
    // with node_name.
    const size_t n = std::strlen(node_name) + 1;
    // In the structure block a node's name directly follows its 4-byte tag, and tags are 4-byte
    // aligned. Starting at 4 leaves room for the tag before the first candidate.
    for (size_t at = 4; at + n <= t.size; at += 4) {
        if (std::memcmp(t.bytes() + at, node_name, n) == 0) {
            // 0xffffffff is no structure tag. The blob keeps its size and header, so the error
            // shows up only when the walk gets here.
            std::memset(t.bytes() + at - 4, 0xff, 4);
            return;
        }
    }
    ADD_FAILURE() << "no node " << node_name;
}

// One lookup: tree is a file name without its extension, guess is the address passed in, and what
// is printed when the result differs from expected.
struct lookup_case {
    const char *what;
    const char *tree;
    uint32_t guess;
    uint32_t expected;
};

// The rows pin three outcomes in order. A range that holds the guess returns the guess unchanged.
// Otherwise the lowest usable start is rounded up to 2 MiB, so 0x00100000 becomes 0x00200000. With
// no usable range the guess comes back. Range ends are exclusive: 0x90000000 misses the range
// ending there and gives 0x10000000. The highest 2 MiB boundary in 32 bits is 0xffe00000; a start
// above it would round up to 0.
const lookup_case lookup_cases[] = {
    {"no cell counts: one address and one size cell, range contains the guess",
     "default_cells", 0x48000000, 0x48000000},
    {"no cell counts: guess outside gives the start", "default_cells", 0x08000000, 0x40000000},
    {"short #address-cells is 1, long #size-cells counts by its first cell",
     "short_and_long_cells", 0x68000000, 0x68000000},
    {"short and long cell counts, guess outside", "short_and_long_cells", 0x00000000, 0x60000000},
    {"three address cells", "three_address_cells", 0x08000000, 0x08000000},
    {"size cells 0xffffffff count as large", "size_cells_all_ones", 0x08000000, 0x08000000},
    {"zero address cells", "zero_address_cells", 0x08000000, 0x08000000},
    {"zero size cells", "zero_size_cells", 0x08000000, 0x08000000},
    {"a containing range wins over lower ones before and after it", "containing_range_wins",
     0x88000000, 0x88000000},
    {"a range starting at the guess contains it", "containing_range_wins", 0x80000000, 0x80000000},
    {"a range ending at the guess does not", "containing_range_wins", 0x90000000, 0x10000000},
    {"lowest start 1 MiB rounds up to 2 MiB", "lowest_1mib", 0x80000000, 0x00200000},
    {"lowest start 2 MiB stays", "lowest_2mib", 0x80000000, 0x00200000},
    {"lowest start 0 gives 0", "lowest_zero", 0x80000000, 0x00000000},
    {"the last 2 MiB boundary below 4 GiB stays", "lowest_last_boundary", 0x80000000, 0xffe00000},
    {"a start whose round-up would wrap gives the guess", "lowest_above_last_boundary",
     0x80000000, 0x80000000},
    {"a lone start 0xffffffff is no range", "lone_start_all_ones", 0x80000000, 0x80000000},
    {"usable-memory is used instead of reg", "usable_memory_over_reg", 0x48000000, 0x50000000},
    {"a short usable-memory gives nothing and reg is not read", "usable_memory_short", 0x80000000,
     0x50000000},
    {"only device_type exactly \"memory\" counts", "device_type_not_memory", 0x80000000,
     0x70000000},
    {"no memory node", "no_memory_node", 0x80000000, 0x80000000},
    {"a non-zero high address word neither contains nor counts", "high_address_word", 0x08000000,
     0x40000000},
    {"size 0 neither contains nor counts", "size_zero", 0x10000000, 0x40000000},
    {"end at 4 GiB with one size cell contains the guess", "end_at_4gib_one_size_cell",
     0xf8000000, 0xf8000000},
    {"end at 4 GiB, guess below the start", "end_at_4gib_one_size_cell", 0x08000000, 0xc0000000},
    {"end past 4 GiB with two size cells contains the guess", "end_past_4gib_two_size_cells",
     0xf8000000, 0xf8000000},
    {"trailing bytes that are no whole entry are ignored", "trailing_partial_entry", 0x08000000,
     0x40000000},
    {"an intact walk reaches the containing range", "walk_error", 0x88000000, 0x88000000},
};

TEST(MemoryBaseLookup, TreeTable)
{
    for (const lookup_case &c : lookup_cases) {
        tree_image t = load_tree(c.tree);
        EXPECT_EQ(pick_memory_base_from_dtb(c.guess, t.bytes()), c.expected)
            << c.what << " (" << c.tree << ", guess 0x" << std::hex << c.guess << ")";
    }
}

TEST(MemoryBaseLookup, WalkErrorKeepsRangesSeen)
{
    tree_image t = load_tree("walk_error");
    // With the tree intact, the last row of lookup_cases gets 0x88000000 for this same guess, so
    // the different answer comes from the broken tag alone.
    break_node_tag(t, "broken");
    // The containing range lies behind the broken node; the one before it counts.
    EXPECT_EQ(pick_memory_base_from_dtb(0x88000000, t.bytes()), 0x10000000u);
}

TEST(MemoryBaseLookup, NotATree)
{
    EXPECT_EQ(pick_memory_base_from_dtb(0x48000000, nullptr), 0x48000000u);

    // Exactly four bytes: the sanitizers would see any read past the magic.
    const std::vector<uint8_t> almost_magic{0xd0, 0x0d, 0xfe, 0xee};
    // The tree magic is d0 0d fe ed, so these bytes differ only in the last one and the mismatch
    // can't be seen before all four are read.
    EXPECT_EQ(pick_memory_base_from_dtb(0x48000000, almost_magic.data()), 0x48000000u);

    // A whole tree whose memory would change the answer, one magic byte off.
    tree_image t = load_tree("default_cells");
    // Turns the last magic byte from 0xed into 0xec. Intact, this tree answers 0x40000000 for the
    // guess below, so getting the guess back shows that the tree was not used.
    t.bytes()[3] ^= 1;
    EXPECT_EQ(pick_memory_base_from_dtb(0x08000000, t.bytes()), 0x08000000u);
}

struct cell_count_case {
    const char *tree;
    const char *name;
    uint32_t expected;
};

// A missing or too short property counts as 1, and a longer one gives its first cell. Values that
// are present come back raw: 0 is not replaced by the default and 0xffffffff is not clamped.
const cell_count_case cell_count_cases[] = {
    {"default_cells", "#address-cells", 1},
    {"default_cells", "#size-cells", 1},
    {"short_and_long_cells", "#address-cells", 1},
    {"short_and_long_cells", "#size-cells", 2},
    {"three_address_cells", "#address-cells", 3},
    {"size_cells_all_ones", "#size-cells", 0xffffffff},
    {"zero_address_cells", "#address-cells", 0},
};

TEST(MemoryBaseLookup, RootCellCountTable)
{
    for (const cell_count_case &c : cell_count_cases) {
        tree_image t = load_tree(c.tree);
        EXPECT_EQ(dtb_root_cell_count(t.bytes(), c.name), c.expected) << c.tree << " " << c.name;
    }
}

TEST(MemoryBaseLookup, RootCellCountWithoutRoot)
{
    // A header libfdt refuses (version 1, older than any it reads) has no
    // root node to read.
    tree_image t = load_tree("three_address_cells");
    // Bytes 20 to 23 are the header's big-endian version field. The magic stays valid, so the
    // refusal comes from the version.
    t.bytes()[20] = t.bytes()[21] = t.bytes()[22] = 0;
    t.bytes()[23] = 1;
    // The intact tree gives 3 here, so 1 can only be the fallback.
    EXPECT_EQ(dtb_root_cell_count(t.bytes(), "#address-cells"), 1u);
}

}   // namespace
