// System registers used by the entry and the HYP stub, as coprocessor operand
// lists for mrc/mcr: `mrc CP15_MIDR(r0)` reads MIDR into r0.
#pragma once

#define PSR_MODE_MASK 0x1f
#define PSR_MODE_USR 0x10
#define PSR_MODE_SVC 0x13
#define PSR_MODE_HYP 0x1a
#define PSR_T (1 << 5)
#define PSR_F (1 << 6)
#define PSR_I (1 << 7)
#define PSR_A (1 << 8)

#define CP15_MIDR(rt) p15, 0, rt, c0, c0, 0
#define CP15_MPIDR(rt) p15, 0, rt, c0, c0, 5
#define CP15_ID_PFR1(rt) p15, 0, rt, c0, c1, 1
#define CP15_SCTLR(rt) p15, 0, rt, c1, c0, 0

#define SCTLR_CP15BEN (1 << 5)
#define SCTLR_ITD (1 << 7)
#define SCTLR_SED (1 << 8)
#define SCTLR_WXN (1 << 19)
#define SCTLR_UWXN (1 << 20)

// HYP mode (Virtualization Extensions).
#define CP15_VPIDR(rt) p15, 4, rt, c0, c0, 0
#define CP15_VMPIDR(rt) p15, 4, rt, c0, c0, 5
#define CP15_HSCTLR(rt) p15, 4, rt, c1, c0, 0
#define CP15_HCR(rt) p15, 4, rt, c1, c1, 0
#define CP15_HDCR(rt) p15, 4, rt, c1, c1, 1
#define CP15_HCPTR(rt) p15, 4, rt, c1, c1, 2
#define CP15_HSTR(rt) p15, 4, rt, c1, c1, 3
#define CP15_HVBAR(rt) p15, 4, rt, c12, c0, 0

#define HDCR_HPMN_MASK 0x1f
#define ID_PFR1_GIC_SYSREG_MASK 0xf0000000

// The interrupt controller's system-register interface, HYP view.
#define CP15_ICC_HSRE(rt) p15, 4, rt, c12, c9, 5
#define CP15_ICH_HCR(rt) p15, 4, rt, c12, c11, 0
#define ICC_HSRE_SRE (1 << 0)
#define ICC_HSRE_ENABLE (1 << 3)
