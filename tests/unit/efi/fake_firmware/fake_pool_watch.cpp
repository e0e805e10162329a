// FreePool with a record of what each freed buffer held.
#include "fake_pool_watch.h"

namespace fake {

namespace {

struct pool_watch_state {
    std::vector<freed_buffer> freed;
};

EFI_STATUS free_pool_watched(void *buffer)
{
    firmware &fw = current();
    const auto block = fw.pool.find(buffer);
    std::optional<freed_buffer> record;
    // The contents are copied before the free, since the memory is gone afterwards. An unknown
    // pointer is never read; free_pool reports it.
    if (block != fw.pool.end()) {
        const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
        record = freed_buffer{buffer, block->second.type, {bytes, bytes + block->second.size}};
    }
    const EFI_STATUS status = free_pool(buffer);
    // A FreePool that was made to fail leaves no record.
    if (status == EFI_SUCCESS && record)
        extension<pool_watch_state>().freed.push_back(std::move(*record));
    return status;
}

} // namespace

void watch_pool_frees()
{
    extension<pool_watch_state>();
    // Only calls through the boot services table are recorded, not direct calls of free_pool.
    current().boot_services.FreePool = free_pool_watched;
}

const std::vector<freed_buffer> &freed_buffers() { return extension<pool_watch_state>().freed; }

} // namespace fake
