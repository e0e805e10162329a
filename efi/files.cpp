// Loading the files that the load options name.
#include "files.h"

#include "console.h"
#include "freestanding.h"
#include "memory.h"
#include "options.h"
#include "system_table.h"

namespace {

constexpr uint32_t longest_name = 255;
// The most bytes that whole pages below 4 GiB hold: addresses and sizes are
// 32-bit, so a larger total would be cut or its page count would wrap.
constexpr uint32_t largest_block = 0xfffff000;

// The part of the load options not yet scanned.
struct option_scan {
    const CHAR16 *units;
    uint32_t remaining;
};

// The pages that hold the files so far.  `allocated` is the size the pages
// were allocated for, which is what releasing them needs.
struct file_block {
    uint32_t address;
    uint32_t size;
    uint32_t allocated;
};

struct page_limits {
    uint32_t soft, hard;
};

bool is_separator(CHAR16 unit)
{
    return unit == u'/' || unit == u'\\';
}

bool ends_name(CHAR16 unit)
{
    return unit == 0 || unit == u'\n' || unit == u' ';
}

uint32_t pages_of(uint32_t bytes)
{
    return bytes / EFI_PAGE_SIZE + (bytes % EFI_PAGE_SIZE ? 1 : 0);
}

void *at_address(uint32_t address)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

// Finds the next occurrence of the option, copies the name after it into
// `name` and moves the scan past what it took.  False when there is none.
bool next_file_name(option_scan &scan, const CHAR16 *option, uint32_t option_units, CHAR16 *name)
{
    for (uint32_t i = 0; i + option_units < scan.remaining; ++i) {
        if (memcmp(scan.units + i, option, option_units * sizeof(CHAR16)) != 0)
            continue;
        uint32_t j = i + option_units;
        while (j < scan.remaining && is_separator(scan.units[j]))
            ++j;
        uint32_t length = 0;
        while (length < longest_name && j < scan.remaining) {
            const CHAR16 unit = scan.units[j++];
            if (ends_name(unit))
                break;
            name[length++] = unit == u'/' ? u'\\' : unit;
        }
        name[length] = 0;
        scan.units += j;
        scan.remaining -= j;
        return true;
    }
    return false;
}

// A success without the file system's interface, or without a root, leaves
// nothing to read files through.
EFI_STATUS open_image_volume(const EFI_LOADED_IMAGE_PROTOCOL *image, EFI_FILE_PROTOCOL **root)
{
    void *interface = nullptr;
    EFI_STATUS status = system_table->BootServices->HandleProtocol(image->DeviceHandle,
                                                                   &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface);
    if (status == EFI_SUCCESS && !interface)
        status = EFI_NOT_FOUND;
    if (status != EFI_SUCCESS) {
        log_message("\0013ERROR: Failed to handle fs_proto\n");
        return status;
    }
    auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
    status = fs->OpenVolume(fs, root);
    if (status == EFI_SUCCESS && !*root)
        status = EFI_NOT_FOUND;
    if (status != EFI_SUCCESS)
        log_message("\0013ERROR: Failed to open volume\n");
    return status;
}

// The total with a file of `file_size` bytes added, unless it passes the
// largest block.
bool total_with(uint32_t total, uint64_t file_size, uint32_t &new_total)
{
    if (file_size > largest_block - total)
        return false;
    new_total = total + static_cast<uint32_t>(file_size);
    return true;
}

EFI_STATUS allocate_below_limits(uint32_t size, uint32_t &address, const page_limits &limits)
{
    if (limits.soft < limits.hard) {
        const EFI_STATUS status = allocate_pages_below(size, &address, limits.soft);
        if (status != EFI_OUT_OF_RESOURCES)
            return status;
    }
    return allocate_pages_below(size, &address, limits.hard);
}

// Makes the block hold `total` bytes: a larger block when the total needs
// more pages, with the bytes so far moved into it and the old pages
// released.  On failure the block is as it was.
EFI_STATUS make_room(file_block &block, uint32_t total, const page_limits &limits)
{
    if (pages_of(total) <= pages_of(block.size))
        return EFI_SUCCESS;
    uint32_t address;
    const EFI_STATUS status = allocate_below_limits(total, address, limits);
    if (status != EFI_SUCCESS)
        return status;
    if (block.allocated) {
        memcpy(at_address(address), at_address(block.address), block.size);
        free_page_range(block.allocated, block.address);
    }
    block.address = address;
    block.allocated = total;
    return EFI_SUCCESS;
}

// Reads `missing` bytes to `to`, as many Reads as the firmware needs.  A Read
// that gives nothing would repeat for ever, and one that claims more than it
// was asked for would send the next one past the block.
EFI_STATUS read_whole(EFI_FILE_PROTOCOL *file, uint32_t to, uint32_t missing)
{
    while (missing) {
        UINTN size = missing;
        const EFI_STATUS status = file->Read(file, &size, at_address(to));
        if (status != EFI_SUCCESS)
            return status;
        if (size == 0 || size > missing)
            return EFI_LOAD_ERROR;
        to += size;
        missing -= size;
    }
    return EFI_SUCCESS;
}

// Appends the open file to the block.  On failure the block holds what it
// held before, in the pages it has now, which the caller releases.
EFI_STATUS append_file(EFI_FILE_PROTOCOL *file, file_info_record &info, const page_limits &limits,
                       file_block &block)
{
    UINTN info_size = sizeof info;
    EFI_STATUS status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, &info);
    if (status != EFI_SUCCESS) {
        log_message("\0013ERROR: Failed to get file info\n");
        return status;
    }
    uint32_t total;
    status = total_with(block.size, info.info.FileSize, total) ? make_room(block, total, limits)
                                                                 : EFI_OUT_OF_RESOURCES;
    if (status != EFI_SUCCESS) {
        log_message("\0013ERROR: Failed to allocate memory for files\n");
        return status;
    }
    status = read_whole(file, block.address + block.size, total - block.size);
    if (status != EFI_SUCCESS) {
        log_message("\0013ERROR: Failed to read file\n");
        return status;
    }
    block.size = total;
    return EFI_SUCCESS;
}

EFI_STATUS load_file(EFI_FILE_PROTOCOL *root, file_info_record &info, const page_limits &limits, file_block &block)
{
    EFI_FILE_PROTOCOL *file;
    EFI_STATUS status = root->Open(root, &file, info.name, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
        log_message("\0013ERROR: Failed to open file: %ls\n", info.name);
        return status;
    }
    status = append_file(file, info, limits, block);
    file->Close(file);
    return status;
}

} // namespace

EFI_STATUS load_files_named_in_options(const EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option,
                                       uint32_t option_size, uint32_t soft_limit, uint32_t hard_limit,
                                       uint32_t *load_address, uint32_t *load_size)
{
    if (!load_address || !load_size)
        return EFI_INVALID_PARAMETER;

    const void *options = image->LoadOptions;
    uint32_t options_size = image->LoadOptionsSize;
    load_options_hook_noop(&options, &options_size);
    option_scan scan = {static_cast<const CHAR16 *>(options), options ? options_size / 2 : 0};

    const page_limits limits = {soft_limit, hard_limit};
    file_info_record info;
    EFI_FILE_PROTOCOL *root = nullptr;
    file_block block = {0, 0, 0};
    while (next_file_name(scan, option, option_size / 2, info.name)) {
        EFI_STATUS status = root ? EFI_SUCCESS : open_image_volume(image, &root);
        if (status != EFI_SUCCESS)
            return status;
        status = load_file(root, info, limits, block);
        if (status != EFI_SUCCESS) {
            root->Close(root);
            free_page_range(block.allocated, block.address);
            return status;
        }
    }

    *load_address = block.address; // 0 while nothing was allocated
    *load_size = block.size;
    if (root)
        root->Close(root);
    return EFI_SUCCESS;
}
