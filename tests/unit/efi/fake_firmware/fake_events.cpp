// The fake's events, timers and Stall.
#include "fake_events.h"

#include "fake_internal.h"

namespace fake {

namespace {

constexpr uint32_t EVT_NOTIFY_WAIT = 0x00000100u;
constexpr uint32_t EVT_NOTIFY_SIGNAL = 0x00000200u;
// create_event refuses a type with a bit outside this mask.
constexpr uint32_t known_event_types = EVT_TIMER | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;

// The live record of an event the stub passes; a failure of the test for one
// that was never made or is closed.
event_record *live_event(const service &which, EFI_EVENT event)
{
    event_record *record = event_of(event);
    if (!record) {
        ADD_FAILURE() << which.name << " on " << event << ", which is no event of this firmware";
        return nullptr;
    }
    // Closed records stay in the list, which is how a use after closing is told apart from a
    // pointer that was never an event.
    if (record->closed) {
        ADD_FAILURE() << which.name << " on " << record->name << ", which was closed";
        return nullptr;
    }
    return record;
}

// A firmware event is asked through its callback at each check. Any other event counts as
// signalled while a timer setting is present, whatever its trigger time, so a plain event never
// does.
bool is_signalled(const event_record &e)
{
    if (e.signalled)
        return e.signalled();
    return e.timer_kind.has_value();
}

EFI_STATUS create_event(uint32_t type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function, void *notify_context,
                        EFI_EVENT *event)
{
    EFI_STATUS status;
    if (intercept(CreateEvent, status))
        return status;
    // A notify function is required only with one of the notify bits: EVT_TIMER alone passes
    // without one, 0x200 does not. On refusal no record is made and *event is not written.
    if (!event || (type & ~known_event_types) != 0 ||
        ((type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) && !notify_function))
        return EFI_INVALID_PARAMETER;
    event_state &state = events();
    // The handle given out is the record's address, so records must not move. Adding at the end of
    // a deque keeps existing elements in place, which a vector would not.
    event_record &record = state.events.emplace_back();
    // The size already includes the new record and any firmware events, so after one firmware
    // event the first created one is "event 2".
    record.name = "event " + std::to_string(state.events.size());
    record.type = type;
    record.notify_tpl = notify_tpl;
    record.notify_function = notify_function;
    record.notify_context = notify_context;
    *event = &record;
    return EFI_SUCCESS;
}

EFI_STATUS set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t trigger_time)
{
    EFI_STATUS status;
    if (intercept(SetTimer, status, {.handle = event}))
        return status;
    event_record *record = live_event(SetTimer, event);
    // An unknown or closed event has already failed the test in live_event, while a live event
    // that is no timer only gets the error status.
    if (!record || !(record->type & EVT_TIMER) || type > TimerRelative)
        return EFI_INVALID_PARAMETER;
    if (type == TimerCancel) {
        record->timer_kind.reset();
    } else {
        record->timer_kind = type;
        record->trigger_time = trigger_time;
    }
    return EFI_SUCCESS;
}

EFI_STATUS wait_for_event(UINTN count, EFI_EVENT *list, UINTN *index)
{
    EFI_STATUS status;
    if (intercept(WaitForEvent, status))
        return status;
    if (count == 0 || !list || !index)
        return EFI_INVALID_PARAMETER;
    event_state &state = events();
    // The list is stored before its events are checked, so waits also holds calls refused for a
    // bad event, but not intercepted calls or those with bad arguments.
    state.waits.emplace_back(list, list + count);
    for (UINTN i = 0; i < count; ++i) {
        const event_record *record = live_event(WaitForEvent, list[i]);
        // An event with EVT_NOTIFY_SIGNAL cannot be waited for. The index tells the caller which
        // entry was refused.
        if (!record || (record->type & EVT_NOTIFY_SIGNAL)) {
            *index = i;
            return EFI_INVALID_PARAMETER;
        }
    }
    // Scripted answers come after the checks, so a script does not hide a misused event. Each call
    // takes one answer, and its index is not compared with count.
    if (!state.scripted_waits.empty()) {
        const wait_answer answer = state.scripted_waits.front();
        state.scripted_waits.pop_front();
        *index = answer.index;
        return answer.status;
    }
    // The dereference relies on the loop above, which has returned already if an entry has no
    // record.
    for (UINTN i = 0; i < count; ++i)
        if (is_signalled(*event_of(list[i]))) {
            *index = i;
            return EFI_SUCCESS;
        }
    // Nothing can signal an event while this call runs, so the fake fails the test instead of
    // hanging.
    ADD_FAILURE() << "WaitForEvent would wait for ever: none of its " << count << " events can be signalled";
    return EFI_UNSUPPORTED;
}

EFI_STATUS close_event(EFI_EVENT event)
{
    EFI_STATUS status;
    if (intercept(CloseEvent, status, {.handle = event}))
        return status;
    event_record *record = live_event(CloseEvent, event);
    if (!record)
        return EFI_INVALID_PARAMETER;
    if (record->firmware_owned) {
        ADD_FAILURE() << "the stub closed " << record->name << ", which belongs to the firmware";
        return EFI_INVALID_PARAMETER;
    }
    // The record is only marked, not erased, so later calls and finish() can still see it.
    record->closed = true;
    return EFI_SUCCESS;
}

EFI_STATUS stall(UINTN microseconds)
{
    EFI_STATUS status;
    if (intercept(Stall, status))
        return status;
    events().stalls.push_back(microseconds);
    return EFI_SUCCESS;
}

} // namespace

// Reports each open event separately by name. Firmware events are exempt, since close_event does
// not let the stub close them.
void event_state::finish()
{
    for (const event_record &e : events)
        if (!e.firmware_owned && !e.closed)
            ADD_FAILURE() << e.name << " (made by CreateEvent) was never closed";
}

void set_up_events()
{
    EFI_BOOT_SERVICES &bs = current().boot_services;
    bs.CreateEvent = create_event;
    bs.SetTimer = set_timer;
    bs.WaitForEvent = wait_for_event;
    bs.CloseEvent = close_event;
    bs.Stall = stall;
}

event_state &events()
{
    return extension<event_state>();
}

EFI_EVENT add_firmware_event(std::string name, std::function<bool()> signalled)
{
    event_record &record = events().events.emplace_back();
    record.name = std::move(name);
    // This type lets the event through the check in wait_for_event, while set_timer refuses it for
    // lack of EVT_TIMER.
    record.type = EVT_NOTIFY_WAIT;
    record.firmware_owned = true;
    record.signalled = std::move(signalled);
    return &record;
}

void script_wait_for_event(EFI_STATUS status, UINTN index)
{
    events().scripted_waits.push_back({status, index});
}

event_record *event_of(EFI_EVENT event)
{
    // The pointer is only compared, never followed, so null or a stray address simply finds
    // nothing. Closed records are found too, and callers must check for them.
    for (event_record &e : events().events)
        if (&e == event)
            return &e;
    return nullptr;
}

} // namespace fake
