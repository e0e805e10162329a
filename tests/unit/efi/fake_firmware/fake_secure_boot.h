// The variables that tell whether Secure Boot is in force, as firmware and a
// first-stage Secure Boot loader store them.
#pragma once

#include "fake_firmware.h"

namespace fake {

constexpr uint32_t variable_boot_service_access = 0x2;
constexpr uint32_t variable_runtime_access = 0x4;
// Made for this boot only, as firmware makes "SecureBoot" and "SetupMode"
// and the loader "MokSBStateRT".
constexpr uint32_t volatile_variable = variable_boot_service_access | variable_runtime_access;
constexpr uint32_t non_volatile_variable = EFI_VARIABLE_NON_VOLATILE | volatile_variable;

struct stored_value {
    std::vector<uint8_t> data;
    uint32_t attributes = volatile_variable;
};

// Absent values are not stored.
struct secure_boot_variables {
    std::optional<stored_value> secure_boot = {};     // L"SecureBoot", EFI_GLOBAL_VARIABLE
    std::optional<stored_value> setup_mode = {};      // L"SetupMode", EFI_GLOBAL_VARIABLE
    std::optional<stored_value> mok_sb_state_rt = {}; // L"MokSBStateRT", MOK_VARIABLES_VENDOR_GUID
};

void set_secure_boot_variables(const secure_boot_variables &variables);

} // namespace fake
