// Numbers of the model-specific registers the monitor reads, writes or
// models for its guests.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u32 MSR_IA32_TIME_STAMP_COUNTER = 0x10;
constexpr u32 MSR_CESR = 0x11;
constexpr u32 MSR_CTR0 = 0x12;
constexpr u32 MSR_CTR1 = 0x13;
constexpr u32 MSR_IA32_PLATFORM_ID = 0x17;
constexpr u32 MSR_IA32_FEATURE_CONTROL = 0x3A;
constexpr u32 MSR_IA32_BIOS_SIGN_ID = 0x8B;
constexpr u32 MSR_PLATFORM_INFO = 0xCE;
constexpr u32 MSR_IA32_MTRRCAP = 0xFE;
constexpr u32 MSR_IA32_SYSENTER_CS = 0x174;
constexpr u32 MSR_IA32_SYSENTER_ESP = 0x175;
constexpr u32 MSR_IA32_SYSENTER_EIP = 0x176;
constexpr u32 MSR_IA32_PERF_STATUS = 0x198;
constexpr u32 MSR_IA32_PERF_CTL = 0x199;
constexpr u32 MSR_IA32_MISC_ENABLE = 0x1A0;
// Variable-range MTRRs come in base and mask pairs, so base n is 0x200 + 2n and mask n is one
// higher; mask 7 is 0x200 + 14 + 1 = 0x20F, the last of eight pairs.
constexpr u32 MSR_IA32_MTRR_PHYS_BASE0 = 0x200;
constexpr u32 MSR_IA32_MTRR_PHYS_MASK7 = 0x20F;
constexpr u32 MSR_IA32_MTRR_FIX64K_00000 = 0x250;
constexpr u32 MSR_IA32_MTRR_FIX16K_80000 = 0x258;
constexpr u32 MSR_IA32_MTRR_FIX16K_A0000 = 0x259;
// Each 4K register covers eight pages, 0x8000 bytes, so the one for 0xF8000 is 0x268 + 0x38000 /
// 0x8000 = 0x26F.
constexpr u32 MSR_IA32_MTRR_FIX4K_C0000 = 0x268;
constexpr u32 MSR_IA32_MTRR_FIX4K_F8000 = 0x26F;
constexpr u32 MSR_IA32_CR_PAT = 0x277;
constexpr u32 MSR_IA32_MTRR_DEF_TYPE = 0x2FF;
constexpr u32 MSR_IA32_EFER = 0xC0000080;
constexpr u32 MSR_IA32_STAR = 0xC0000081;
constexpr u32 MSR_IA32_LSTAR = 0xC0000082;
constexpr u32 MSR_IA32_CSTAR = 0xC0000083;
// Bits set here are cleared in RFLAGS by SYSCALL.
constexpr u32 MSR_IA32_FMASK = 0xC0000084;
constexpr u32 MSR_IA32_FSBASE = 0xC0000100;
constexpr u32 MSR_IA32_GSBASE = 0xC0000101;
// SWAPGS exchanges this value with the active GS base.
constexpr u32 MSR_IA32_KernelGSBase = 0xC0000102;
constexpr u32 MSR_IA32_TSC_AUX = 0xC0000103;
constexpr u32 MSR_AMD64_SYSCFG = 0xC0010010;
constexpr u32 MSR_AMD64_NB_CFG = 0xC001001F;
constexpr u32 MSR_AMD64_OSVW_LEN = 0xC0010140;
constexpr u32 MSR_AMD64_OSVW_STATUS = 0xC0010141;
// The paravirtual interfaces' MSRs.
constexpr u32 MSR_HV_GUEST_OS_ID = 0x40000000;
constexpr u32 MSR_HV_HYPERCALL = 0x40000001;
constexpr u32 MSR_HV_VP_INDEX = 0x40000002;
constexpr u32 MSR_HV_TIME_REF_COUNT = 0x40000020;
constexpr u32 MSR_HV_REFERENCE_TSC = 0x40000021;
constexpr u32 MSR_HV_EOI = 0x40000070;
constexpr u32 MSR_HV_ICR = 0x40000071;
constexpr u32 MSR_HV_TPR = 0x40000072;
constexpr u32 MSR_HV_APIC_ASSIST_PAGE = 0x40000073;
constexpr u32 MSR_KVM_WALL_CLOCK = 0x4B564D00;
constexpr u32 MSR_KVM_SYSTEM_TIME = 0x4B564D01;

// EFER bits beyond LME and LMA.
constexpr u64 EFER_SCE = 1ull << 0;
// While this is clear, bit 63 of a page-table entry is reserved, and setting it causes a page
// fault.
constexpr u64 EFER_NXE = 1ull << 11;
// With this set, FXSAVE and FXRSTOR leave out the XMM registers in 64-bit mode at CPL 0.
constexpr u64 EFER_FFXSR = 1ull << 14;

} // namespace Mon
