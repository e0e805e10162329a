// Registers and processor state at entry.  System registers are read only in
// modes and on processors that have them: SCTLR and MIDR outside user mode,
// the HYP registers only in HYP mode (which implies the virtualization
// extensions).
#include "test_kernel.h"

namespace {

constexpr uint32_t mode_mask = 0x1f;
constexpr uint32_t mode_user = 0x10;
constexpr uint32_t mode_hyp = 0x1a;

// Mode names by mode number; a fixed-width table keeps the lookup free of
// pointers, which would need relocation.
struct mode_name {
    uint8_t mode;
    char name[4];
};
constexpr mode_name mode_names[] = {
    {0x10, "usr"}, {0x11, "fiq"}, {0x12, "irq"}, {0x13, "svc"}, {0x16, "mon"},
    {0x17, "abt"}, {0x1a, "hyp"}, {0x1b, "und"}, {0x1f, "sys"},
};

void report_mode(report_buffer &r, uint32_t cpsr)
{
    report_key(r, "mode");
    for (const mode_name &m : mode_names) {
        if (m.mode == (cpsr & mode_mask)) {
            report_text(r, m.name);
            report_end_line(r);
            return;
        }
    }
    report_hex(r, cpsr & mode_mask);
    report_end_line(r);
}

#define DEFINE_CP15_READ(name, opc1, crn, crm, opc2)                                  \
    uint32_t name()                                                                   \
    {                                                                                 \
        uint32_t value;                                                               \
        asm volatile("mrc p15, " #opc1 ", %0, " #crn ", " #crm ", " #opc2 : "=r"(value)); \
        return value;                                                                 \
    }

DEFINE_CP15_READ(read_midr, 0, c0, c0, 0)
DEFINE_CP15_READ(read_sctlr, 0, c1, c0, 0)
DEFINE_CP15_READ(read_hsctlr, 4, c1, c0, 0)
DEFINE_CP15_READ(read_hcr, 4, c1, c1, 0)
DEFINE_CP15_READ(read_hdcr, 4, c1, c1, 1)
DEFINE_CP15_READ(read_hcptr, 4, c1, c1, 2)
DEFINE_CP15_READ(read_hstr, 4, c1, c1, 3)
DEFINE_CP15_READ(read_hvbar, 4, c12, c0, 0)
DEFINE_CP15_READ(read_vpidr, 4, c0, c0, 0)
DEFINE_CP15_READ(read_vmpidr, 4, c0, c0, 5)
DEFINE_CP15_READ(read_cntfrq, 0, c14, c0, 0)

void report_hyp_registers(report_buffer &r)
{
    report_key_hex(r, "hsctlr", read_hsctlr());
    report_key_hex(r, "hcr", read_hcr());
    report_key_hex(r, "hdcr", read_hdcr());
    report_key_hex(r, "hcptr", read_hcptr());
    report_key_hex(r, "hstr", read_hstr());
    report_key_hex(r, "hvbar", read_hvbar());
    report_key_hex(r, "vpidr", read_vpidr());
    report_key_hex(r, "vmpidr", read_vmpidr());
}

} // namespace

void report_cpu_state(report_buffer &r, const entry_record &entry)
{
    report_key_hex(r, "addr", entry.base);
    report_key_hex(r, "r0", entry.r0);
    report_key_hex(r, "r1", entry.r1);
    report_key_hex(r, "r2", entry.r2);
    report_key_hex(r, "cpsr", entry.cpsr);
    report_key_hex(r, "sp", entry.sp);
    if (entry.has_counter) {
        // High word first, as one 64-bit number; with the counter's rate.
        report_key(r, "cntvct");
        report_hex(r, entry.counter_high);
        report_hex_digits(r, entry.counter_low);
        report_end_line(r);
        report_key_hex(r, "cntfrq", read_cntfrq());
    }
    report_mode(r, entry.cpsr);
    if ((entry.cpsr & mode_mask) == mode_user)
        return;
    report_key_hex(r, "midr", read_midr());
    report_key_hex(r, "sctlr", read_sctlr());
    if ((entry.cpsr & mode_mask) == mode_hyp)
        report_hyp_registers(r);
}
