// The key wait with a time-out, against the fake's console input and events.
#include <gtest/gtest.h>

#include "console_input.h"
#include "fake_firmware/fake_events.h"
#include "fake_firmware/fake_firmware.h"
#include "fake_firmware/fake_text_input.h"
#include "system_table.h"

namespace {

class KeyWait : public FakeFirmwareTest {
protected:
    // The base SetUp starts the fake that the text input is then added to, so it runs first.
    void SetUp() override
    {
        FakeFirmwareTest::SetUp();
        fake::set_up_text_input();
    }

    // The one event the wait made.
    const fake::event_record &timer()
    {
        // Events marked firmware_owned belong to the fake, so the first other one is the timer.
        for (const fake::event_record &e : fake::events().events)
            if (!e.firmware_owned)
                return e;
        ADD_FAILURE() << "no timer event was made";
        return fake::events().events.front();
    }

    // Filled with a pattern no test presses, so a key that was never stored can be recognised.
    EFI_INPUT_KEY key{0xeeee, 0xeeee};
};

TEST_F(KeyWait, KeyBeforeTheTimer)
{
    fake::press_key(u'q', 0x17);
    EXPECT_EQ(read_key_with_timeout(10000000, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'q');
    EXPECT_EQ(key.ScanCode, 0x17);
    EXPECT_TRUE(fake::text_input().waiting.empty());

    ASSERT_EQ(fake::events().waits.size(), 1u);
    ASSERT_EQ(fake::events().waits[0].size(), 2u);
    EXPECT_EQ(fake::events().waits[0][0], system_table->ConIn->WaitForKey) << "the key first, then the timer";
    EXPECT_EQ(timer().type, EVT_TIMER);
    EXPECT_EQ(timer().notify_function, nullptr);
    EXPECT_EQ(timer().timer_kind, TimerRelative);
    // The argument 10000000 is multiplied by ten, which makes it a count of microseconds: 10
    // seconds.
    EXPECT_EQ(timer().trigger_time, 100000000u) << "100 ns units";
    EXPECT_TRUE(timer().closed);
    EXPECT_EQ(fake::call_names(), (std::vector<std::string>{"CreateEvent", "SetTimer", "WaitForEvent",
                                                            "ConIn.ReadKeyStroke", "CloseEvent"}));
}

TEST_F(KeyWait, TimerFirstIsATimeOut)
{
    // No key is pressed, so the fake's wait ends with the timer.
    EXPECT_EQ(read_key_with_timeout(10000000, &key), EFI_TIMEOUT);
    EXPECT_EQ(key.UnicodeChar, 0xeeee) << "no key stored";
    EXPECT_EQ(fake::calls(fake::ReadKeyStroke), 0u);
    EXPECT_TRUE(timer().closed);
}

TEST_F(KeyWait, TriggerTimeIsA64BitProduct)
{
    // Ten times 4294967295 needs 64 bits; a 32-bit product would wrap to 4294967286.
    EXPECT_EQ(read_key_with_timeout(0xffffffffu, &key), EFI_TIMEOUT);
    EXPECT_EQ(timer().trigger_time, 42949672950ull);
}

TEST_F(KeyWait, AnyIndexButTheKeysIsTheTimer)
{
    fake::press_key(u'x');
    // Index 0 is the key event. A key is left waiting to show that 7, an index outside the two
    // events, does not lead to a read.
    fake::script_wait_for_event(EFI_SUCCESS, 7);
    EXPECT_EQ(read_key_with_timeout(1000, &key), EFI_TIMEOUT);
    EXPECT_EQ(fake::text_input().waiting.size(), 1u) << "the key was not read";
}

TEST_F(KeyWait, ReadKeyStrokeStatusIsTheResult)
{
    fake::script_wait_for_event(EFI_SUCCESS, 0); // signalled, yet no key
    // The failing read's own status must come through, not a time-out, and the timer is closed all
    // the same.
    EXPECT_EQ(read_key_with_timeout(1000, &key), fake::EFI_NOT_READY);
    EXPECT_TRUE(timer().closed);
}

TEST_F(KeyWait, WithoutConsoleInputNothingIsCalled)
{
    fake::remove_text_input();
    EXPECT_EQ(read_key_with_timeout(1000, &key), EFI_UNSUPPORTED);
    EXPECT_TRUE(fake::call_names().empty());
}

TEST_F(KeyWait, FailuresCloseTheTimer)
{
    struct failure_case {
        const fake::service *service;
        std::vector<std::string> calls;
    };
    // Once CreateEvent has succeeded, each way out ends in CloseEvent. If it failed, there is no
    // event to close.
    const failure_case cases[] = {
        {&fake::CreateEvent, {"CreateEvent"}},
        {&fake::SetTimer, {"CreateEvent", "SetTimer", "CloseEvent"}},
        {&fake::WaitForEvent, {"CreateEvent", "SetTimer", "WaitForEvent", "CloseEvent"}},
        {&fake::ReadKeyStroke, {"CreateEvent", "SetTimer", "WaitForEvent", "ConIn.ReadKeyStroke", "CloseEvent"}},
    };
    for (const failure_case &c : cases) {
        fake::start();
        fake::set_up_text_input();
        // Without a waiting key the wait would end with the timer, and the ReadKeyStroke case
        // would never get that far.
        fake::press_key(u'k');
        fake::fail(*c.service, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(read_key_with_timeout(1000, &key), EFI_OUT_OF_RESOURCES) << c.service->name;
        EXPECT_EQ(fake::call_names(), c.calls) << c.service->name;
    }
}

} // namespace
