// What the tests of the device-tree hand-off and of the exit share: the trees
// that dtc builds from fdt_trees/*.dts, reading a tree's properties and a
// memory map's descriptors, and the double of the PCI shut-off
// (pci_double.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "firmware.h"

// A tree from fdt_trees/NAME.dts, 8-byte aligned as firmware and the file
// loader leave one.
struct tree_file {
    std::vector<uint64_t> words;
    uint32_t size = 0;
    void *data() { return words.data(); }
};
tree_file load_tree(const std::string &name);

// A property's value, or nothing when its node or the property is missing.
std::optional<std::vector<uint8_t>> tree_property(const void *fdt, const char *path, const char *name);

std::vector<uint8_t> be32_bytes(uint32_t value);
std::vector<uint8_t> be64_bytes(uint64_t value);

// The console lines of levelled messages, as "EFI stub: ", the text, CR LF.
std::u16string messages(std::initializer_list<const char *> texts);

// The descriptors of a map walked at its stride.
std::vector<EFI_MEMORY_DESCRIPTOR> descriptors_of(const void *map, size_t bytes, size_t stride);

// What the PCI double saw in the running fake: for each call, how many
// firmware calls came before it; `hook` runs in it when set.
struct pci_double_record {
    std::vector<size_t> firmware_calls_before;
    std::function<void()> hook;
};
pci_double_record &pci_double();
