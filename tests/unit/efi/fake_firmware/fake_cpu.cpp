// The tests' doubles of what the stub cannot do in a user-mode program under
// qemu-arm: the processor-state reads of efi/cpu_registers.h and the start-up
// entry of include/handoff.h.
#include <cstdlib>

#include "cpu_registers.h"
#include "fake_internal.h"
#include "handoff.h"
#include "psr.h"

uint32_t read_cpsr(void)
{
    return fake::current().cpu.cpsr;
}

uint32_t read_sctlr(void)
{
    return fake::current().cpu.sctlr;
}

uint32_t read_hsctlr(void)
{
    const fake::processor_state &cpu = fake::current().cpu;
    if ((cpu.cpsr & PSR_MODE_MASK) != PSR_MODE_HYP)
        ADD_FAILURE() << "HSCTLR read in mode 0x" << std::hex << (cpu.cpsr & PSR_MODE_MASK)
                      << ": outside HYP mode the read is an undefined instruction";
    return cpu.hsctlr;
}

uint32_t read_id_mmfr0(void)
{
    return fake::current().cpu.id_mmfr0;
}

// Records the registers and goes back to run_until_handoff().
void efi_handoff_entry(uint32_t kernel_run_address, const void *fdt, uint32_t fdt_size)
{
    fake::firmware &fw = fake::current();
    if (!fw.exited)
        ADD_FAILURE() << "efi_handoff_entry called while the boot services are still there";
    fw.handoff = fake::handoff_registers{kernel_run_address, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fdt)),
                                         fdt_size};
    if (!fw.handoff_return) {
        ADD_FAILURE() << "efi_handoff_entry reached outside fake::run_until_handoff";
        std::abort();
    }
    std::longjmp(*fw.handoff_return, 1);
}

namespace fake {

std::optional<handoff_registers> run_until_handoff(const std::function<void()> &boot)
{
    std::jmp_buf back;
    current().handoff_return = &back;
    if (setjmp(back) == 0) {
        boot();
        current().handoff_return = nullptr;
        return std::nullopt;
    }
    current().handoff_return = nullptr;
    return current().handoff;
}

} // namespace fake
