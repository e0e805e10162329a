// The initial RAM disk through LoadFile2.
#include "initrd.h"

#include "console.h"
#include "memory.h"
#include "system_table.h"

const initrd_media_path initrd_media_device_path = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, KOVRA_EFI_INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

namespace {

// The handle's LoadFile2 and the rest of the path, which the handle's own
// path does not cover and LoadFile is given.
struct initrd_source {
    EFI_LOAD_FILE2_PROTOCOL *load_file;
    EFI_DEVICE_PATH_PROTOCOL *rest;
};

EFI_STATUS find_initrd_source(initrd_source &source)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    // The firmware only moves the pointer along the path; it never writes
    // the path itself.
    source.rest = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(&initrd_media_device_path.vendor.Header);
    EFI_HANDLE handle;
    EFI_STATUS status = bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &source.rest, &handle);
    if (status != EFI_SUCCESS)
        return status;
    void *interface = nullptr;
    status = bs->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &interface);
    // A success without an interface offers no LoadFile to call: no RAM disk.
    if (status == EFI_SUCCESS && !interface)
        status = EFI_NOT_FOUND;
    source.load_file = static_cast<EFI_LOAD_FILE2_PROTOCOL *>(interface);
    return status;
}

// Asks for the size, allocates pages for it and loads into them.  A failed
// transfer releases exactly those pages, whatever count the firmware left
// behind; a count beyond them would tell the kernel of bytes nobody owns.
// `size` is what the pages were allocated for: a shorter transfer leaves
// them all allocated.
EFI_STATUS query_and_transfer(const initrd_source &source, uint32_t hard_limit, uint32_t &address, uint32_t &loaded,
                              UINTN &size)
{
    EFI_LOAD_FILE2_PROTOCOL *load_file = source.load_file;
    size = 0;
    if (load_file->LoadFile(load_file, source.rest, EFI_FALSE, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    const EFI_STATUS status = allocate_pages_below(size, &address, hard_limit);
    if (status != EFI_SUCCESS)
        return status;
    UINTN transferred = size;
    if (load_file->LoadFile(load_file, source.rest, EFI_FALSE, &transferred,
                            reinterpret_cast<void *>(static_cast<uintptr_t>(address))) != EFI_SUCCESS ||
        transferred > size) {
        free_page_range(size, address);
        return EFI_LOAD_ERROR;
    }
    loaded = transferred;
    return EFI_SUCCESS;
}

} // namespace

EFI_STATUS load_initrd_from_media_path(const EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t *load_address,
                                       uint32_t *load_size, uint32_t *allocated_size, uint32_t soft_limit,
                                       uint32_t hard_limit)
{
    (void)image;
    (void)soft_limit;
    if (!load_address || !load_size || !allocated_size)
        return EFI_INVALID_PARAMETER;

    initrd_source source;
    uint32_t address, loaded;
    UINTN allocated;
    EFI_STATUS status = find_initrd_source(source);
    if (status == EFI_SUCCESS)
        status = query_and_transfer(source, hard_limit, address, loaded, allocated);
    if (status == EFI_NOT_FOUND) {
        *load_size = 0;
        *load_address = 0;
        *allocated_size = 0;
        return EFI_SUCCESS;
    }
    if (status != EFI_SUCCESS)
        return status;

    *load_address = address;
    *load_size = loaded;
    *allocated_size = allocated;
    log_message("\0016Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path\n");
    return EFI_SUCCESS;
}
