// The fake's events and time: CreateEvent, SetTimer, WaitForEvent,
// CloseEvent and Stall.  No time passes: a timer that is set has fired by the
// time anything waits for it, and Stall only records what it was asked.
//
//   fake::set_up_events();                        // the five boot services
//   EFI_EVENT key = fake::add_firmware_event("ConIn.WaitForKey", [] { return true; });
//   fake::script_wait_for_event(EFI_SUCCESS, 7);  // the next WaitForEvent answers index 7
//
// WaitForEvent answers with the first of its events that is signalled, in
// the order given: a firmware event when its test says so, a timer once
// SetTimer has set it.  The stub must close every event it made, and no
// other: an event left open when the fake stops fails the test, and so does
// a call on an event that was closed or never made.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_firmware.h"

namespace fake {

inline constexpr service CreateEvent{"CreateEvent"};
inline constexpr service SetTimer{"SetTimer"};
inline constexpr service WaitForEvent{"WaitForEvent"};
inline constexpr service CloseEvent{"CloseEvent", service_kind::boot, released};
inline constexpr service Stall{"Stall"};

struct event_record {
    std::string name; // "event 1" for those CreateEvent made
    uint32_t type = 0;
    EFI_TPL notify_tpl = 0;
    EFI_EVENT_NOTIFY notify_function = nullptr;
    void *notify_context = nullptr;
    bool firmware_owned = false;
    bool closed = false;
    // The last SetTimer: its kind and trigger time in 100 ns units; none
    // before the first call and after TimerCancel.
    std::optional<EFI_TIMER_DELAY> timer_kind;
    uint64_t trigger_time = 0;
    std::function<bool()> signalled; // firmware events only
};

struct wait_answer {
    EFI_STATUS status;
    UINTN index;
};

struct event_state {
    std::deque<event_record> events; // an EFI_EVENT is the address of its record
    std::deque<wait_answer> scripted_waits;
    std::vector<std::vector<EFI_EVENT>> waits; // the events of every WaitForEvent, in its order
    std::vector<UINTN> stalls;                 // the microseconds of every Stall
    void finish();
};

// Sets CreateEvent, SetTimer, WaitForEvent, CloseEvent and Stall in the boot
// services.
void set_up_events();
event_state &events();

// An event that belongs to the firmware (a protocol's own), signalled
// whenever `signalled` says so; the stub may wait for it but not close it.
EFI_EVENT add_firmware_event(std::string name, std::function<bool()> signalled);

// The next WaitForEvent answers thus (its events are still checked), before
// any event is looked at; answers queue up.
void script_wait_for_event(EFI_STATUS status, UINTN index);

// The record of an event of this fake, or null.
event_record *event_of(EFI_EVENT event);

} // namespace fake
