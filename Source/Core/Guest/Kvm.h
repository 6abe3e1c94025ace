// The KVM paravirtual interface offered to guests.
#pragma once

#include "MonTypes.h"

namespace Mon {

// KvmState::uFlags, the paravirtual discovery word: the guest read the
// Hyper-V feature leaf, and looked for the KVM interface's CPUID signature.
constexpr u32 KVM_FLAG_HYPERV_FEATURES_READ = 0x1;
constexpr u32 KVM_FLAG_DETECTED = 0x2;

// KvmState::uFeatures, the interface's feature word ("kernel.kvm.features"):
// the clock source, its newer MSRs, and a stable TSC.
constexpr u32 KVM_FEATURE_CLOCKSOURCE = 0x1;
constexpr u32 KVM_FEATURE_CLOCKSOURCE2 = 0x8;
constexpr u32 KVM_FEATURE_STABLE_TSC = 0x1000000;

struct KvmState {
    u32 bEnabled;       // "kernel.kvm_paravirt"
    volatile u32 uFlags;
    u32 uFeatures;
    u64 uWallClockMsr;
    u64 auSystemTimeMsr[MAX_VCPUS];
};

extern KvmState g_Kvm;

// First start.
void KvmInit();
// The clock MSRs and the discovery word back to their power-on values (a
// machine reset); the interface stays as the settings chose it.
void KvmMachineReset();
// The clock MSRs: the wall clock's guest-physical address, and the VCPU's
// system-time record (form: the paravirtual-clock flag, 2 for the legacy
// MSR 0x12, 4 for 0x4B564D01).
u64 KvmReadWallClockMsr();
void KvmWriteWallClockMsr(u32 vcpu, u64 address);
u64 KvmReadSystemTimeMsr(u32 vcpu);
void KvmWriteSystemTimeMsr(u32 vcpu, u64 value, u32 form);
// CPUID leaves 0x40000000 and 0x40000001 while the interface is on: the
// interface's signature and its clock features in r (EAX, EBX, ECX, EDX);
// false for other leaves, which it leaves alone.
bool KvmCpuidSignature(u32 leaf, u32 r[4]);
// Moves every VCPU's kvmclock base to the guest TSC guestTsc.
void KvmClockUpdateAll(u64 guestTsc);
// A VMCALL of the current VCPU while the interface is on: the KVM
// hypercall in the guest's registers.
void KvmHypercall();

} // namespace Mon
