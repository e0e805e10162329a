/*
 * Loads test trees from disk, reads their properties through libfdt, and builds the byte strings
 * and console text that tests compare with. Everything is returned by value, so a result stays
 * valid after the tree or memory map it was read from has changed or gone.
 */
#include "handoff_test_support.h"

#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "fake_firmware/fake_firmware.h"

tree_file load_tree(const std::string &name)
{
    const std::string path = std::string(KOVRA_EFI_TREES) + "/" + name + ".dtb";
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened fails the test but does not stop it: the tree then comes back
    // with size 0.
    EXPECT_TRUE(in.good()) << path;
    const std::vector<char> raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    tree_file t;
    t.size = static_cast<uint32_t>(raw.size());
    // Rounded up to whole 64-bit words: 13 bytes take 2 words, while size keeps 13.
    t.words.resize((raw.size() + 7) / 8);
    std::memcpy(t.data(), raw.data(), raw.size());
    return t;
}

std::optional<std::vector<uint8_t>> tree_property(const void *fdt, const char *path, const char *name)
{
    const int node = fdt_path_offset(fdt, path);
    if (node < 0)
        return std::nullopt;
    int length = 0;
    const auto *value = static_cast<const uint8_t *>(fdt_getprop(fdt, node, name, &length));
    if (!value)
        return std::nullopt;
    return std::vector<uint8_t>(value, value + length);
}

std::vector<uint8_t> be32_bytes(uint32_t value)
{
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

std::vector<uint8_t> be64_bytes(uint64_t value)
{
    std::vector<uint8_t> bytes = be32_bytes(static_cast<uint32_t>(value >> 32));
    const std::vector<uint8_t> low = be32_bytes(static_cast<uint32_t>(value));
    bytes.insert(bytes.end(), low.begin(), low.end());
    return bytes;
}

std::u16string messages(std::initializer_list<const char *> texts)
{
    std::u16string all;
    for (const char *text : texts) {
        const std::string line = std::string("EFI stub: ") + text + "\r\n";
        all += std::u16string(line.begin(), line.end());
    }
    return all;
}

std::vector<EFI_MEMORY_DESCRIPTOR> descriptors_of(const void *map, size_t bytes, size_t stride)
{
    std::vector<EFI_MEMORY_DESCRIPTOR> out;
    // A tail shorter than one stride is left out: 100 bytes at a stride of 48 give 2 descriptors.
    // The stride may exceed the record, so only the record is copied.
    for (size_t at = 0; at + stride <= bytes; at += stride) {
        EFI_MEMORY_DESCRIPTOR d;
        std::memcpy(&d, static_cast<const uint8_t *>(map) + at, sizeof d);
        out.push_back(d);
    }
    return out;
}
