// Whether UEFI Secure Boot is in force, from the firmware's variables.  The
// boot flow loads a device tree named by "dtb=" only when it is not.
#pragma once

#include <stdint.h>

enum secure_boot_mode : uint32_t {
    secure_boot_unknown = 1,  // "SecureBoot" exists but could not be read
    secure_boot_disabled = 2, // not in force
    secure_boot_enabled = 3,  // in force
};

// Reads "SecureBoot" and "SetupMode" (global variables) and, when those say
// Secure Boot is on, "MokSBStateRT" of the first-stage loader, whose volatile
// value 1 switches it off for this boot.  Never fails: an absent "SecureBoot"
// is disabled, an unreadable one unknown (with an error message); a failed
// read of the others counts as the value that leaves Secure Boot in force.
// Prints "UEFI Secure Boot is enabled." when it is.
[[nodiscard]] secure_boot_mode query_secure_boot_mode();
