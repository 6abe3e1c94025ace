// The KVM paravirtual interface offered to guests.
#pragma once

#include "MonTypes.h"

namespace Mon {

// KvmState::uFlags, the paravirtual discovery word: the guest read the
// Hyper-V feature leaf, and looked for the KVM interface's CPUID signature.
constexpr u32 KVM_FLAG_HYPERV_FEATURES_READ = 0x1;
constexpr u32 KVM_FLAG_DETECTED = 0x2;

struct KvmState {
    u32 bEnabled;       // "kernel.kvm_paravirt"
    volatile u32 uFlags;
};

extern KvmState g_Kvm;

// First start.
void KvmInit();
// Moves every VCPU's kvmclock base to the guest TSC guestTsc.
void KvmClockUpdateAll(u64 guestTsc);
// A VMCALL of the current VCPU while the interface is on: the KVM
// hypercall in the guest's registers.
void KvmHypercall();

} // namespace Mon
