// CPUID emulation, and the feature bits the emulation tests.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Leaf 1 ECX and EDX.
constexpr u32 CPUID1_ECX_VMX = 1u << 5;
constexpr u32 CPUID1_ECX_X2APIC = 1u << 21;
constexpr u32 CPUID1_ECX_XSAVE = 1u << 26;
constexpr u32 CPUID1_ECX_OSXSAVE = 1u << 27;
constexpr u32 CPUID1_ECX_AVX = 1u << 28;
constexpr u32 CPUID1_ECX_HYPERVISOR = 1u << 31;
constexpr u32 CPUID1_EDX_SEP = 1u << 11;
constexpr u32 CPUID1_EDX_PAT = 1u << 16;
constexpr u32 CPUID1_EDX_HTT = 1u << 28;
// Leaf 0x80000001 EDX.
constexpr u32 CPUIDX_EDX_SYSCALL = 1u << 11;
constexpr u32 CPUIDX_EDX_PAT = 1u << 16;
constexpr u32 CPUIDX_EDX_NX = 1u << 20;
constexpr u32 CPUIDX_EDX_FFXSR = 1u << 25;
constexpr u32 CPUIDX_EDX_RDTSCP = 1u << 27;
constexpr u32 CPUIDX_EDX_LM = 1u << 29;

// Host and guest feature tests on the words CPU_FEATURES_INFO keeps.
bool HostHasSep();
bool HostHasPat();
bool HostHasSyscall();
bool HostHasNx();
bool HostHasXsave();
// The guest's leaf 0x80000001 EDX: the host's under the guest mask.
u32 GuestExtEdx();
// RDTSCP is offered to the guest.
bool GuestHasRdtscp();
bool HostIsAmd();

// Chooses the CPUID answer and the guest's brand string (first start).
void CpuidInit();
// The answer for the leaf in the VCPU's EAX and the subleaf in its ECX,
// into its EAX, EBX, ECX and EDX.
void EmulateCpuid(u32 vcpu);

} // namespace Mon
