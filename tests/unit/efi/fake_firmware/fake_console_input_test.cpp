// The fake's events, Stall and console input: what WaitForEvent answers, and
// the misuse of events that the stub's tests rely on it to catch.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "fake_events.h"
#include "fake_firmware.h"
#include "fake_text_input.h"
#include "system_table.h"

namespace {

EFI_BOOT_SERVICES *bs()
{
    return system_table->BootServices;
}

// The type is EVT_TIMER alone, so CreateEvent accepts the null notify function. The timer is not
// signalled until SetTimer sets it, and the test that asked for it must close it before the fake
// stops.
EFI_EVENT new_timer()
{
    EFI_EVENT timer = nullptr;
    EXPECT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    return timer;
}

class FakeEvents : public FakeFirmwareTest {
protected:
    void SetUp() override
    {
        FakeFirmwareTest::SetUp();
        fake::set_up_text_input();
    }
};

TEST_F(FakeEvents, WaitAnswersTheFirstSignalledEvent)
{
    EFI_EVENT key = system_table->ConIn->WaitForKey;
    EFI_EVENT timer = new_timer(), idle = new_timer();
    EXPECT_EQ(bs()->SetTimer(timer, TimerRelative, 5), EFI_SUCCESS);
    UINTN index = 99;
    // The order matters, because the lowest signalled index wins: key is 0, idle is 1 and timer is
    // 2.
    EFI_EVENT list[] = {key, idle, timer};
    EXPECT_EQ(bs()->WaitForEvent(3, list, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 2u) << "no key waits, the idle timer was never set";

    // Key and timer are both signalled from here on, so the answer 0 shows that list order
    // decides.
    fake::press_key(u'a');
    EXPECT_EQ(bs()->WaitForEvent(3, list, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 0u);
    EFI_INPUT_KEY got{};
    EXPECT_EQ(system_table->ConIn->ReadKeyStroke(system_table->ConIn, &got), EFI_SUCCESS);
    EXPECT_EQ(got.UnicodeChar, u'a');
    EXPECT_EQ(system_table->ConIn->ReadKeyStroke(system_table->ConIn, &got), fake::EFI_NOT_READY);

    // Index 5 lies outside the three-entry list, which shows that a scripted answer is handed back
    // unchecked, even while the timer is signalled.
    fake::script_wait_for_event(EFI_SUCCESS, 5);
    EXPECT_EQ(bs()->WaitForEvent(3, list, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 5u);
    EXPECT_EQ(bs()->SetTimer(timer, TimerCancel, 0), EFI_SUCCESS);
    // Starting at list + 1 leaves only idle, never set, and timer, just cancelled, so no event can
    // end the wait.
    EXPECT_NONFATAL_FAILURE(bs()->WaitForEvent(2, list + 1, &index), "WaitForEvent would wait for ever");
    // The scripted wait and the failed one are recorded too, since the list is stored before an
    // answer is chosen.
    EXPECT_EQ(fake::events().waits.size(), 4u);

    EXPECT_EQ(bs()->CloseEvent(timer), EFI_SUCCESS);
    EXPECT_EQ(bs()->CloseEvent(idle), EFI_SUCCESS);
}

TEST_F(FakeEvents, MisusedEventsFailTheTest)
{
    EFI_EVENT timer = new_timer();
    EXPECT_EQ(bs()->CloseEvent(timer), EFI_SUCCESS);
    // The name is "event 2" because ConIn.WaitForKey already holds the first record and numbering
    // counts firmware events. A closed record is kept, so the fake can still name it.
    EXPECT_NONFATAL_FAILURE(bs()->CloseEvent(timer), "CloseEvent on event 2, which was closed");
    UINTN index;
    EXPECT_NONFATAL_FAILURE(bs()->WaitForEvent(1, &timer, &index), "WaitForEvent on event 2, which was closed");
    // The address of a local variable matches no record, so this takes the unknown-event path
    // rather than the closed one.
    EXPECT_NONFATAL_FAILURE(bs()->SetTimer(&index, TimerRelative, 1), "which is no event of this firmware");
    EXPECT_NONFATAL_FAILURE(bs()->CloseEvent(system_table->ConIn->WaitForKey),
                            "the stub closed ConIn.WaitForKey, which belongs to the firmware");
    EFI_EVENT plain = nullptr;
    EXPECT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
    EXPECT_EQ(bs()->SetTimer(plain, TimerRelative, 1), EFI_INVALID_PARAMETER) << "not a timer";
    // A refused CreateEvent makes no record and leaves plain as it was, so plain still refers to
    // event 3 below.
    EXPECT_EQ(bs()->CreateEvent(0x200, 8, nullptr, nullptr, &plain), EFI_INVALID_PARAMETER) << "no notify function";
    EXPECT_EQ(bs()->WaitForEvent(0, &plain, &index), EFI_INVALID_PARAMETER);
    // Only plain is still open. The closed timer and the firmware's key event add no failure,
    // which matters because the macro expects exactly one.
    EXPECT_NONFATAL_FAILURE(fake::stop(), "event 3 (made by CreateEvent) was never closed");
}

TEST_F(FakeEvents, StallRecordsAndTextInputCanBeAbsent)
{
    EXPECT_EQ(bs()->Stall(10), EFI_SUCCESS);
    EXPECT_EQ(bs()->Stall(20), EFI_SUCCESS);
    EXPECT_EQ(fake::events().stalls, (std::vector<UINTN>{10, 20}));
    fake::remove_text_input();
    EXPECT_EQ(system_table->ConIn, nullptr);
    EXPECT_EQ(system_table->ConsoleInHandle, nullptr);
}

} // namespace
