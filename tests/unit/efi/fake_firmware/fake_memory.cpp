// The fake's memory: descriptors in map order, page allocation and freeing,
// GetMemoryMap, and real memory at fixed guest addresses.
#include <sys/mman.h>

#include <algorithm>

#include "fake_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace fake {

namespace {

// Keeps the guest's memory map as a list of page ranges and answers the page and map services from
// it. Allocation picks a free range and carves the pages out of it; freeing carves them back and
// merges free neighbours. Both advance the map key, so a key read earlier no longer matches. Under
// AddressSanitizer the real memory mapped by map_ram follows the same changes, with free pages
// poisoned and allocated ones usable. The state lives in current(), so a firmware must be running
// before these functions are called.
constexpr uint64_t page_size = EFI_PAGE_SIZE;

uint64_t end_of(const memory_range &range)
{
    return range.start + range.pages * page_size;
}

bool is_free(const memory_range &range)
{
    return range.type == EfiConventionalMemory && !range.handed_out;
}

// Memory of these types is the runtime services' and is described so.
bool is_runtime_type(uint32_t type)
{
    return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData;
}

// Gives [start, start + pages) of memory[i] the new type, keeping map order:
// the parts before and after stay as they were.
void carve(std::vector<memory_range> &memory, size_t i, uint64_t start, uint64_t pages, uint32_t type,
           bool handed_out)
{
    // A copy, because the entry is erased below while its bounds are still needed.
    const memory_range old = memory[i];
    const uint64_t end = start + pages * page_size;
    // The runtime attribute follows the new type: it is set for runtime services memory and
    // dropped for the rest, while the other attribute bits carry over.
    const uint64_t attribute = (old.attribute & ~EFI_MEMORY_RUNTIME) | (is_runtime_type(type) ? EFI_MEMORY_RUNTIME : 0);
    std::vector<memory_range> pieces;
    // Empty pieces are left out. Carving 4 pages at 0x104000 from 16 pages at 0x100000 leaves
    // three entries of 4, 4 and 8 pages.
    if (start > old.start)
        pieces.push_back({old.type, old.start, (start - old.start) / page_size, old.handed_out, old.attribute,
                          old.virtual_start});
    pieces.push_back({type, start, pages, handed_out, attribute, 0});
    if (end < end_of(old))
        pieces.push_back({old.type, end, (end_of(old) - end) / page_size, old.handed_out, old.attribute, 0});
    memory.erase(memory.begin() + static_cast<long>(i));
    memory.insert(memory.begin() + static_cast<long>(i), pieces.begin(), pieces.end());
}

// Free neighbours in the map that touch are one descriptor, as firmware
// reports them.
void merge_free_neighbours(std::vector<memory_range> &memory)
{
    // Written as i + 1 < size so that an empty map does not wrap around.
    for (size_t i = 0; i + 1 < memory.size();) {
        memory_range &a = memory[i];
        const memory_range &b = memory[i + 1];
        // Only neighbours in the list are compared, and differing attributes keep ranges apart,
        // since one descriptor can carry just one set.
        if (is_free(a) && is_free(b) && end_of(a) == b.start && a.attribute == b.attribute) {
            a.pages += b.pages;
            // The index stays put after a merge, so a run of three touching ranges folds into one.
            memory.erase(memory.begin() + static_cast<long>(i) + 1);
        } else {
            ++i;
        }
    }
}

// The highest start of `pages` free pages that end at or below page number
// `end_page_limit`.
bool highest_fit(const std::vector<memory_range> &memory, uint64_t pages, uint64_t end_page_limit,
                 uint64_t &start)
{
    bool found = false;
    for (const memory_range &range : memory) {
        if (!is_free(range))
            continue;
        const uint64_t first_page = range.start / page_size;
        // A range that crosses the limit is cut there, not skipped. For pages 0x100 to 0x10f, a
        // limit of 0x108 and 4 pages, the candidate is 0x104000.
        const uint64_t end_page = std::min(end_of(range) / page_size, end_page_limit);
        // Also keeps the subtraction below from wrapping when the limit lies under the range.
        if (end_page < first_page + pages)
            continue;
        const uint64_t candidate = (end_page - pages) * page_size;
        // The list need not be sorted by address, so every free range is looked at and the highest
        // candidate wins.
        if (!found || candidate > start)
            start = candidate;
        found = true;
    }
    return found;
}

// The index of the one free descriptor that holds the whole run, or -1. A run that spans two
// touching descriptors is not found, even when both are free.
long free_range_holding(const std::vector<memory_range> &memory, uint64_t start, uint64_t pages)
{
    for (size_t i = 0; i < memory.size(); ++i)
        if (is_free(memory[i]) && memory[i].start <= start && start + pages * page_size <= end_of(memory[i]))
            return static_cast<long>(i);
    return -1;
}

// Whole pages whose last byte is at or below `max_address`.
uint64_t pages_up_to(uint64_t max_address)
{
    // The limit is inclusive. 0xffffffff ends a page and gives 0x100000 pages, while 0x1fffe gives
    // 0x1f, because the page at 0x1f000 would reach one byte too far. Adding 1 to the address
    // first would overflow for the largest limit.
    return (max_address >> 12) + ((max_address & 0xfff) == 0xfff ? 1 : 0);
}

// Counts pages in the overlap of [start, end) with handed-out ranges. FreePages compares the count
// with its page argument, so a run across several allocations passes and a run with a hole does
// not.
uint64_t handed_out_pages_within(const std::vector<memory_range> &memory, uint64_t start, uint64_t end)
{
    uint64_t covered = 0;
    for (const memory_range &range : memory) {
        if (!range.handed_out)
            continue;
        const uint64_t from = std::max(start, range.start), to = std::min(end, end_of(range));
        if (from < to)
            covered += (to - from) / page_size;
    }
    return covered;
}

bool valid_memory_type(EFI_MEMORY_TYPE type)
{
    // EfiConventionalMemory marks free memory in this map, so it cannot be asked for as an
    // allocation's type.
    return type <= EfiPersistentMemory && type != EfiConventionalMemory;
}

void write_descriptors(const std::vector<memory_range> &memory, UINTN stride, uint8_t *out)
{
    for (const memory_range &range : memory) {
        EFI_MEMORY_DESCRIPTOR d = {};
        d.Type = range.type;
        d.PhysicalStart = range.start;
        d.VirtualStart = range.virtual_start;
        d.NumberOfPages = range.pages;
        d.Attribute = range.attribute;
        // Clears the whole slot first, so bytes beyond the descriptor read as zero when the stride
        // is larger. A smaller stride cuts the descriptor short instead of spilling into the next
        // slot.
        std::memset(out, 0, stride);
        std::memcpy(out, &d, std::min<size_t>(stride, sizeof d));
        out += stride;
    }
}

} // namespace

EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                          EFI_PHYSICAL_ADDRESS *memory)
{
    EFI_STATUS status;
    // Comes before the argument checks, so an injected status wins even over invalid arguments.
    if (intercept(AllocatePages, status))
        return status;
    if (!memory || pages == 0 || !valid_memory_type(memory_type))
        return EFI_INVALID_PARAMETER;

    std::vector<memory_range> &map = current().memory;
    uint64_t start = 0;
    long index = -1;
    switch (type) {
    case AllocateAnyPages:
    case AllocateMaxAddress: {
        // For AllocateMaxAddress, *memory is an input holding the highest address the last byte
        // may have; on success it is overwritten with the start.
        const uint64_t limit = type == AllocateAnyPages ? ~0ull : *memory;
        if (!highest_fit(map, pages, pages_up_to(limit), start))
            return EFI_NOT_FOUND;
        // The fit came from a single free range, so this lookup finds that range again.
        index = free_range_holding(map, start, pages);
        break;
    }
    case AllocateAddress:
        start = *memory;
        // An address inside a page is answered like one that is not free.
        if (start % page_size)
            return EFI_NOT_FOUND;
        index = free_range_holding(map, start, pages);
        if (index < 0)
            return EFI_NOT_FOUND;
        break;
    default:
        return EFI_INVALID_PARAMETER;
    }
    // The map changes only after every check has passed, so a refused request leaves the map and
    // its key as they were.
    carve(map, static_cast<size_t>(index), start, pages, memory_type, true);
    set_guest_access(start, uint64_t{pages} * page_size, true);
    ++current().map_key;
    *memory = start;
    return EFI_SUCCESS;
}

EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    EFI_STATUS status;
    if (intercept(FreePages, status))
        return status;
    firmware &fw = current();
    std::vector<memory_range> &map = fw.memory;
    const uint64_t end = memory + uint64_t{pages} * page_size;
    // Freeing 3 pages of which 2 are handed out counts 2 and is refused as a whole, with nothing
    // changed.
    if (memory % page_size || pages == 0 || handed_out_pages_within(map, memory, end) != pages) {
        ADD_FAILURE() << "FreePages(0x" << std::hex << memory << ", " << std::dec << pages
                      << ") frees pages that AllocatePages did not hand out (double free?)";
        return EFI_NOT_FOUND;
    }
    // Only records a test failure; the pages are still freed below.
    if (const EFI_GUID *table = table_pointing_into(memory, end, memory_kind::pages))
        ADD_FAILURE() << "FreePages(0x" << std::hex << memory << ", " << std::dec << pages
                      << ") frees pages that configuration table " << describe(*table) << " still points into";
    for (size_t i = 0; i < map.size(); ++i) {
        // Copied because carve replaces entries of the vector this would refer to. The pieces
        // carve inserts are visited next, but they are either free already or outside the freed
        // run, so nothing is carved twice.
        const memory_range range = map[i];
        const uint64_t from = std::max(memory, range.start), to = std::min(end, end_of(range));
        if (range.handed_out && from < to)
            carve(map, i, from, (to - from) / page_size, EfiConventionalMemory, false);
    }
    merge_free_neighbours(map);
    // From here on an access to the freed pages is caught under AddressSanitizer.
    set_guest_access(memory, end - memory, false);
    ++fw.map_key;
    fw.page_frees.push_back({memory, pages});
    return EFI_SUCCESS;
}

// Answers as the firmware interface defines it: a buffer that is too small
// gets EFI_BUFFER_TOO_SMALL with the size needed, and the descriptor size
// and version are reported either way, unless the test asks for firmware
// that reports them only with a map.
EFI_STATUS get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key, UINTN *descriptor_size,
                          uint32_t *descriptor_version)
{
    EFI_STATUS status;
    if (intercept(GetMemoryMap, status))
        return status;
    firmware &fw = current();
    memory_map_behaviour &behaviour = fw.map_behaviour;
    if (!map_size)
        return EFI_INVALID_PARAMETER;
    // The stride descriptors are really written with. The size reported to the caller can be set
    // to differ from it.
    const UINTN stride = behaviour.descriptor_size;
    const UINTN needed = static_cast<UINTN>(fw.memory.size()) * stride;
    const bool fits = *map_size >= needed;
    if (fits || !behaviour.sizes_only_on_success) {
        if (descriptor_size)
            *descriptor_size = behaviour.misreport_descriptor_size ? behaviour.reported_descriptor_size : stride;
        if (descriptor_version)
            *descriptor_version = 1;
    }
    // The size is checked before the map pointer, so a probe with size 0 and no buffer learns the
    // size needed.
    if (!fits) {
        *map_size = behaviour.needed_size_once ? behaviour.needed_size_once : needed;
        // One use only: the next short call gets the true size again.
        behaviour.needed_size_once = 0;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!map)
        return EFI_INVALID_PARAMETER;
    check_output_buffer(GetMemoryMap, map, *map_size);
    write_descriptors(fw.memory, stride, reinterpret_cast<uint8_t *>(map));
    *map_size = behaviour.size_past_buffer_once ? *map_size + behaviour.size_past_buffer_once : needed;
    // The answer just given may claim more bytes than the buffer had; clearing this makes the next
    // success report the true size.
    behaviour.size_past_buffer_once = 0;
    if (map_key)
        *map_key = fw.map_key;
    note_map_read(fw);
    return EFI_SUCCESS;
}

// Backs guest addresses with host memory at the same addresses, so code under test can use them as
// plain pointers. Returns false, with nothing recorded, when the host cannot give exactly that
// range.
bool map_ram(uint64_t base, uint64_t size, uint32_t type)
{
    void *wanted = reinterpret_cast<void *>(static_cast<uintptr_t>(base));
    void *got = mmap(wanted, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED)
        return false;
    // Kernels and emulators that do not know the flag take it as a hint.
    if (got != wanted) {
        munmap(got, size);
        return false;
    }
    // Recorded first, because set_guest_access touches only ranges listed in ram.
    current().ram.push_back({got, static_cast<size_t>(size)});
    // Free memory starts out poisoned and becomes usable when AllocatePages hands it out. Memory
    // of other types is usable at once.
    set_guest_access(base, size, type != EfiConventionalMemory);
    add_memory(type, base, size / page_size);
    return true;
}

void set_guest_access(uint64_t start, uint64_t bytes, bool usable)
{
#if defined(__SANITIZE_ADDRESS__)
    // The run is clipped to each mapping, so descriptors added without real memory behind them are
    // skipped.
    for (const mapped_ram &ram : current().ram) {
        const uint64_t base = reinterpret_cast<uintptr_t>(ram.address);
        const uint64_t from = std::max(start, base), to = std::min(start + bytes, base + ram.size);
        if (from >= to)
            continue;
        void *at = reinterpret_cast<void *>(static_cast<uintptr_t>(from));
        if (usable)
            ASAN_UNPOISON_MEMORY_REGION(at, to - from);
        else
            ASAN_POISON_MEMORY_REGION(at, to - from);
    }
#else
    (void)start;
    (void)bytes;
    (void)usable;
#endif
}

// Appends the range at the end of the map, whatever its address, and as not handed out. The map
// key is left alone; change_memory_map advances it.
void add_memory(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute, uint64_t virtual_start)
{
    current().memory.push_back({type, start, pages, false, attribute, virtual_start});
}

void change_memory_map()
{
    ++current().map_key;
}

std::vector<page_run> pages_in_use()
{
    std::vector<page_run> runs;
    for (const memory_range &range : current().memory)
        if (range.handed_out)
            runs.push_back({range.start, range.pages});
    // Sorted because the map may list ranges in any order, and the merge below sees only
    // neighbours.
    std::sort(runs.begin(), runs.end(), [](const page_run &a, const page_run &b) { return a.start < b.start; });
    std::vector<page_run> merged;
    for (const page_run &run : runs) {
        // Touching runs become one even if they came from separate calls or have different types:
        // 1 page at 0x1000 and 2 at 0x2000 are reported as 3 pages at 0x1000.
        if (!merged.empty() && merged.back().start + merged.back().pages * page_size == run.start)
            merged.back().pages += run.pages;
        else
            merged.push_back(run);
    }
    return merged;
}

void unmap_ram(firmware &fw)
{
    for (const mapped_ram &ram : fw.ram) {
        // The shadow outlives the mapping; the next user of these addresses
        // must not find them poisoned.
#if defined(__SANITIZE_ADDRESS__)
        ASAN_UNPOISON_MEMORY_REGION(ram.address, ram.size);
#endif
        munmap(ram.address, ram.size);
    }
    // Emptied so that a second call does not unmap addresses that may have a new owner.
    fw.ram.clear();
}

void install_memory_services(firmware &fw)
{
    fw.boot_services.AllocatePages = allocate_pages;
    fw.boot_services.FreePages = free_pages;
    fw.boot_services.GetMemoryMap = get_memory_map;
}

} // namespace fake
