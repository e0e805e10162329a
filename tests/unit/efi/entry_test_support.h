// What the tests of the boot flow share: a firmware that offers what a boot
// can use, described by one record; a run of the PE entry point; the console
// lines; and what a boot that handed off leaves for the kernel.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "fake_firmware/fake_firmware.h"
#include "firmware.h"
#include "handoff_test_support.h"

// The memory the firmware describes.  The kernel window's block is only
// described (the stub never writes it); everything the stub writes lies in
// the real memory, which lies above the block so that allocations below a
// limit take it first.  Both lie clear of the test program's own memory
// (from 0x40000000 up under the emulator), which holds the pool and the
// firmware's tables: the fake refuses to free pages that a table points into.
struct flow_memory {
    uint64_t kernel_block = 0x90000000; // 34 MiB of free memory, the first block that holds the window
    uint64_t ram = 0xa0000000;
    uint64_t ram_size = 0x400000;
};

struct flow_firmware {
    std::u16string options = u"console=uart0";
    // "SecureBoot" (absent when empty) and "SetupMode".
    std::optional<uint8_t> secure_boot = 0;
    uint8_t setup_mode = 0;
    // A file on the image's volume, at the place board_dtb_option names:
    // a tree, or these bytes.
    bool dtb_file = false;
    std::optional<std::vector<uint8_t>> dtb_file_bytes = {};
    bool firmware_tree = true;
    bool graphics = true;
    bool rng = true;
    bool tpm = true;
    bool initrd = true; // offered through LoadFile2
    size_t initrd_size = 0x2345;
    std::optional<UINTN> initrd_transferred = {}; // what the transfer reports; the size by default
    // A PCI-to-PCI bridge on bus 0 and a network device behind it.
    bool pci = false;
    // The properties tables, with this MemoryProtectionAttribute and this
    // RuntimeServicesSupported; absent when empty.
    std::optional<uint64_t> memory_protection = {};
    std::optional<uint32_t> runtime_supported = {};
    flow_memory memory = {};
};

// The option and the file it names.
inline constexpr char16_t board_dtb_option[] = u"dtb=\\boot\\board.dtb";
inline const std::u16string board_dtb_name = u"boot\\board.dtb";

// The trees (dtc builds them from fdt_trees/): the firmware's has the
// model "kovra,plain-board", the file's "kovra,second"; neither has a
// "chosen" node whose command line or RAM disk would stay in the kernel's.
const std::vector<uint8_t> &board_dtb_file();
const void *firmware_tree();
// The RAM disk's bytes, of a size.
std::vector<uint8_t> initrd_bytes(size_t size = flow_firmware{}.initrd_size);

// Puts the stub's globals back to their first values (what a fresh image
// holds) and builds the firmware in the running fake; set-up calls only, so
// that a sweep may use it.
void prepare_flow(const flow_firmware &firmware);

struct flow_run {
    std::optional<fake::handoff_registers> handoff;
    EFI_STATUS status = 0x0badf00d; // what the entry returned, when it did
};

// The firmware's call of the entry point, with the image handle and `table`
// (the fake's own system table when null).
flow_run run_flow(EFI_SYSTEM_TABLE *table = nullptr);

// What a boot that handed off left for the kernel, found from the tree at r1.
struct handed_on {
    const void *tree = nullptr;
    uint32_t window = 0; // the kernel window's first page
    const void *final_map = nullptr;
    uint64_t initrd_start = 0, initrd_end = 0;
    const char *command_line = nullptr;
    std::vector<fake::page_run> dtb_file_pages;
};

// Declares kept what a boot hands to the kernel, and fails the test when
// anything else is left: the kernel window, the tree's 2 MiB, the final map
// and the runtime map, the command line, the RAM disk, a "dtb=" file and
// the installed tables.  `expect_dtb_file` says whether a file's pages are
// to be among them.
handed_on keep_handed_on(const flow_run &run, bool expect_dtb_file);

// After a failed boot only the installed tables may be left; a
// memory-reservation record whose installation failed is left too.
void expect_only_tables_left();

// The configuration tables that the stub installed, in their order (the
// firmware's own left out).
std::vector<EFI_GUID> installed_guids();
bool same_guids(const std::vector<EFI_GUID> &a, const std::vector<EFI_GUID> &b);

// The stub's entry line in SVC mode with the MMU on.
inline constexpr const char *entry_line = "Entering in SVC mode with MMU enabled";

// The tree's property, read as the kernel reads it.
std::optional<std::vector<uint8_t>> chosen_property(const void *tree, const char *name);
std::optional<std::string> chosen_string(const void *tree, const char *name);
uint64_t be64_value(const std::vector<uint8_t> &bytes);
