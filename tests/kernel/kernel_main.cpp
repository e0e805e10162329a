// The test kernel's one path: account for the entry state, the device tree and
// its own bytes, then end the emulator with a status that says whether the
// kernel arrived intact.
#include "test_kernel.h"

extern "C" void kernel_main(const entry_record *entry, uint32_t image_end)
{
    report_buffer r;
    r.length = 0;
    r.limit = sizeof(r.text) - report_closing_room;
    r.truncated = false;
    report_text(r, "kovra-test-kernel report begin\n");
    report_cpu_state(r, *entry);
    // The check comes before the tree, whose account may be long.
    bool intact = report_self_check(r, *entry, image_end);
    report_device_tree(r, entry->r2);
    r.limit = sizeof(r.text) - 1;  // the terminating NUL stays free
    if (r.truncated)
        report_key_text(r, "truncated", "yes");
    report_text(r, "kovra-test-kernel report end\n");
    r.text[r.length] = '\0';
    semihost_finish(r.text, intact);
}
