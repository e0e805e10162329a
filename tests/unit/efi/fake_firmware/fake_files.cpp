// The fake's simple file system and file protocol over in-memory files.
#include "fake_files.h"

#include <algorithm>

#include "fake_internal.h"

namespace fake {

namespace {

constexpr uint64_t file_protocol_revision = 0x00010000;
constexpr uint64_t file_system_revision = 0x00010000;
constexpr uint64_t file_attribute_read_only = 0x1;
constexpr uint64_t file_attribute_directory = 0x10;
// The high bit marks an error in a 32-bit EFI_STATUS, so a caller that tests for errors sees this
// as one.
constexpr EFI_STATUS write_protected = 0x80000008u;

// The order must be that of the record: a trap's offset is first_offset + 4 * index, so a swapped
// pair would report the wrong service.
constexpr const char *file_names[] = {"Open",    "Close",   "Delete", "Read",   "Write",  "GetPosition", "SetPosition",
                                      "GetInfo", "SetInfo", "Flush",  "OpenEx", "ReadEx", "WriteEx",     "FlushEx"};
constexpr slot_names file_slots{"EFI_FILE_PROTOCOL", offsetof(EFI_FILE_PROTOCOL, Open), file_names,
                                std::size(file_names)};
// The names must reach exactly to the end of the record: 14 names cover 56 bytes from Open on. A
// slot left out would stay null instead of becoming a trap.
static_assert(file_slots.first_offset + 4 * file_slots.count == sizeof(EFI_FILE_PROTOCOL));

constexpr const char *file_system_names[] = {"OpenVolume"};
constexpr slot_names file_system_slots{"EFI_SIMPLE_FILE_SYSTEM_PROTOCOL",
                                       offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume), file_system_names,
                                       std::size(file_system_names)};

// One open handle: a root directory (no file) or a file.
struct file_handle {
    EFI_FILE_PROTOCOL protocol;
    // Points into file_system_state::files; null marks a root.
    const file_spec *file;
    uint64_t position = 0;
    // Counted per handle, so a file opened again starts its script of reads from the beginning.
    size_t reads_done = 0;
    bool open = true;
};

struct file_system_state {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
    EFI_HANDLE device = nullptr;
    // Both lists are deques because appending leaves existing elements in place: handles point to
    // files, and the stub holds the addresses of the handles' protocol records.
    std::deque<file_spec> files;
    std::deque<file_handle> handles;
    file_system_ledger ledger;
    bool volume_without_root = false;

    // Called through the extension slot when the fake stops, so a handle the stub forgot fails the
    // test there.
    void finish()
    {
        for (const file_handle &h : handles)
            if (h.open)
                ADD_FAILURE() << (h.file ? "file " + std::string(h.file->name.begin(), h.file->name.end())
                                         : std::string("a root directory"))
                              << " was left open";
    }
};

file_system_state &state()
{
    return extension<file_system_state>();
}

// The open handle behind `self`, or null after a failure of the test.
file_handle *handle_of(const service &which, EFI_FILE_PROTOCOL *self)
{
    // Compares addresses only and never reads through `self`, so a stray pointer is reported
    // rather than followed. Closed handles stay in the list, which lets a second Close be told
    // from an unknown pointer.
    for (file_handle &h : state().handles)
        if (&h.protocol == self) {
            if (!h.open)
                ADD_FAILURE() << which.name << " on a handle that was closed before";
            return h.open ? &h : nullptr;
        }
    ADD_FAILURE() << which.name << " on " << self << ", which is no file handle of this firmware";
    return nullptr;
}

std::u16string info_name_of(const file_handle &h)
{
    // A root has an empty name, so its info is the fixed part and a lone terminator.
    return h.file ? h.file->info_name.value_or(h.file->name) : std::u16string();
}

// Declared ahead because new_handle() stores these functions, while file_open() itself reaches
// new_handle() through open_file().
EFI_STATUS file_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **new_handle, const CHAR16 *name, uint64_t mode,
                     uint64_t attributes);
EFI_STATUS file_close(EFI_FILE_PROTOCOL *self);
EFI_STATUS file_read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer);
EFI_STATUS file_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, void *buffer);

// Only a root opens files: the volume has no directories.
EFI_FILE_PROTOCOL *new_handle(const file_spec *file)
{
    file_handle &h = state().handles.emplace_back(file_handle{{}, file});
    // Traps go in first; filling them later would overwrite the services set below.
    fill_with_traps<file_slots>(&h.protocol);
    h.protocol.Revision = file_protocol_revision;
    h.protocol.Close = file_close;
    h.protocol.GetInfo = file_get_info;
    // A root keeps the trap for Read, which is why file_read() can use h->file without a null
    // check.
    if (file)
        h.protocol.Read = file_read;
    else
        h.protocol.Open = file_open;
    ++state().ledger.open_handles;
    return &h.protocol;
}

EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root)
{
    EFI_STATUS status;
    if (intercept(OpenVolume, status, {.handle = self}))
        return status;
    EXPECT_EQ(self, &state().protocol) << "OpenVolume called on another protocol instance";
    if (!root)
        return EFI_INVALID_PARAMETER;
    ++state().ledger.volumes_opened;
    *root = state().volume_without_root ? nullptr : new_handle(nullptr);
    return EFI_SUCCESS;
}

EFI_STATUS open_file(const CHAR16 *name, uint64_t mode, EFI_FILE_PROTOCOL **new_file)
{
    if (!name || !new_file)
        return EFI_INVALID_PARAMETER;
    // Compares the whole mode, so read combined with write or create is refused too, before the
    // name is looked up.
    if (mode != EFI_FILE_MODE_READ)
        return write_protected;
    // Names must match unit for unit, case and backslashes included; of two files with the same
    // name the first one added is opened.
    for (const file_spec &f : state().files)
        if (f.name == name) {
            *new_file = new_handle(&f);
            return EFI_SUCCESS;
        }
    return EFI_NOT_FOUND;
}

EFI_STATUS file_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **new_file, const CHAR16 *name, uint64_t mode,
                     uint64_t attributes)
{
    EFI_STATUS status;
    if (intercept(FileOpen, status, {.handle = self}))
        return status;
    if (!handle_of(FileOpen, self))
        return EFI_INVALID_PARAMETER;
    status = open_file(name, mode, new_file);
    // Refused opens are recorded with their status as well, and a null name as an empty one.
    // Injected failures and bad handles return earlier and leave no entry.
    state().ledger.opens.push_back({name ? name : u"", mode, attributes, status});
    return status;
}

EFI_STATUS file_close(EFI_FILE_PROTOCOL *self)
{
    EFI_STATUS status;
    if (intercept(FileClose, status, {.handle = self}))
        return status;
    file_handle *h = handle_of(FileClose, self);
    if (!h)
        return EFI_INVALID_PARAMETER;
    // The record is only marked, not removed, so later calls on it can be recognised.
    h->open = false;
    ++state().ledger.closes;
    --state().ledger.open_handles;
    return EFI_SUCCESS;
}

EFI_STATUS file_read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer)
{
    EFI_STATUS status;
    if (intercept(FileRead, status, {.handle = self}))
        return status;
    file_handle *h = handle_of(FileRead, self);
    // A null buffer is accepted for a read of zero bytes.
    if (!h || !size || (*size && !buffer))
        return EFI_INVALID_PARAMETER;
    state().ledger.read_requests.push_back(*size);
    // Checks the full size asked for, even when the file has fewer bytes left to give.
    check_output_buffer(FileRead, buffer, *size);
    const std::vector<read_answer> &script = h->file->reads;
    // Past the end of the script, the answer allows the whole request and adds nothing.
    const read_answer answer = h->reads_done < script.size() ? script[h->reads_done] : read_answer{*size};
    ++h->reads_done;
    const uint64_t left = h->file->data.size() - std::min<uint64_t>(h->position, h->file->data.size());
    // With 10 bytes of data, position 8, a request of 4 and an answer of {3, 5}, 2 bytes are left
    // and given, and the size reported is 7. At the end of the data this gives 0, still with
    // EFI_SUCCESS.
    const UINTN given = static_cast<UINTN>(std::min<uint64_t>({*size, left, answer.most}));
    if (given)
        std::memcpy(buffer, h->file->data.data() + h->position, given);
    // Moves by the bytes really copied; `extra` does not shift the next read.
    h->position += given;
    *size = given + answer.extra;
    return EFI_SUCCESS;
}

// The fixed part, then the name and its terminator, written only when the
// whole of it fits the buffer.
EFI_STATUS file_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, void *buffer)
{
    EFI_STATUS status;
    if (intercept(FileGetInfo, status, {.guid = type, .handle = self}))
        return status;
    const file_handle *h = handle_of(FileGetInfo, self);
    if (!h || !type || !size)
        return EFI_INVALID_PARAMETER;
    if (!same_guid(*type, EFI_FILE_INFO_ID))
        return EFI_UNSUPPORTED;
    const std::u16string name = info_name_of(*h);
    // For u"a.dtb" the name takes 6 units, 12 bytes, after the fixed part.
    const UINTN needed = static_cast<UINTN>(sizeof(EFI_FILE_INFO) + (name.size() + 1) * sizeof(CHAR16));
    // Comes before the buffer check so that a caller can ask for the size with a null buffer and
    // size 0.
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!buffer)
        return EFI_INVALID_PARAMETER;
    check_output_buffer(FileGetInfo, buffer, *size);
    EFI_FILE_INFO info = {};
    info.Size = needed;
    // A test's file_size changes only what is reported here; Read still goes by the data.
    info.FileSize = h->file ? h->file->file_size.value_or(h->file->data.size()) : 0;
    // Rounds up to whole pages: 5000 becomes 8192. The mask is 64 bits wide so that the upper half
    // of the size survives.
    info.PhysicalSize = (info.FileSize + EFI_PAGE_SIZE - 1) & ~uint64_t{EFI_PAGE_SIZE - 1};
    info.Attribute = h->file ? file_attribute_read_only : file_attribute_directory;
    std::memcpy(buffer, &info, sizeof info);
    std::memcpy(static_cast<uint8_t *>(buffer) + sizeof info, name.c_str(), (name.size() + 1) * sizeof(CHAR16));
    *size = needed;
    return EFI_SUCCESS;
}

} // namespace

EFI_HANDLE install_image_volume()
{
    file_system_state &s = state();
    fill_with_traps<file_system_slots>(&s.protocol);
    s.protocol.Revision = file_system_revision;
    s.protocol.OpenVolume = open_volume;
    s.device = add_handle("image volume");
    install_protocol(s.device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &s.protocol);
    // Lets the stub find the volume by way of its own loaded image.
    loaded_image().DeviceHandle = s.device;
    return s.device;
}

void add_file(file_spec file)
{
    state().files.push_back(std::move(file));
}

const file_system_ledger &file_system()
{
    return state().ledger;
}

void open_volume_without_root()
{
    state().volume_without_root = true;
}

std::vector<uint8_t> pattern_bytes(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    // Adding 1 keeps the start value from being 0 for seed 0. The arithmetic is unsigned and
    // wraps, so the same seed gives the same bytes on every run, and a shorter pattern is a prefix
    // of a longer one.
    uint32_t x = 0x9e3779b9u * (seed + 1u);
    for (uint8_t &b : bytes) {
        x = x * 1103515245u + 12345u;
        // Takes the top byte, since the low bits of such a generator repeat after short periods.
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

} // namespace fake
