// Storing the Secure Boot variables.
#include "fake_secure_boot.h"

namespace fake {

namespace {

void store(const char16_t *name, const EFI_GUID &vendor, const std::optional<stored_value> &value)
{
    // No value means no call at all: a variable stored earlier keeps its value rather than being
    // deleted.
    if (value)
        set_variable(name, vendor, value->attributes, value->data);
}

} // namespace

void set_secure_boot_variables(const secure_boot_variables &variables)
{
    // The first two share the global vendor GUID; MokSBStateRT has its own.
    store(u"SecureBoot", EFI_GLOBAL_VARIABLE, variables.secure_boot);
    store(u"SetupMode", EFI_GLOBAL_VARIABLE, variables.setup_mode);
    store(u"MokSBStateRT", MOK_VARIABLES_VENDOR_GUID, variables.mok_sb_state_rt);
}

} // namespace fake
