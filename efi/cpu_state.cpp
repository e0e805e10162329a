// The processor state at entry and after the exit, for the kernel.
#include "cpu_state.h"

#include "console.h"
#include "cp15.h"
#include "cpu_registers.h"
#include "psr.h"
#include "system_table.h"

EFI_GUID KOVRA_EFI_CPU_ENTRY_STATE_GUID = {
    0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}};
cpu_state_record *cpu_state_record_ptr = nullptr;

namespace {

// The long-descriptor format came with VMSA support 5; the field is read as
// a signed four-bit number, so 8 to 15 count as below it.
constexpr int32_t vmsa_with_long_descriptors = 5;

bool in_hyp_mode(uint32_t cpsr)
{
    return (cpsr & PSR_MODE_MASK) == PSR_MODE_HYP;
}

// HSCTLR can be read only in HYP mode.
uint32_t read_control_register(uint32_t cpsr)
{
    return in_hyp_mode(cpsr) ? read_hsctlr() : read_sctlr();
}

bool has_long_descriptors()
{
    const uint32_t field = read_id_mmfr0() & ID_MMFR0_VMSA_MASK;
    const int32_t vmsa = field & 0x8 ? static_cast<int32_t>(field) - 16 : static_cast<int32_t>(field);
    return vmsa >= vmsa_with_long_descriptors;
}

} // namespace

EFI_STATUS capture_cpu_entry_state()
{
    const uint32_t cpsr = read_cpsr();
    const uint32_t control = read_control_register(cpsr);
    log_message("\0016Entering in %s mode with MMU %sabled\n", in_hyp_mode(cpsr) ? "HYP" : "SVC",
                control & SCTLR_M ? "en" : "dis");

    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    void *buffer;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof(cpu_state_record), &buffer);
    if (status != EFI_SUCCESS) {
        log_message("\0013ERROR: allocate_pool() failed\n");
        return status;
    }
    cpu_state_record *record = static_cast<cpu_state_record *>(buffer);
    record->entry_cpsr = cpsr;
    record->entry_sctlr = control;

    status = bs->InstallConfigurationTable(&KOVRA_EFI_CPU_ENTRY_STATE_GUID, record);
    if (status != EFI_SUCCESS) {
        log_message("\0013ERROR: install_configuration_table() failed\n");
        bs->FreePool(record);
        return status;
    }
    cpu_state_record_ptr = record;

    if (has_long_descriptors())
        return EFI_SUCCESS;
    log_message("\0013ERROR: This LPAE kernel is not supported by your CPU\n");
    // A table the firmware still lists must keep its memory: should the
    // removal fail, the record stays installed rather than point at freed pool.
    if (bs->InstallConfigurationTable(&KOVRA_EFI_CPU_ENTRY_STATE_GUID, nullptr) == EFI_SUCCESS) {
        bs->FreePool(record);
        cpu_state_record_ptr = nullptr;
    }
    return EFI_UNSUPPORTED;
}

void record_cpu_state_after_exit()
{
    cpu_state_record *record = cpu_state_record_ptr;
    if (!record)
        return;
    const uint32_t cpsr = read_cpsr();
    record->exit_cpsr = cpsr;
    record->exit_sctlr = read_control_register(cpsr);
}
