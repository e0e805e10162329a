// The fake's ledger when it stops: what the stub left allocated is a leak,
// unless the test declared it kept, and what was declared kept must still be
// there.
#include <algorithm>

#include "fake_internal.h"

namespace fake {

namespace {

// Compares what is still allocated with what was declared kept and adds a test failure for each
// mismatch. The keep functions only append to the current firmware's kept list; check_ledger later
// holds that list against the pool and the handed-out page ranges, in both directions.
// Declarations therefore have to be made before check_ledger runs, and a wrong one shows up only
// there. Nothing is freed here.
constexpr uint64_t page_size = EFI_PAGE_SIZE;

// Only the start address of a buffer matches; a pointer into its middle does not keep it.
bool kept_pool(const firmware &fw, const void *buffer)
{
    return std::any_of(fw.kept.begin(), fw.kept.end(),
                       [buffer](const kept_memory &k) { return k.is_pool && k.buffer == buffer; });
}

// The parts of [start, end) that no kept page run covers.
std::vector<page_run> not_kept(const firmware &fw, uint64_t start, uint64_t end)
{
    // Moves `at` through the range in stretches that are wholly kept or wholly not. For 0x1000 to
    // 0x5000 with one page kept at 0x2000, it yields one page at 0x1000, skips to 0x3000 and
    // yields two pages there.
    std::vector<page_run> left;
    uint64_t at = start;
    while (at < end) {
        uint64_t next = end;
        bool covered = false;
        for (const kept_memory &k : fw.kept) {
            if (k.is_pool)
                continue;
            const uint64_t k_end = k.start + k.pages * page_size;
            if (k.start <= at && at < k_end) {
                covered = true;
                next = std::min(end, k_end);
                break;
            }
            // The nearest kept run further up ends an uncovered stretch. Runs may be listed in any
            // order, so the search goes on until one covers `at`.
            if (k.start > at)
                next = std::min(next, k.start);
        }
        if (!covered)
            left.push_back({at, (next - at) / page_size});
        at = next;
    }
    return left;
}

// Counts across ranges, so a kept run may span several allocations or just part of one.
uint64_t handed_out_pages(const firmware &fw, uint64_t start, uint64_t end)
{
    uint64_t pages = 0;
    for (const memory_range &range : fw.memory) {
        if (!range.handed_out)
            continue;
        const uint64_t from = std::max(start, range.start);
        const uint64_t to = std::min(end, range.start + range.pages * page_size);
        // Without this test a range outside [start, end) would make the unsigned subtraction wrap.
        if (from < to)
            pages += (to - from) / page_size;
    }
    return pages;
}

// The handed-out range holding `address`, as a run, if there is one.
std::optional<page_run> run_holding(const firmware &fw, uint64_t address)
{
    for (const memory_range &range : fw.memory)
        if (range.handed_out && range.start <= address && address < range.start + range.pages * page_size)
            return page_run{range.start, range.pages};
    return std::nullopt;
}

} // namespace

void keep_pool(const void *buffer, std::string what)
{
    current().kept.push_back({true, buffer, 0, 0, std::move(what)});
}

void keep_pages(uint64_t start, uint64_t pages, std::string what)
{
    current().kept.push_back({false, nullptr, start, pages, std::move(what)});
}

// Takes the tables as they are at this moment; one installed later is not covered. A table at the
// start of a pool buffer keeps that buffer, one inside handed-out pages keeps the whole range, and
// one in neither is passed over silently.
void keep_installed_tables()
{
    firmware &fw = current();
    for (UINTN i = 0; i < fw.system_table.NumberOfTableEntries; ++i) {
        const void *table = fw.tables[i].VendorTable;
        const std::string what = "configuration table " + describe(fw.tables[i].VendorGuid);
        if (fw.pool.count(table))
            keep_pool(table, what);
        else if (const std::optional<page_run> run = run_holding(fw, reinterpret_cast<uintptr_t>(table)))
            keep_pages(run->start, run->pages, what);
    }
}

void check_ledger(firmware &fw)
{
    for (const auto &[buffer, block] : fw.pool)
        if (!kept_pool(fw, buffer))
            ADD_FAILURE() << "pool buffer of " << block.size << " bytes (type " << block.type << ") leaked";
    for (const memory_range &range : fw.memory) {
        if (!range.handed_out)
            continue;
        // A partly kept range is reported once for each stretch left over, not as a whole.
        for (const page_run &run : not_kept(fw, range.start, range.start + range.pages * page_size))
            ADD_FAILURE() << run.pages << " pages at 0x" << std::hex << run.start << " leaked";
    }
    for (const kept_memory &k : fw.kept) {
        if (k.is_pool && !fw.pool.count(k.buffer))
            ADD_FAILURE() << k.what << " (pool buffer " << k.buffer
                          << ") was to be kept for the kernel, but is no allocated pool buffer";
        // Every page must still be there: of four pages declared kept, one freed leaves a count of
        // 3 and fails.
        if (!k.is_pool && handed_out_pages(fw, k.start, k.start + k.pages * page_size) != k.pages)
            ADD_FAILURE() << k.what << " (" << k.pages << " pages at 0x" << std::hex << k.start
                          << ") was to be kept for the kernel, but is not all allocated";
    }
}

} // namespace fake
