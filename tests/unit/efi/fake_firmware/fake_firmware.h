// A firmware of the tests' own for the EFI stub: a system table, the boot and
// runtime services, a protocol registry and the protocol records, as plain
// functions over plain records with the 32-bit layouts of efi/firmware.h.  A
// whole boot of the stub runs against it; the unit tests of each stub file
// use the parts they need.
//
// What it holds for every test
// - Every slot of the boot services, the runtime services and each protocol
//   record answers.  A slot that the test did not set up is a trap: calling
//   it fails the test with the record's and the service's names and returns
//   EFI_UNSUPPORTED.  start() sets up the core services (pool, pages, memory
//   map, configuration tables, the protocol registry, ExitBootServices,
//   GetVariable, SetVirtualAddressMap, ConOut.OutputString); the services of
//   a protocol family are set up by that family's own set-up functions.
// - A ledger: every pool buffer and every page run handed out.  One still
//   allocated when the fake stops is a leak unless the test declared it kept
//   (keep_pool, keep_pages, keep_installed_tables: what the stub hands to the
//   kernel on purpose).  A second free, a free of memory the fake never
//   handed out, a write past the end of a pool buffer, a free of memory that
//   an installed configuration table still points into, and a buffer size
//   that a service is told but that the pool buffer does not have, each fail
//   the test.  Under AddressSanitizer the bytes past each pool buffer and the
//   pages of mapped RAM that are not handed out are poisoned, so that the
//   stub's stray access is reported at its own line.
// - Guards: after a successful ExitBootServices every boot-service, console
//   or protocol call fails the test (runtime services go on); a firmware
//   call between the memory-map read whose key ExitBootServices gets and
//   ExitBootServices fails it too; SetVirtualAddressMap before the exit, or
//   with an entry that describes no runtime region of the map, fails it; so
//   do HSCTLR read outside HYP mode and efi_handoff_entry before the exit.
// - Every OutputString call is recorded as the UTF-16 units it was given.
// - Memory is a list of descriptors in map order, which GetMemoryMap reports
//   (version 1, 48-byte descriptors unless a test sets another size, a map
//   key that changes with every change of the map and with every pool call).
//   Ranges added with map_ram() are real memory mapped at their guest
//   address (low 4 GiB), so that the stub can write where it allocated;
//   ranges added with add_memory() are only described.
//
// The processor and the hand-off
// - read_cpsr, read_sctlr, read_hsctlr and read_id_mmfr0 (efi/cpu_registers.h)
//   give the values of current().cpu, and of cpu_after_exit once
//   ExitBootServices has succeeded, when a test sets it.
// - efi_handoff_entry (include/handoff.h) records r0-r2 and leaves the boot:
//   run_until_handoff(boot) gives them, or nothing when the boot returned.
//
// How to inject failures
//   fake::fail(fake::AllocatePool, EFI_OUT_OF_RESOURCES);                // the next call
//   fake::fail(fake::AllocatePool, EFI_OUT_OF_RESOURCES).on_call(3);     // the 3rd from now
//   fake::fail(fake::HandleProtocol, EFI_UNSUPPORTED)
//       .for_guid(EFI_LOADED_IMAGE_PROTOCOL_GUID).from_call(2);          // every such call from the 2nd on
//   fake::fail(fake::GetVariable, EFI_NOT_FOUND).for_variable(u"SecureBoot");
//   fake::fail(fake::OutputString, EFI_UNSUPPORTED).for_handle(h);       // one protocol instance
// Calls are counted per aim: on_call(3) with for_guid() is the third call
// for that GUID.  A failed call does nothing but return the status.
// The sweep numbers every call but the releases (FreePool, FreePages and
// others marked so) and fails one by its number:
//   fake::fail_numbered_call(n, EFI_OUT_OF_RESOURCES);
// and fake::sweep(prepare, boot, check, status) runs a boot once unharmed and
// then once for every numbered call of that run failing, each on a fresh
// fake whose ledger is checked when it stops.
//
// How to add a protocol family (graphics output, files, RNG, ...)
// 1. A header fake_<family>.h and a source fake_<family>.cpp in this folder,
//    and the family's own tests in <family>_test.cpp (the build takes every
//    fake_*.cpp into the fake and every *_test.cpp into its test program;
//    nothing central to edit).
// 2. Name each service once in the header, with its kind:
//      inline constexpr fake::service GopQueryMode{"Gop.QueryMode"};
//      inline constexpr fake::service FileClose{"File.Close", fake::service_kind::boot, fake::released};
//    (released: a release, which the sweep does not fail).
// 3. Each service begins with
//      EFI_STATUS status;
//      if (fake::intercept(GopQueryMode, status, {.handle = h}))
//          return status;
//    which counts it, applies the guards and returns injected failures.
// 4. Give each record every slot: name the slots once,
//      constexpr const char *gop_names[] = {"QueryMode", "SetMode", "Blt", nullptr};  // null: a data word
//      constexpr fake::slot_names gop_slots{"EFI_GRAPHICS_OUTPUT_PROTOCOL", 0, gop_names, 4};
//    then fake::fill_with_traps<gop_slots>(&record) and set the slots the
//    family implements.  A boot service of the family is set the same way,
//    in fake::current().boot_services, by the family's set-up function.
// 5. Keep the family's state in fake::extension<family_state>(): made on
//    first use, destroyed when the fake stops, after calling the state's
//    finish() (if it has one) to report what the stub left open.
// 6. Put handles in the registry with add_handle() and install_protocol();
//    HandleProtocol, LocateProtocol, LocateHandle and LocateDevicePath then
//    find them.
//
// One fake at a time: the services reach it through a global, as firmware
// services take no context.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "firmware.h"

namespace fake {

// ---- Services.

// Boot services, console and protocol calls are refused after the exit;
// runtime services go on.
enum class service_kind : uint8_t { boot, runtime };
// Whether the sweep numbers and fails a service.  A release that the
// firmware refuses would leave memory or a handle behind, which the ledger
// would then blame on the stub.
enum numbering : bool { released = false, numbered = true };

// One firmware service, named once; calls, failures and guards refer to it
// by its address.
struct service {
    const char *name;
    service_kind kind = service_kind::boot;
    numbering counted = numbered;
};

inline constexpr service AllocatePages{"AllocatePages"};
inline constexpr service FreePages{"FreePages", service_kind::boot, released};
inline constexpr service GetMemoryMap{"GetMemoryMap"};
inline constexpr service AllocatePool{"AllocatePool"};
inline constexpr service FreePool{"FreePool", service_kind::boot, released};
inline constexpr service HandleProtocol{"HandleProtocol"};
inline constexpr service LocateHandle{"LocateHandle"};
inline constexpr service LocateDevicePath{"LocateDevicePath"};
inline constexpr service InstallConfigurationTable{"InstallConfigurationTable"};
inline constexpr service ExitBootServices{"ExitBootServices"};
inline constexpr service LocateProtocol{"LocateProtocol"};
inline constexpr service GetVariable{"GetVariable", service_kind::runtime};
inline constexpr service SetVirtualAddressMap{"SetVirtualAddressMap", service_kind::runtime};
inline constexpr service OutputString{"ConOut.OutputString"};

// What a call aims at: failures can be aimed at one GUID, one handle or one
// variable name.  A protocol method gives the instance it is called on (its
// This) as the handle.
struct call_target {
    const EFI_GUID *guid = nullptr;
    EFI_HANDLE handle = nullptr;
    const CHAR16 *variable = nullptr;
};

// The first thing every service of the fake does: records and counts the
// call, applies the guards, and gives true with the status to return when
// the call is to fail (an injected failure, the sweep, or a guard).
[[nodiscard]] bool intercept(const service &which, EFI_STATUS &status, const call_target &target = {});

// ---- Failure injection.

struct failure {
    const service *which;
    EFI_STATUS status;
    uint32_t nth = 1;
    bool from_nth_on = false;
    std::optional<EFI_GUID> guid;
    EFI_HANDLE handle = nullptr;
    std::optional<std::u16string> variable;
    uint32_t seen = 0; // matching calls so far
    uint32_t hits = 0; // calls it failed

    failure &on_call(uint32_t n);   // only the nth matching call from now
    failure &from_call(uint32_t n); // every matching call from the nth on
    failure &for_guid(const EFI_GUID &g);
    failure &for_handle(EFI_HANDLE h);
    failure &for_variable(std::u16string name);
};

// Arms a failure of the next matching call; the result refines it.
failure &fail(const service &which, EFI_STATUS status);

// The sweep: the nth numbered call from now fails with `status`.
void fail_numbered_call(uint32_t n, EFI_STATUS status);
// Numbered calls since the fake started.
uint32_t numbered_calls();
// The service whose call the sweep failed, or null.
const service *swept_service();

struct sweep_step {
    uint32_t call;          // 0 for the run without failures
    const service *failed;  // null for the run without failures
};
// Runs `boot` on a fresh fake set up by `prepare`: first unharmed, which
// gives N, the number of its numbered calls; then for n = 1 to N with its
// nth numbered call failing with `status`.  `check` sees each run while the
// fake is still up; then the fake stops and checks its ledger.  `prepare`
// must use the fake's set-up functions, not its services.  Gives N.
uint32_t sweep(const std::function<void()> &prepare, const std::function<void()> &boot,
               const std::function<void(const sweep_step &)> &check, EFI_STATUS status);

// How many calls of `which` the fake has seen, and every call in order.
uint32_t calls(const service &which);
std::vector<std::string> call_names();

// ---- Unset slots.

// The slots of one record: 4-byte words from first_offset on, named in
// firmware order; a null name is a data word that is left alone.
struct slot_names {
    const char *record;
    uint32_t first_offset;
    const char *const *names;
    uint32_t count;
};

void report_unset_call(const slot_names &record, uint32_t slot);
void store_slot(void *record, uint32_t offset, void *function);

// The trap of one slot; called through the slot's own pointer type, it
// ignores the arguments (the procedure-call standard leaves them to the
// caller).
template <const slot_names &R, uint32_t I> EFI_STATUS unset_slot()
{
    report_unset_call(R, I);
    return EFI_UNSUPPORTED;
}

template <const slot_names &R, uint32_t... I> void fill_traps(void *record, std::integer_sequence<uint32_t, I...>)
{
    ((R.names[I] ? store_slot(record, R.first_offset + 4 * I, reinterpret_cast<void *>(&unset_slot<R, I>))
                 : void()),
     ...);
}

// Every named slot of `record` becomes its trap.
template <const slot_names &R> void fill_with_traps(void *record)
{
    fill_traps<R>(record, std::make_integer_sequence<uint32_t, R.count>{});
}

// ---- Memory.

struct pool_block {
    size_t size;
    EFI_MEMORY_TYPE type;
};

// One descriptor of the memory model.  `handed_out` marks pages that
// AllocatePages gave away and that only FreePages may take back.
struct memory_range {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
    bool handed_out;
    uint64_t attribute = 0;
    uint64_t virtual_start = 0;
};

struct page_run {
    uint64_t start;
    uint64_t pages;
    bool operator==(const page_run &) const = default;
};

struct mapped_ram {
    void *address;
    size_t size;
};

// How GetMemoryMap answers.  Firmware may make descriptors longer than the
// 40 bytes of the record; the quirks stand for firmware that misreports.
struct memory_map_behaviour {
    UINTN descriptor_size = 48;
    bool misreport_descriptor_size = false;
    UINTN reported_descriptor_size = 0;
    UINTN needed_size_once = 0;  // reported with the next EFI_BUFFER_TOO_SMALL instead of the real need
    bool sizes_only_on_success = false; // descriptor size and version left alone with EFI_BUFFER_TOO_SMALL
    UINTN size_past_buffer_once = 0;    // the next map is reported this many bytes larger than its buffer
};

// Memory the stub hands to the kernel on purpose: not a leak.
struct kept_memory {
    bool is_pool;
    const void *buffer; // pool
    uint64_t start;     // pages
    uint64_t pages;
    std::string what;
};

// ---- The registry.

struct protocol_entry {
    EFI_GUID guid;
    void *interface;
};

struct handle_record {
    std::string name;
    std::vector<protocol_entry> protocols;
    std::vector<uint8_t> device_path; // the bytes EFI_DEVICE_PATH_PROTOCOL points to
};

// Not used by the stub itself, so not in efi/firmware.h.
inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// ---- Variables, the exit and the hand-off.

struct variable {
    std::u16string name;
    EFI_GUID vendor;
    uint32_t attributes;
    std::vector<uint8_t> data;
};

struct virtual_map_call {
    UINTN map_size;
    UINTN descriptor_size;
    uint32_t descriptor_version;
    std::vector<uint8_t> map; // a copy of what VirtualMap pointed to
    EFI_STATUS answered;
};

// What the register doubles give; a test may change them at any time.
struct processor_state {
    uint32_t cpsr = 0x600001d3;     // SVC mode, IRQ and FIQ masked
    uint32_t sctlr = 0x00c5187d;    // MMU, caches and branch prediction on
    uint32_t hsctlr = 0x30c50830;   // HYP's MMU off
    uint32_t id_mmfr0 = 0x10201105; // VMSA with the long-descriptor format
};

struct handoff_registers {
    uint32_t r0, r1, r2;
    bool operator==(const handoff_registers &) const = default;
};

struct extension_slot {
    const void *key;
    std::shared_ptr<void> state;
    std::function<void()> finish;
};

// ---- The firmware.

constexpr size_t max_configuration_tables = 32;

struct firmware {
    EFI_SYSTEM_TABLE system_table;
    EFI_BOOT_SERVICES boot_services;
    EFI_RUNTIME_SERVICES runtime_services;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in;
    EFI_LOADED_IMAGE_PROTOCOL loaded_image;
    std::u16string load_options;
    processor_state cpu;
    // What the register doubles give once ExitBootServices has succeeded,
    // for firmware that leaves the processor otherwise than it started it.
    std::optional<processor_state> cpu_after_exit;

    // Calls, failures and guards.
    std::vector<const service *> call_log;
    uint32_t numbered_so_far;
    uint32_t sweep_target; // 0: no sweep armed
    EFI_STATUS sweep_status;
    const service *swept;
    std::deque<failure> failures;
    bool map_read;                          // a GetMemoryMap has succeeded
    std::vector<const service *> since_map; // calls since the last one that did
    bool exited;

    // The ledger.
    std::vector<std::u16string> console; // one entry per OutputString call
    std::map<const void *, pool_block> pool;
    std::vector<size_t> pool_requests; // the size of every AllocatePool call, in order
    std::vector<memory_range> memory;
    std::vector<page_run> page_frees; // every successful FreePages call, in order
    std::vector<mapped_ram> ram;
    std::vector<kept_memory> kept;
    memory_map_behaviour map_behaviour;
    UINTN map_key;

    std::array<EFI_CONFIGURATION_TABLE, max_configuration_tables> tables;
    std::deque<handle_record> handles;
    std::vector<variable> variables;
    std::vector<virtual_map_call> virtual_map_calls;
    EFI_STATUS virtual_map_status = EFI_SUCCESS;

    std::jmp_buf *handoff_return;
    std::optional<handoff_registers> handoff;

    std::vector<extension_slot> extensions;
};

// Builds a fresh fake and points the stub's system_table at it.
firmware &start();
// Fails the test for every leak and every broken promise of keeping, lets
// each family finish, releases all memory, clears system_table.
void stop();
firmware &current();

// ---- Family state.

template <typename State> inline const char extension_key = 0;

// The state of a protocol family in the running fake, made on first use.
template <typename State> State &extension()
{
    firmware &fw = current();
    for (extension_slot &slot : fw.extensions)
        if (slot.key == &extension_key<State>)
            return *static_cast<State *>(slot.state.get());
    auto state = std::make_shared<State>();
    State *raw = state.get();
    std::function<void()> finish;
    if constexpr (requires(State &s) { s.finish(); })
        finish = [raw] { raw->finish(); };
    fw.extensions.push_back({&extension_key<State>, state, finish});
    return *raw;
}

// ---- Memory: set-up, the ledger and direct calls.

// Maps `size` bytes of real memory at guest address `base` and describes them
// as memory of `type`.  Conventional memory is the stub's once it allocates
// it (under AddressSanitizer it is poisoned until then); memory of another
// type is the firmware's own, where a test puts what firmware would hold
// (load options, tables).  False when the address range is taken.
[[nodiscard]] bool map_ram(uint64_t base, uint64_t size, uint32_t type = EfiConventionalMemory);
void add_memory(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute = 0, uint64_t virtual_start = 0);
// A change of the memory map that the stub did not make (the key changes).
void change_memory_map();

// The runs AllocatePages has handed out and nobody has freed, in address order.
std::vector<page_run> pages_in_use();

// Declares memory that the stub hands on and that must still be allocated
// when the fake stops.
void keep_pool(const void *buffer, std::string what);
void keep_pages(uint64_t start, uint64_t pages, std::string what);
// Every pool buffer and page run that an installed configuration table
// points to.
void keep_installed_tables();

// Fails the test when `buffer` lies in a pool buffer that ends before
// `claimed` bytes from it: the stub told `which` a size it does not have.
void check_output_buffer(const service &which, const void *buffer, uint64_t claimed);

EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer);
EFI_STATUS free_pool(void *buffer);
EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                          EFI_PHYSICAL_ADDRESS *memory);
EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
EFI_STATUS get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key, UINTN *descriptor_size,
                          uint32_t *descriptor_version);

// ---- Configuration tables.

// A table the firmware itself offers, appended as it is (duplicates too).
void add_firmware_table(const EFI_GUID &guid, void *table);
// The VendorTable of the first entry with `guid`, or null.
void *installed_table(const EFI_GUID &guid);
std::vector<EFI_CONFIGURATION_TABLE> configuration_tables();
EFI_STATUS install_configuration_table(const EFI_GUID *guid, void *table);

// ---- The registry.

EFI_HANDLE add_handle(std::string name);
// Installs or replaces the handle's interface for `guid`.  A null interface
// is a protocol all the same: the lookups find it and answer EFI_SUCCESS
// with the null interface, as firmware does for one installed without any.
void install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
// The handle's device path (its end node included), kept by the fake and
// installed as its EFI_DEVICE_PATH_PROTOCOL.
void install_device_path(EFI_HANDLE handle, std::vector<uint8_t> path);
// The image's own handle, with its loaded image protocol.
EFI_HANDLE image_handle();
EFI_LOADED_IMAGE_PROTOCOL &loaded_image();
// The image's load options, with their terminating 0 unit counted in
// LoadOptionsSize as firmware counts it.
void set_load_options(const std::u16string &options);

EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface);
EFI_STATUS locate_protocol(const EFI_GUID *guid, void *registration, void **interface);
EFI_STATUS locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *key, UINTN *size,
                         EFI_HANDLE *buffer);
EFI_STATUS locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device);

// ---- Variables.

void set_variable(std::u16string name, const EFI_GUID &vendor, uint32_t attributes, std::vector<uint8_t> data);
EFI_STATUS get_variable(const CHAR16 *name, const EFI_GUID *vendor, uint32_t *attributes, UINTN *size,
                        void *data);

// ---- The exit, the virtual map and the hand-off.

EFI_STATUS exit_boot_services(EFI_HANDLE image, UINTN map_key);
EFI_STATUS set_virtual_address_map(UINTN map_size, UINTN descriptor_size, uint32_t descriptor_version,
                                   EFI_MEMORY_DESCRIPTOR *map);

// Runs `boot` until it returns or calls efi_handoff_entry, whose double
// records r0-r2 and comes back here; gives the registers when it did.
// `boot` must hold no object with a destructor across the hand-off.
std::optional<handoff_registers> run_until_handoff(const std::function<void()> &boot);

// ---- Small helpers for tests.

bool same_guid(const EFI_GUID &a, const EFI_GUID &b);
// The console output as one string.
std::u16string console_text();

} // namespace fake

// A fixture that runs each test against a fresh fake.
class FakeFirmwareTest : public ::testing::Test {
protected:
    void SetUp() override { fw = &fake::start(); }
    void TearDown() override { fake::stop(); }
    fake::firmware *fw = nullptr;
};
