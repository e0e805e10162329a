// The test kernel's one path: account for the entry state, its own bytes, the
// device tree and what the tree names (the UEFI road's hand-off, the PCI
// functions), then end the emulator with a status that says whether the
// kernel arrived intact.
#include "test_kernel.h"

extern "C" void kernel_main(const entry_record *entry, uint32_t image_end)
{
    report_buffer r;
    r.length = 0;
    report_text(r, "kovra-test-kernel report begin\n");
    report_cpu_state(r, *entry);
    bool intact = report_self_check(r, *entry, image_end);
    tree_facts facts{};
    report_device_tree(r, entry->r2, facts);
    report_uefi_handoff(r, facts, {entry->base, entry->r2});
    report_pci(r, facts);
    report_text(r, "kovra-test-kernel report end\n");
    semihost_finish(r, intact);
}
