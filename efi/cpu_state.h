// The processor state the firmware started the stub in and the state it
// leaves the firmware in, handed to the kernel as a configuration table; and
// the refusal of processors without the long-descriptor translation format,
// for which the kernel is built.
#pragma once

#include "firmware.h"

// Installed as configuration table KOVRA_EFI_CPU_ENTRY_STATE_GUID.  A control
// register is HSCTLR when the mode then was HYP, else SCTLR.  The exit fields
// hold nothing defined until record_cpu_state_after_exit has run.
struct cpu_state_record {
    uint32_t entry_cpsr;
    uint32_t entry_sctlr;
    uint32_t exit_cpsr;
    uint32_t exit_sctlr;
};
static_assert(sizeof(cpu_state_record) == 16 && offsetof(cpu_state_record, entry_sctlr) == 4 &&
              offsetof(cpu_state_record, exit_cpsr) == 8 && offsetof(cpu_state_record, exit_sctlr) == 12);

// Both in the image's initialised data, the GUID too.  Hidden, like every
// global of the stub: rule before_fixup_hidden_data in cmake/tree_image.cmake.
#pragma GCC visibility push(hidden)
extern EFI_GUID KOVRA_EFI_CPU_ENTRY_STATE_GUID;
// The installed record (a 16-byte pool buffer, EfiLoaderData), or null when
// none is installed.
extern cpu_state_record *cpu_state_record_ptr;
#pragma GCC visibility pop

// Prints the entry mode and MMU state, records CPSR and the control register
// and installs the record; the record stays installed for good.  A processor
// whose ID_MMFR0 VMSA field is below 5 (or 8 and up, taken as negative) gets
// the table removed and the record freed again, and EFI_UNSUPPORTED.  A
// failed allocation or installation gives the firmware's status, with
// nothing left allocated.  Each failure prints its own message.
[[nodiscard]] EFI_STATUS capture_cpu_entry_state();

// After ExitBootServices: records CPSR and the control register of the mode
// the processor is in now.  No firmware call; nothing when no record is
// installed.
void record_cpu_state_after_exit();
