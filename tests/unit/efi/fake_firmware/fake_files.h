// The fake's simple file system: one volume of in-memory files on the loaded
// image's device handle, with the file protocol's Open, Close, Read and
// GetInfo.  Reads can be scripted to come in chunks, to give nothing or to
// claim more than they gave; every handle must be closed once before the
// fake stops.
#pragma once

#include "fake_firmware.h"

namespace fake {

inline constexpr service OpenVolume{"SimpleFileSystem.OpenVolume"};
inline constexpr service FileOpen{"File.Open"};
inline constexpr service FileClose{"File.Close", service_kind::boot, released};
inline constexpr service FileRead{"File.Read"};
inline constexpr service FileGetInfo{"File.GetInfo"};

// How one Read of a file answers: it gives at most `most` bytes (0: none,
// with EFI_SUCCESS) and reports `extra` bytes more than it gave.
struct read_answer {
    UINTN most;
    UINTN extra = 0;
};

struct file_spec {
    std::u16string name; // as Open must be given it, e.g. u"boot\\a.dtb"
    std::vector<uint8_t> data;
    std::optional<uint64_t> file_size = {};       // GetInfo's FileSize; the data's size by default
    std::optional<std::u16string> info_name = {}; // GetInfo's name; `name` by default
    std::vector<read_answer> reads = {};          // the first Reads of each opening; later ones give all they are asked
};

struct file_open_call {
    std::u16string name;
    uint64_t mode;
    uint64_t attributes;
    EFI_STATUS answered;
};

struct file_system_ledger {
    uint32_t volumes_opened = 0;
    std::vector<file_open_call> opens;
    std::vector<UINTN> read_requests; // the size each Read was asked for
    uint32_t closes = 0;
    uint32_t open_handles = 0; // roots and files not closed yet
};

// A new handle with EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, made the loaded image's
// DeviceHandle.
EFI_HANDLE install_image_volume();
void add_file(file_spec file);
const file_system_ledger &file_system();
// From now on OpenVolume answers EFI_SUCCESS and leaves the root null.
void open_volume_without_root();

// A byte pattern of `size` bytes that differs with `seed`, for file data.
std::vector<uint8_t> pattern_bytes(size_t size, uint8_t seed);

} // namespace fake
