// The processor state the stub reads: the mode it runs in and whether the
// MMU is on, and the memory-model feature that the kernel needs.  Each read
// is one routine of efi/cpu_registers.S, so that the unit tests, which run
// in user mode where these registers cannot be read, link their own
// definitions instead.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The current program status register (the mode in bits 4:0, named in
// include/psr.h).
uint32_t read_cpsr(void);

// The system control register of the PL1 modes (bit 0: MMU on).
uint32_t read_sctlr(void);

// HYP mode's own control register.  Only in HYP mode: in any other mode the
// read is an undefined instruction.
uint32_t read_hsctlr(void);

// Memory model feature register 0 (bits 3:0: the VMSA support, 5 and up for
// the long-descriptor format).  Only on processors with the CPUID scheme,
// which every processor that runs UEFI firmware has.
uint32_t read_id_mmfr0(void);

#ifdef __cplusplus
}
#endif
