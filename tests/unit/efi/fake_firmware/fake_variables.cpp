// The fake's variable store and GetVariable.
#include "fake_internal.h"

namespace fake {

namespace {

const variable *find_variable(const CHAR16 *name, const EFI_GUID &vendor)
{
    for (const variable &v : current().variables)
        if (v.name == name && same_guid(v.vendor, vendor))
            return &v;
    return nullptr;
}

} // namespace

void set_variable(std::u16string name, const EFI_GUID &vendor, uint32_t attributes, std::vector<uint8_t> data)
{
    for (variable &v : current().variables)
        if (v.name == name && same_guid(v.vendor, vendor)) {
            v.attributes = attributes;
            v.data = std::move(data);
            return;
        }
    current().variables.push_back({std::move(name), vendor, attributes, std::move(data)});
}

// As the firmware interface defines it; the attributes are reported with
// EFI_BUFFER_TOO_SMALL too.
EFI_STATUS get_variable(const CHAR16 *name, const EFI_GUID *vendor, uint32_t *attributes, UINTN *size, void *data)
{
    EFI_STATUS status;
    if (intercept(GetVariable, status, {.guid = vendor, .variable = name}))
        return status;
    if (!name || !vendor || !size)
        return EFI_INVALID_PARAMETER;
    const variable *v = find_variable(name, *vendor);
    if (!v)
        return EFI_NOT_FOUND;
    if (attributes)
        *attributes = v->attributes;
    const UINTN length = static_cast<UINTN>(v->data.size());
    if (*size < length) {
        *size = length;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!data)
        return EFI_INVALID_PARAMETER;
    check_output_buffer(GetVariable, data, *size);
    if (length) // a value of no byte has no data to copy from
        std::memcpy(data, v->data.data(), length);
    *size = length;
    return EFI_SUCCESS;
}

void install_variable_services(firmware &fw)
{
    fw.runtime_services.GetVariable = get_variable;
}

} // namespace fake
