// The fake's LoadFile2: a handle with EFI_LOAD_FILE2_PROTOCOL and a device
// path (by default the vendor media node on which the RAM disk is offered),
// whose LoadFile answers a size query and a transfer as the test scripts.
#pragma once

#include "fake_firmware.h"

namespace fake {

inline constexpr service LoadFile2LoadFile{"LoadFile2.LoadFile"};

struct load_file2_script {
    std::vector<uint8_t> data;
    // What a call without a buffer big enough answers; with
    // EFI_BUFFER_TOO_SMALL the size of the data is reported with it.
    EFI_STATUS query_status = EFI_BUFFER_TOO_SMALL;
    // The byte count a transfer reports (the data's size by default); it
    // writes no more than that, the data and the buffer hold.
    std::optional<UINTN> transferred = {};
    EFI_STATUS transfer_status = EFI_SUCCESS;
};

struct load_file2_call {
    BOOLEAN boot_policy;
    UINTN size_in;
    const void *buffer;
    std::vector<uint8_t> file_path; // the first node FilePath points to (its 4-byte header)
    EFI_STATUS answered;
};

// The 24 bytes of the vendor media node with the RAM disk's GUID and the
// end node, typed from their numbers.
std::vector<uint8_t> initrd_media_path_bytes();

// A new handle with the protocol and the device path.
EFI_HANDLE install_load_file2(load_file2_script script, std::vector<uint8_t> device_path = initrd_media_path_bytes());
// Every LoadFile call, in order.
const std::vector<load_file2_call> &load_file2_calls();

} // namespace fake
