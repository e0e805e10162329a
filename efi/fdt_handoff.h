// The device tree the kernel receives on the UEFI road, and the way out of
// the boot services that goes with it.
#pragma once

#include "firmware.h"

// The kernel's tree is built in one page allocation of this size below
// 4 GiB and never grown.
constexpr uint32_t boot_fdt_buffer_size = 0x200000;

// The firmware's own tree (configuration table EFI_DTB_TABLE_GUID, the first
// entry with it), when its header is sound: *size then receives its
// totalsize.  Null without a table, silently, or with a message when the
// header is bad; *size is written only when a tree is returned.
[[nodiscard]] void *find_firmware_fdt(uint32_t *size);

// Builds the kernel's tree, leaves the boot services and sets the runtime
// services' virtual map.
//   fdt_address      the caller's tree variable; on EFI_SUCCESS it holds the
//                    address of the new, packed tree, otherwise it keeps its
//                    value
//   initrd_address, initrd_size
//                    the initial RAM disk (size 0: none)
//   command_line     8-bit and NUL-terminated, or null; "bootargs" only when
//                    not empty
//   source_fdt       the tree to copy (only its first tree, as its header
//                    describes it), or null for an empty one; only read,
//                    and refused when its blocks do not hold what its
//                    header and structure name
//   source_size      the bytes the caller holds there, or 0 when unknown
// The new tree has every node and property of the source, no reservation
// entries, and in "/chosen" the command line, the RAM disk's bounds, the
// system table's address and the final memory map's place and format.
// EFI_SUCCESS: the boot services are gone, and the tree, the final memory map
// and the runtime map are the kernel's (the virtual map step that follows
// cannot fail the boot).  Otherwise the boot services are still there,
// nothing this allocated is left, and the status is the failed map fetch's
// or EFI_LOAD_ERROR; the messages have been printed.
[[nodiscard]] EFI_STATUS build_boot_fdt_and_exit_firmware(EFI_HANDLE image, uint32_t *fdt_address,
                                                          uint64_t initrd_address, uint64_t initrd_size,
                                                          const char *command_line, const void *source_fdt,
                                                          uint32_t source_size);
