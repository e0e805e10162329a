// The Secure Boot state, as three firmware variables tell it.
#include "secure_boot.h"

#include "console.h"
#include "firmware.h"
#include "system_table.h"

namespace {

// Each name its own read-only array: a table of pointers to them would need
// relocations, which the image does not have.
constexpr CHAR16 secure_boot_name[] = u"SecureBoot";
constexpr CHAR16 setup_mode_name[] = u"SetupMode";
constexpr CHAR16 mok_state_name[] = u"MokSBStateRT";

// One byte of the variable into `value`, which keeps its value when the
// firmware gives nothing (a failure, or a value of 0 bytes).
EFI_STATUS read_variable_byte(const CHAR16 *name, const EFI_GUID &vendor, uint32_t *attributes, uint8_t &value)
{
    UINTN size = sizeof value;
    return system_table->RuntimeServices->GetVariable(name, &vendor, attributes, &size, &value);
}

} // namespace

secure_boot_mode query_secure_boot_mode()
{
    // Values that leave Secure Boot in force, should a read give no byte.
    uint8_t secure_boot = 1, setup_mode = 0, mok_state = 0;

    const EFI_STATUS status = read_variable_byte(secure_boot_name, EFI_GLOBAL_VARIABLE, nullptr, secure_boot);
    if (status == EFI_NOT_FOUND)
        return secure_boot_disabled;
    if (status != EFI_SUCCESS) {
        log_message("\0013ERROR: Could not determine UEFI Secure Boot status.\n");
        return secure_boot_unknown;
    }

    (void)read_variable_byte(setup_mode_name, EFI_GLOBAL_VARIABLE, nullptr, setup_mode);
    if (secure_boot == 0 || setup_mode == 1)
        return secure_boot_disabled;

    // Only a volatile value was made during this boot, by the loader that
    // started the stub; a non-volatile one may have been written from a
    // running system.
    uint32_t attributes = 0;
    if (read_variable_byte(mok_state_name, MOK_VARIABLES_VENDOR_GUID, &attributes, mok_state) == EFI_SUCCESS &&
        !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok_state == 1)
        return secure_boot_disabled;

    log_message("\0016UEFI Secure Boot is enabled.\n");
    return secure_boot_enabled;
}
