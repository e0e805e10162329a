// System control coprocessor (CP15) registers, their bits and the maintenance
// operations, named once for assembly and C++ alike.
//
// A register is written as its coprocessor operands "p15, opc1, CRn, CRm, opc2".
// Assembly uses the cp15_read / cp15_write macros below (the transfer register
// sits between opc1 and CRn, so the names cannot be pasted into mrc/mcr
// directly); C++ builds its inline assembly text with CP15_MRC / CP15_MCR.
// Bit values are plain integer expressions valid in both languages.
#pragma once

// Identification.
#define CP15_MIDR        p15, 0, c0, c0, 0   // main ID
#define CP15_CTR         p15, 0, c0, c0, 1   // cache type (reads as MIDR where absent)
#define CP15_MPIDR       p15, 0, c0, c0, 5
#define CP15_ID_PFR1     p15, 0, c0, c1, 1
#define CP15_ID_MMFR0    p15, 0, c0, c1, 4
#define CP15_ID_MMFR1    p15, 0, c0, c1, 5
#define CP15_ID_ISAR4    p15, 0, c0, c2, 4

// Control and translation.
#define CP15_SCTLR       p15, 0, c1, c0, 0   // the control register on every version
#define CP15_TTBR0       p15, 0, c2, c0, 0   // translation table base on ARMv4/v5
#define CP15_TTBCR       p15, 0, c2, c0, 2
#define CP15_DACR        p15, 0, c3, c0, 0
#define CP15_HSCTLR      p15, 4, c1, c0, 0   // HYP mode's own control register

// HYP mode (Virtualization Extensions): traps, vectors and the ids that
// non-HYP modes read instead of MIDR and MPIDR.
#define CP15_HCR         p15, 4, c1, c1, 0
#define CP15_HDCR        p15, 4, c1, c1, 1
#define CP15_HCPTR       p15, 4, c1, c1, 2
#define CP15_HSTR        p15, 4, c1, c1, 3
#define CP15_HVBAR       p15, 4, c12, c0, 0
#define CP15_VPIDR       p15, 4, c0, c0, 0
#define CP15_VMPIDR      p15, 4, c0, c0, 5
// The interrupt controller's system-register interface, HYP view.
#define CP15_ICC_HSRE    p15, 4, c12, c9, 5
#define CP15_ICH_HCR     p15, 4, c12, c11, 0

// Protection units (ARMv4/v5 with c6 regions): the same c2, c3 and c5
// encodings as above mean cacheable bits, write-buffer control and access
// permissions there.
#define CP15_PU_DATA_CACHEABLE   p15, 0, c2, c0, 0
#define CP15_PU_INSN_CACHEABLE   p15, 0, c2, c0, 1
#define CP15_PU_WRITE_BUFFER     p15, 0, c3, c0, 0
#define CP15_PU_DATA_ACCESS      p15, 0, c5, c0, 0
#define CP15_PU_INSN_ACCESS      p15, 0, c5, c0, 1
#define CP15_PU_DATA_REGION7     p15, 0, c6, c7, 0
#define CP15_PU_INSN_REGION7     p15, 0, c6, c7, 1

// Maintenance operations (writes; the value is ignored unless named).
#define CP15_V3_INVALIDATE_CACHE p15, 0, c7, c0, 0   // ARMv3 unified cache
#define CP15_ICIALLU             p15, 0, c7, c5, 0   // invalidate instruction cache
#define CP15_ISB                 p15, 0, c7, c5, 4   // flush prefetch buffer
#define CP15_BPIALL              p15, 0, c7, c5, 6
#define CP15_INVALIDATE_DCACHE   p15, 0, c7, c6, 0
#define CP15_INVALIDATE_CACHES   p15, 0, c7, c7, 0   // instruction and data
#define CP15_DSB                 p15, 0, c7, c10, 4  // drain write buffer
#define CP15_CLEAN_INV_DCACHE    p15, 0, c7, c14, 0  // whole data cache
#define CP15_DCCIMVAC            p15, 0, c7, c14, 1  // line by address, to coherency
#define CP15_CLEAN_INV_DINDEX    p15, 0, c7, c14, 2  // data-cache entry by index
#define CP15_TEST_CLEAN_INV      p15, 0, c7, c14, 3  // read into the flags: Z once clean
#define CP15_CLEAN_INV_UCACHE    p15, 0, c7, c15, 0  // whole unified cache
#define CP15_TLBIALL             p15, 0, c8, c7, 0

// SCTLR bits.  Bits 3-6 are reserved-one on later versions; on ARMv7 bit 5,
// D on ARMv4, became CP15BEN, the enable of the CP15 barrier operations.
#define SCTLR_M        (1 << 0)
#define SCTLR_A        (1 << 1)
#define SCTLR_C        (1 << 2)
#define SCTLR_W        (1 << 3)
#define SCTLR_P        (1 << 4)
#define SCTLR_D        (1 << 5)
#define SCTLR_CP15BEN  (1 << 5)
#define SCTLR_Z        (1 << 11)
#define SCTLR_I        (1 << 12)
#define SCTLR_V        (1 << 13)
#define SCTLR_RR       (1 << 14)
#define SCTLR_U        (1 << 22)
#define SCTLR_XP       (1 << 23)
#define SCTLR_EE       (1 << 25)
#define SCTLR_TRE      (1 << 28)
#define SCTLR_AFE      (1 << 29)
#define SCTLR_TE       (1 << 30)
// Present with the Virtualization Extensions (ITD and SED where implemented).
#define SCTLR_ITD      (1 << 7)
#define SCTLR_SED      (1 << 8)
#define SCTLR_WXN      (1 << 19)
#define SCTLR_UWXN     (1 << 20)

#define HDCR_HPMN_MASK          0x1f
#define ICC_HSRE_SRE            (1 << 0)
#define ICC_HSRE_ENABLE         (1 << 3)

// TTBCR (short descriptors unless EAE).
#define TTBCR_N_MASK   0x7
#define TTBCR_PD0      (1 << 4)
#define TTBCR_PD1      (1 << 5)
#define TTBCR_EAE      0x80000000

// Identification fields.
#define ID_MMFR0_VMSA_MASK          0xf            // non-zero: the processor has a VMSA
#define ID_MMFR1_L1_WHOLE_MAINT     (0xf << 16)    // whole-cache operations offered
#define ID_ISAR4_BARRIER_INSNS      (0xf << 16)    // ISB/DSB/DMB instructions exist
#define CTR_V7_DMINLINE_SHIFT       16             // log2(words) of the smallest D line
#define MIDR_ARCH_SHIFT             16
#define MIDR_ARCH_MASK              (0xf << 16)
#define MIDR_ARCH_CPUID             0xf            // identification by the ID registers
#define ID_PFR1_GIC_SYSREG_MASK     (0xf << 28)    // interrupt controller system registers

#ifdef __ASSEMBLER__

// cp15_read rt, CP15_X   /   cp15_write rt, CP15_X   [cond]
.macro cp15_read rt, coproc, opc1, crn, crm, opc2, cond
  mrc\cond \coproc, \opc1, \rt, \crn, \crm, \opc2
.endm
.macro cp15_write rt, coproc, opc1, crn, crm, opc2, cond
  mcr\cond \coproc, \opc1, \rt, \crn, \crm, \opc2
.endm

#else

// asm volatile(CP15_MRC(CP15_SCTLR) : "=r"(value));
// asm volatile(CP15_MCR(CP15_SCTLR) : : "r"(value));
#define KOVRA_CP15_APPLY(text, ...) text(__VA_ARGS__)
#define KOVRA_CP15_MRC_TEXT(coproc, opc1, crn, crm, opc2) \
  "mrc " #coproc ", " #opc1 ", %0, " #crn ", " #crm ", " #opc2
#define KOVRA_CP15_MCR_TEXT(coproc, opc1, crn, crm, opc2) \
  "mcr " #coproc ", " #opc1 ", %0, " #crn ", " #crm ", " #opc2
#define CP15_MRC(...) KOVRA_CP15_APPLY(KOVRA_CP15_MRC_TEXT, __VA_ARGS__)
#define CP15_MCR(...) KOVRA_CP15_APPLY(KOVRA_CP15_MCR_TEXT, __VA_ARGS__)

#endif
