// The fake's way out: ExitBootServices with its map key, and the runtime
// services' SetVirtualAddressMap.
#include <algorithm>

#include "fake_internal.h"

namespace fake {

namespace {

// Between the memory-map read whose key ExitBootServices gets and the exit
// itself nothing may happen: any call could change the map.
void check_exit_window(const firmware &fw)
{
    if (!fw.map_read || fw.since_map.size() <= 1)
        return;
    std::string between;
    for (size_t i = 0; i + 1 < fw.since_map.size(); ++i)
        between += std::string(i ? ", " : "") + fw.since_map[i]->name;
    ADD_FAILURE() << "firmware calls between the final GetMemoryMap and ExitBootServices: " << between;
}

// Whether the descriptor describes a runtime region of the map: the same
// place, size and type as one of the fake's, which carries EFI_MEMORY_RUNTIME.
bool is_runtime_region(const firmware &fw, const EFI_MEMORY_DESCRIPTOR &d)
{
    if (!(d.Attribute & EFI_MEMORY_RUNTIME))
        return false;
    return std::any_of(fw.memory.begin(), fw.memory.end(), [&d](const memory_range &r) {
        return (r.attribute & EFI_MEMORY_RUNTIME) && r.start == d.PhysicalStart && r.pages == d.NumberOfPages &&
               r.type == d.Type;
    });
}

void check_virtual_map(const firmware &fw, const virtual_map_call &call)
{
    for (size_t at = 0, i = 0; at + sizeof(EFI_MEMORY_DESCRIPTOR) <= call.map.size();
         at += call.descriptor_size, ++i) {
        EFI_MEMORY_DESCRIPTOR d;
        std::memcpy(&d, call.map.data() + at, sizeof d);
        if (!is_runtime_region(fw, d))
            ADD_FAILURE() << "SetVirtualAddressMap entry " << i << " (type " << d.Type << ", 0x" << std::hex
                          << d.PhysicalStart << ", 0x" << d.NumberOfPages << " pages, attribute 0x" << d.Attribute
                          << ") describes no runtime region of the memory map";
    }
}

} // namespace

EFI_STATUS exit_boot_services(EFI_HANDLE image, UINTN map_key)
{
    EFI_STATUS status;
    if (intercept(ExitBootServices, status, {.handle = image}))
        return status;
    firmware &fw = current();
    check_exit_window(fw);
    if (image != image_handle()) {
        ADD_FAILURE() << "ExitBootServices for " << image << ", which is not the image's handle";
        return EFI_INVALID_PARAMETER;
    }
    if (map_key != fw.map_key)
        return EFI_INVALID_PARAMETER;
    fw.exited = true;
    if (fw.cpu_after_exit)
        fw.cpu = *fw.cpu_after_exit;
    return EFI_SUCCESS;
}

// Records every call with a copy of its map and answers with the status the
// test chose; firmware takes the map only once.
EFI_STATUS set_virtual_address_map(UINTN map_size, UINTN descriptor_size, uint32_t descriptor_version,
                                   EFI_MEMORY_DESCRIPTOR *map)
{
    EFI_STATUS status;
    if (intercept(SetVirtualAddressMap, status))
        return status;
    firmware &fw = current();
    virtual_map_call call = {map_size, descriptor_size, descriptor_version, {}, fw.virtual_map_status};
    if (map && map_size)
        call.map.assign(reinterpret_cast<const uint8_t *>(map), reinterpret_cast<const uint8_t *>(map) + map_size);
    if (!fw.exited)
        ADD_FAILURE() << "SetVirtualAddressMap called before a successful ExitBootServices";
    const bool again = !fw.virtual_map_calls.empty();
    if (again)
        call.answered = EFI_UNSUPPORTED;
    else if (descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) || descriptor_version != 1 ||
             map_size % descriptor_size || (map_size && !map))
        call.answered = EFI_INVALID_PARAMETER;
    else
        check_virtual_map(fw, call);
    fw.virtual_map_calls.push_back(std::move(call));
    return fw.virtual_map_calls.back().answered;
}

void install_exit_services(firmware &fw)
{
    fw.boot_services.ExitBootServices = exit_boot_services;
    fw.runtime_services.SetVirtualAddressMap = set_virtual_address_map;
}

} // namespace fake
