/*
 * Checks how the Secure Boot mode follows from the variables SecureBoot, SetupMode and
 * MokSBStateRT, and which console line comes with it. A case stores its variables in a freshly
 * started fake firmware, may make one read fail, and then compares the mode, the number of
 * GetVariable calls and the console text. The number of calls shows how far the query went before
 * it had its answer. The level limit for messages is a global shared by the tests, so the fixture
 * puts it back after each one.
 */
#include <gtest/gtest.h>

#include <string>

#include "console.h"
#include "fake_firmware/fake_firmware.h"
#include "fake_firmware/fake_secure_boot.h"
#include "secure_boot.h"

namespace {

using fake::non_volatile_variable;
using fake::stored_value;

constexpr EFI_STATUS device_error = 0x80000007u;
const char16_t *const error_line = u"EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";
const char16_t *const enabled_line = u"EFI stub: UEFI Secure Boot is enabled.\r\n";

// Volatile unless told otherwise, which matters for MokSBStateRT: byte(1) turns the mode to
// disabled, while the same value with the non-volatile attribute is ignored.
stored_value byte(uint8_t value, uint32_t attributes = fake::volatile_variable)
{
    return {{value}, attributes};
}

class SecureBoot : public FakeFirmwareTest {
protected:
    void TearDown() override
    {
        // MessagesFollowTheLevelLimit leaves its last limit, 4, behind; without this a later test
        // would miss the enabled line.
        message_level_limit = 7;
        FakeFirmwareTest::TearDown();
    }
};

TEST_F(SecureBoot, ModeFromTheThreeVariables)
{
    struct mode_case {
        const char *name;
        fake::secure_boot_variables variables;
        secure_boot_mode want;
        // One read when SecureBoot is absent, unreadable or too long; two when it is 0 or
        // SetupMode is 1; three when MokSBStateRT has to be asked.
        uint32_t reads; // GetVariable calls
        const char16_t *failing = nullptr; // a variable whose read fails
        bool mok_under_global_vendor = false;
    };
    // Needed to leave out SetupMode while still giving the MokSBStateRT that follows it; variables
    // missing at the end of a list are unset anyway.
    const std::optional<stored_value> absent;
    // MokSBStateRT disables the mode only as a readable, volatile single byte of 1 under its own
    // vendor. Any other form leaves the mode enabled, and so does a SetupMode that cannot be read
    // or has two bytes. Only a bad SecureBoot gives unknown.
    const mode_case cases[] = {
        {"nothing stored", {}, secure_boot_disabled, 1},
        {"SecureBoot 0", {byte(0), byte(0), byte(1)}, secure_boot_disabled, 2},
        {"setup mode", {byte(1), byte(1)}, secure_boot_disabled, 2},
        {"setup mode, non-volatile", {byte(1), byte(1, non_volatile_variable)}, secure_boot_disabled, 2},
        {"SetupMode 2 is no setup mode", {byte(1), byte(2)}, secure_boot_enabled, 3},
        {"SecureBoot 2, MokSBStateRT decides", {byte(2), byte(0), byte(1)}, secure_boot_disabled, 3},
        {"SetupMode absent, MokSBStateRT decides", {byte(1), absent, byte(1)}, secure_boot_disabled, 3},
        {"volatile MokSBStateRT 1", {byte(1), byte(0), byte(1)}, secure_boot_disabled, 3},
        {"non-volatile MokSBStateRT 1", {byte(1), byte(0), byte(1, non_volatile_variable)}, secure_boot_enabled, 3},
        {"MokSBStateRT 0", {byte(1), byte(0), byte(0)}, secure_boot_enabled, 3},
        {"MokSBStateRT 2", {byte(1), byte(0), byte(2)}, secure_boot_enabled, 3},
        {"MokSBStateRT two bytes", {byte(1), byte(0), stored_value{{1, 0}}}, secure_boot_enabled, 3},
        {"MokSBStateRT no byte", {byte(1), byte(0), stored_value{{}}}, secure_boot_enabled, 3},
        {"MokSBStateRT absent", {byte(1), byte(0)}, secure_boot_enabled, 3},
        {"MokSBStateRT of another vendor", {byte(1), byte(0)}, secure_boot_enabled, 3, nullptr, true},
        {"MokSBStateRT unreadable", {byte(1), byte(0), byte(1)}, secure_boot_enabled, 3, u"MokSBStateRT"},
        {"SetupMode two bytes", {byte(1), stored_value{{1, 0}}}, secure_boot_enabled, 3},
        {"SetupMode unreadable", {byte(1), byte(1)}, secure_boot_enabled, 3, u"SetupMode"},
        {"SecureBoot two bytes", {stored_value{{1, 0}}, byte(1), byte(1)}, secure_boot_unknown, 1},
        {"SecureBoot two zero bytes", {stored_value{{0, 0}}}, secure_boot_unknown, 1},
        {"SecureBoot unreadable", {byte(0)}, secure_boot_unknown, 1, u"SecureBoot"},
        // A value of no byte says nothing: taken as in force.
        {"SecureBoot no byte", {stored_value{{}}}, secure_boot_enabled, 3},
        {"SecureBoot no byte, setup mode", {stored_value{{}}, byte(1)}, secure_boot_disabled, 2},
    };
    for (const mode_case &c : cases) {
        fw = &fake::start();
        fake::set_secure_boot_variables(c.variables);
        // The right name under the wrong vendor: a lookup that ignored the GUID would find the 1
        // and report disabled.
        if (c.mok_under_global_vendor)
            fake::set_variable(u"MokSBStateRT", EFI_GLOBAL_VARIABLE, fake::volatile_variable, {1});
        if (c.failing)
            fake::fail(fake::GetVariable, device_error).for_variable(c.failing);
        EXPECT_EQ(query_secure_boot_mode(), c.want) << c.name;
        EXPECT_EQ(fake::calls(fake::GetVariable), c.reads) << c.name;
        // The disabled mode prints nothing, so its expected text is empty.
        const char16_t *line = c.want == secure_boot_unknown   ? error_line
                               : c.want == secure_boot_enabled ? enabled_line
                                                               : u"";
        EXPECT_EQ(fake::console_text(), line) << c.name;
    }
}

// "quiet" hides the enabled line (level 6), not the error (level 3).
TEST_F(SecureBoot, MessagesFollowTheLevelLimit)
{
    struct level_case {
        int32_t limit;
        fake::secure_boot_variables variables;
        const char16_t *line;
    };
    // Level 6 is hidden at limit 4 and shown at 7 and 10, while level 3 is still shown at 4. The
    // last case gets its error from a SecureBoot of two bytes.
    const level_case cases[] = {
        {4, {byte(1)}, u""},
        {7, {byte(1)}, enabled_line},
        {10, {byte(1)}, enabled_line},
        {4, {stored_value{{1, 1}}}, error_line},
    };
    for (const level_case &c : cases) {
        fw = &fake::start();
        message_level_limit = c.limit;
        fake::set_secure_boot_variables(c.variables);
        (void)query_secure_boot_mode();
        EXPECT_EQ(fake::console_text(), c.line) << c.limit;
    }
}

} // namespace
