// The KVM paravirtual interface offered to guests.
#pragma once

#include "MonTypes.h"

namespace Mon {

// KvmState::uFlags: the guest looked for the interface's CPUID signature.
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

} // namespace Mon
