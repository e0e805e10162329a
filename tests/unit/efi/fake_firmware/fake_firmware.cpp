// The fake's core: the tables and their traps, the call ledger with failure
// injection, the sweep and the guards, and the fake's lifetime.
#include "fake_firmware.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fake_internal.h"
#include "system_table.h"

namespace fake {

namespace {

// Runs one fake EFI firmware at a time behind this global pointer. start fills the tables with
// traps, lets the install functions replace some of them with working services, and points
// system_table at the result. Services then report to intercept, which logs the call and decides
// whether it fails: first by the exit guard, then by the sweep, then by the armed failures. stop
// lets the protocol families finish, checks the ledger and frees everything. Functions that go
// through current() need a running fake, since it aborts the program without one.
firmware *active;

// The slots of the two service tables and the two console records, in
// firmware order.
constexpr const char *boot_service_names[] = {
    "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool",
    "CreateEvent", "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent", "CheckEvent",
    "InstallProtocolInterface", "ReinstallProtocolInterface", "UninstallProtocolInterface", "HandleProtocol",
    "Reserved", "RegisterProtocolNotify", "LocateHandle", "LocateDevicePath", "InstallConfigurationTable",
    "LoadImage", "StartImage", "Exit", "UnloadImage", "ExitBootServices", "GetNextMonotonicCount", "Stall",
    "SetWatchdogTimer", "ConnectController", "DisconnectController", "OpenProtocol", "CloseProtocol",
    "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer", "LocateProtocol",
    "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces", "CalculateCrc32", "CopyMem",
    "SetMem", "CreateEventEx"};
constexpr slot_names boot_service_slots{"boot service", sizeof(EFI_TABLE_HEADER), boot_service_names,
                                        std::size(boot_service_names)};

constexpr const char *runtime_service_names[] = {
    "GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime", "SetVirtualAddressMap", "ConvertPointer",
    "GetVariable", "GetNextVariableName", "SetVariable", "GetNextHighMonotonicCount", "ResetSystem",
    "UpdateCapsule", "QueryCapsuleCapabilities", "QueryVariableInfo"};
constexpr slot_names runtime_service_slots{"runtime service", sizeof(EFI_TABLE_HEADER), runtime_service_names,
                                           std::size(runtime_service_names)};

// The closing null is the record's Mode pointer. It gets no trap but still counts as a word, so
// that the size check below comes to 10 words, 40 bytes.
constexpr const char *text_output_names[] = {"Reset", "OutputString", "TestString", "QueryMode", "SetMode",
                                             "SetAttribute", "ClearScreen", "SetCursorPosition", "EnableCursor",
                                             nullptr};
constexpr slot_names text_output_slots{"EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL", 0, text_output_names,
                                       std::size(text_output_names)};

constexpr const char *text_input_names[] = {"Reset", "ReadKeyStroke", nullptr};
constexpr slot_names text_input_slots{"EFI_SIMPLE_TEXT_INPUT_PROTOCOL", 0, text_input_names,
                                      std::size(text_input_names)};

constexpr const char *loaded_image_names[] = {"Unload"};
constexpr slot_names loaded_image_slots{"EFI_LOADED_IMAGE_PROTOCOL", offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload),
                                        loaded_image_names, std::size(loaded_image_names)};

// The names must sit where the firmware has the slots.
constexpr uint32_t slot_offset(const slot_names &r, const char *name)
{
    // "GetMemoryMap" has index 4 and follows the 24-byte table header, so its offset is 24 + 4 * 4
    // = 40. Null names are skipped, as a string_view cannot be made from one.
    for (uint32_t i = 0; i < r.count; ++i)
        if (r.names[i] && std::string_view(r.names[i]) == name)
            return r.first_offset + 4 * i;
    return 0;
}
// The total size catches a missing or surplus name; the single offsets that follow catch names
// that are swapped or shifted around those points while the count stays right.
static_assert(boot_service_slots.first_offset + 4 * boot_service_slots.count == sizeof(EFI_BOOT_SERVICES));
static_assert(slot_offset(boot_service_slots, "GetMemoryMap") == offsetof(EFI_BOOT_SERVICES, GetMemoryMap) &&
              slot_offset(boot_service_slots, "CloseEvent") == offsetof(EFI_BOOT_SERVICES, CloseEvent) &&
              slot_offset(boot_service_slots, "LocateDevicePath") == offsetof(EFI_BOOT_SERVICES, LocateDevicePath) &&
              slot_offset(boot_service_slots, "Stall") == offsetof(EFI_BOOT_SERVICES, Stall) &&
              slot_offset(boot_service_slots, "LocateProtocol") == offsetof(EFI_BOOT_SERVICES, LocateProtocol));
static_assert(runtime_service_slots.first_offset + 4 * runtime_service_slots.count ==
              sizeof(EFI_RUNTIME_SERVICES));
static_assert(slot_offset(runtime_service_slots, "SetVirtualAddressMap") ==
                  offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) &&
              slot_offset(runtime_service_slots, "GetVariable") == offsetof(EFI_RUNTIME_SERVICES, GetVariable));
static_assert(4 * text_output_slots.count == sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) &&
              slot_offset(text_output_slots, "OutputString") ==
                  offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString));
static_assert(4 * text_input_slots.count == sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL));

bool aims_at(const failure &f, const service &which, const call_target &target)
{
    // Services are told apart by address, not by name. Each filter that is set must match, and a
    // call that gives no GUID or variable name never matches a failure aimed at one.
    if (f.which != &which)
        return false;
    if (f.guid && !(target.guid && same_guid(*f.guid, *target.guid)))
        return false;
    if (f.handle && f.handle != target.handle)
        return false;
    if (f.variable && !(target.variable && *f.variable == target.variable))
        return false;
    return true;
}

bool due(failure &f)
{
    // Counts the call even when it does not fail it, so this may run only for calls that aims_at
    // accepted. With nth = 3 the first two matching calls pass and the third fails; the fourth
    // passes again unless from_nth_on is set.
    ++f.seen;
    return f.seen == f.nth || (f.from_nth_on && f.seen > f.nth);
}

void build_tables(firmware &fw)
{
    fw.boot_services.Hdr.Signature = 0x56524553544f4f42ull; // "BOOTSERV"
    fw.boot_services.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
    fill_with_traps<boot_service_slots>(&fw.boot_services);

    fw.runtime_services.Hdr.Signature = 0x56524553544e5552ull; // "RUNTSERV"
    fw.runtime_services.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
    fill_with_traps<runtime_service_slots>(&fw.runtime_services);

    fill_with_traps<text_output_slots>(&fw.con_out);
    fill_with_traps<text_input_slots>(&fw.con_in);
    fill_with_traps<loaded_image_slots>(&fw.loaded_image);

    fw.system_table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    fw.system_table.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
    fw.system_table.ConIn = &fw.con_in;
    fw.system_table.ConOut = &fw.con_out;
    fw.system_table.StdErr = &fw.con_out;
    fw.system_table.BootServices = &fw.boot_services;
    fw.system_table.RuntimeServices = &fw.runtime_services;
    fw.system_table.ConfigurationTable = fw.tables.data();

    // The install functions must come after the traps are filled in, or the traps would overwrite
    // the services they set.
    install_memory_services(fw);
    install_pool_services(fw);
    install_table_services(fw);
    install_protocol_services(fw);
    install_variable_services(fw);
    install_exit_services(fw);
    install_console(fw);
}

} // namespace

bool intercept(const service &which, EFI_STATUS &status, const call_target &target)
{
    firmware &fw = current();
    // Logged before any decision, so calls() and call_names() include calls that are refused or
    // made to fail.
    fw.call_log.push_back(&which);
    if (fw.exited && which.kind == service_kind::boot) {
        ADD_FAILURE() << which.name << " called after a successful ExitBootServices";
        status = EFI_UNSUPPORTED;
        return true;
    }
    fw.since_map.push_back(&which);
    // The short circuit keeps releases out of the numbering. The counter is at least 1 when
    // compared, so a sweep_target of 0 means that no sweep is armed.
    if (which.counted == numbered && ++fw.numbered_so_far == fw.sweep_target) {
        fw.swept = &which;
        status = fw.sweep_status;
        return true;
    }
    // The first failure that is due ends the loop, so failures armed later do not count this call.
    // One that matches but is not yet due has counted it and lets the search go on. A call failed
    // by the sweep reaches none of them.
    for (failure &f : fw.failures) {
        if (aims_at(f, which, target) && due(f)) {
            ++f.hits;
            status = f.status;
            return true;
        }
    }
    return false;
}

void note_map_read(firmware &fw)
{
    fw.map_read = true;
    fw.since_map.clear();
}

failure &failure::on_call(uint32_t n)
{
    nth = n;
    from_nth_on = false;
    return *this;
}

failure &failure::from_call(uint32_t n)
{
    nth = n;
    from_nth_on = true;
    return *this;
}

failure &failure::for_guid(const EFI_GUID &g)
{
    guid = g;
    return *this;
}

failure &failure::for_handle(EFI_HANDLE h)
{
    handle = h;
    return *this;
}

failure &failure::for_variable(std::u16string name)
{
    variable = std::move(name);
    return *this;
}

failure &fail(const service &which, EFI_STATUS status)
{
    failure f{};
    f.which = &which;
    f.status = status;
    // The deque keeps its elements in place when more are added, so the returned reference can be
    // refined, and its hits read, until the fake stops.
    return current().failures.emplace_back(f);
}

void fail_numbered_call(uint32_t n, EFI_STATUS status)
{
    firmware &fw = current();
    // Turns "from now" into an absolute number: after 5 numbered calls, n = 1 sets the target 6,
    // which the next numbered call reaches. A second call of this function replaces the target.
    fw.sweep_target = fw.numbered_so_far + n;
    fw.sweep_status = status;
}

uint32_t numbered_calls()
{
    return current().numbered_so_far;
}

const service *swept_service()
{
    return current().swept;
}

uint32_t sweep(const std::function<void()> &prepare, const std::function<void()> &boot,
               const std::function<void(const sweep_step &)> &check, EFI_STATUS status)
{
    uint32_t total;
    {
        SCOPED_TRACE("the run without failures");
        start();
        prepare();
        // Only the calls made by boot count towards the total, as fail_numbered_call below also
        // numbers from the end of prepare.
        const uint32_t before = numbered_calls();
        boot();
        total = numbered_calls() - before;
        check({0, nullptr});
        stop();
    }
    for (uint32_t n = 1; n <= total; ++n) {
        start();
        prepare();
        fail_numbered_call(n, status);
        boot();
        // Read before stop() deletes the fake. It is null when this run of boot made fewer than n
        // numbered calls.
        const service *failed = swept_service();
        char trace[160];
        std::snprintf(trace, sizeof trace, "numbered call %u (%s) failing with 0x%x", n,
                      failed ? failed->name : "none reached", status);
        ::testing::ScopedTrace scope(__FILE__, __LINE__, trace);
        check({n, failed});
        stop();
    }
    return total;
}

uint32_t calls(const service &which)
{
    uint32_t count = 0;
    for (const service *s : current().call_log)
        count += s == &which;
    return count;
}

std::vector<std::string> call_names()
{
    std::vector<std::string> names;
    for (const service *s : current().call_log)
        names.emplace_back(s->name);
    return names;
}

void report_unset_call(const slot_names &record, uint32_t slot)
{
    ADD_FAILURE() << "the stub called " << record.record << " " << record.names[slot]
                  << ", which this test did not set up";
}

void store_slot(void *record, uint32_t offset, void *function)
{
    // memcpy writes the pointer by byte offset, whatever the slot's declared function type; on the
    // 32-bit target it fills exactly one 4-byte slot.
    std::memcpy(static_cast<uint8_t *>(record) + offset, &function, sizeof function);
}

firmware &start()
{
    if (active)
        stop();
    // The empty braces zero the members that have no initializer of their own, such as exited,
    // numbered_so_far and sweep_target.
    active = new firmware{};
    build_tables(*active);
    system_table = &active->system_table;
    return *active;
}

void stop()
{
    if (!active)
        return;
    // Finishes in reverse order of creation, while `active` is still set, so that a finish can use
    // the fake. It must not create a new extension, because growing the vector would invalidate
    // these iterators.
    for (auto slot = active->extensions.rbegin(); slot != active->extensions.rend(); ++slot)
        if (slot->finish)
            slot->finish();
    active->extensions.clear();
    // The ledger has to be checked before the pool and the RAM are released, as it reports what is
    // still allocated.
    check_ledger(*active);
    release_pool(*active);
    unmap_ram(*active);
    delete active;
    active = nullptr;
    system_table = nullptr;
}

firmware &current()
{
    if (!active) {
        ADD_FAILURE() << "the fake firmware was used while none is running";
        // A reference cannot be null, so there is nothing to return here; the failure is recorded
        // first to give the reason for the abort.
        std::abort();
    }
    return *active;
}

bool same_guid(const EFI_GUID &a, const EFI_GUID &b)
{
    // Comparing bytes works because the fields of a GUID, 4 + 2 + 2 + 8 bytes, leave no padding.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string describe(const EFI_GUID &g)
{
    // The text takes 32 hex digits, 4 dashes and the terminator, 37 bytes in all.
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

std::u16string console_text()
{
    std::u16string all;
    for (const std::u16string &call : current().console)
        all += call;
    return all;
}

} // namespace fake
