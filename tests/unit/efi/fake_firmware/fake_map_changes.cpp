// Changes of the memory map at chosen calls: the fake's GetMemoryMap and
// ExitBootServices, each behind a wrapper that first runs what is due.
#include "fake_map_changes.h"

#include <vector>

#include "fake_internal.h"

namespace fake {

namespace {

// Runs a test's change just before a chosen GetMemoryMap or ExitBootServices call and then moves
// the map key. change_map_before stores the change under an absolute call number and points both
// boot service slots at wrappers; each wrapper counts its call, runs what is due and goes on to
// the fake's own service.
struct scheduled_change {
    const service *before;
    uint32_t call; // counted from the first call after the wrappers went in
    std::function<void()> change;
};

struct map_change_state {
    std::vector<scheduled_change> changes;
    uint32_t map_reads = 0;
    uint32_t exits = 0;
};

void run_due_changes(const service &which, uint32_t call)
{
    // A change must not call change_map_before itself, as that could reallocate the list being
    // walked. Several changes due at one call run in the order they were added.
    for (const scheduled_change &c : extension<map_change_state>().changes) {
        if (c.before == &which && c.call == call) {
            c.change();
            change_memory_map();
        }
    }
}

EFI_STATUS changing_get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                                   UINTN *descriptor_size, uint32_t *descriptor_version)
{
    run_due_changes(GetMemoryMap, ++extension<map_change_state>().map_reads);
    return get_memory_map(map_size, map, map_key, descriptor_size, descriptor_version);
}

EFI_STATUS changing_exit_boot_services(EFI_HANDLE image, UINTN map_key)
{
    run_due_changes(ExitBootServices, ++extension<map_change_state>().exits);
    return exit_boot_services(image, map_key);
}

} // namespace

void change_map_before(const service &which, uint32_t nth_call, std::function<void()> change)
{
    map_change_state &state = extension<map_change_state>();
    uint32_t already;
    // Services are told apart by address, so a copy of one is not recognised.
    if (&which == &GetMemoryMap) {
        already = state.map_reads;
    } else if (&which == &ExitBootServices) {
        already = state.exits;
    } else {
        ADD_FAILURE() << "the map can be changed before GetMemoryMap or ExitBootServices, not before "
                      << which.name;
        return;
    }
    // After two counted reads, an nth_call of 1 is stored as call 3. An nth_call of 0 never runs,
    // because that number has already passed.
    state.changes.push_back({&which, already + nth_call, std::move(change)});
    firmware &fw = current();
    fw.boot_services.GetMemoryMap = changing_get_memory_map;
    fw.boot_services.ExitBootServices = changing_exit_boot_services;
}

} // namespace fake
