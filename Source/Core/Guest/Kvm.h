// The KVM paravirtual interface offered to guests.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"

namespace Mon {

// KvmState::uFlags, the paravirtual discovery word: the guest read the
// Hyper-V feature leaf, and looked for the KVM interface's CPUID signature.
constexpr u32 KVM_FLAG_HYPERV_FEATURES_READ = 0x1;
constexpr u32 KVM_FLAG_DETECTED = 0x2;

// KvmState::uFeatures, the interface's feature word ("kernel.kvm.features"):
// the clock source, the MMU-operation hypercall, the clock source's newer
// MSRs, and a stable TSC.
constexpr u32 KVM_FEATURE_CLOCKSOURCE = 0x1;
constexpr u32 KVM_FEATURE_MMU_OP = 0x4;
constexpr u32 KVM_FEATURE_CLOCKSOURCE2 = 0x8;
constexpr u32 KVM_FEATURE_STABLE_TSC = 0x1000000;

// The guest OS families whose kernels look for the interface.
constexpr u32 KVM_OS_FAMILY_LINUX = 9;
constexpr u32 KVM_OS_FAMILY_OTHER = 15;

// The bytes of MMU operations one hypercall takes.
constexpr u32 KVM_MMU_OP_BUFFER = 1536;

// The clock record, in the layout the guest reads from its page.
struct PvClockRecord {
    u32 uVersion;          // even when stable; 0: not initialised yet
    u32 _pad04;
    u64 uTscTimestamp;     // the guest TSC at the last base update
    u64 uSystemTime;       // nanoseconds at uTscTimestamp
    u32 uTscMul;
    i8 iTscShift;
    u8 uFlags;             // PVCLOCK_TSC_STABLE
    u8 _pad1E[2];
};
static_assert(sizeof(PvClockRecord) == 32, "the guest's layout");
constexpr u8 PVCLOCK_TSC_STABLE = 1;

struct KvmState {
    u32 bEnabled;       // "kernel.kvm_paravirt" for the served OS families
    volatile u32 uFlags;
    u32 uFeatures;
    u64 uWallClockMsr;
    u64 auSystemTimeMsr[MAX_VCPUS];
    // The record every VCPU's page starts from, and what each enabled
    // VCPU's page was last given (the page itself is the guest's).
    PvClockRecord pvclock_init;
    PvClockRecord aVcpuClock[MAX_VCPUS];
    u64 uAccumTsc;      // the guest TSC pvclock_init was last moved to
    SpinLock kvm_lock;
    u8 aMmuOps[MAX_VCPUS][KVM_MMU_OP_BUFFER];
};

extern KvmState g_Kvm;

// First start.
void KvmInit();
// The clock MSRs and the discovery word back to their power-on values (a
// machine reset); the interface stays as the settings chose it.
void KvmMachineReset();
// The clock MSRs: the wall clock's guest-physical address, and the VCPU's
// system-time record (clockFlag: the paravirtual-clock flag of virtual
// time, 2 for the legacy MSR 0x12, 4 for 0x4B564D01).
u64 KvmReadWallClockMsr();
void KvmWriteWallClockMsr(u32 vcpu, u64 address);
u64 KvmReadSystemTimeMsr(u32 vcpu);
void KvmWriteSystemTimeMsr(u32 vcpu, u64 value, u32 clockFlag);
// CPUID leaves 0x40000000 and 0x40000001 while the interface is on: the
// interface's signature and its clock features in r (EAX, EBX, ECX, EDX);
// false for other leaves, which it leaves alone.
bool KvmCpuidSignature(u32 leaf, u32 r[4]);
// Moves every VCPU's kvmclock base to the guest TSC guestTsc.
void KvmClockUpdateAll(u64 guestTsc);
// One enabled VCPU's base from oldTsc to newTsc; the nanoseconds added.
u64 KvmClockUpdateVcpu(u32 vcpu, u64 oldTsc, u64 newTsc);
// A VMCALL of the current VCPU while the interface is on: the KVM
// hypercall in the guest's registers.
void KvmHypercall();
// A #UD of the current VCPU: the other vendor's hypercall instruction at
// RIP is rewritten into this processor's; 1 when it was.
u32 KvmFixHypercallInsn();
// The time scale the guest applies to TSC deltas for a TSC rate in Hz.
void KvmTimeScale(u64 hz, u32* mul, i8* shift);
// A TSC delta in nanoseconds, as the guest computes it from the record.
u64 KvmScaleDelta(u64 delta, u32 mul, i8 shift);
// Around a state image: the clock folded into pvclock_init before the
// save; after the load the scale for this host's TSC rate, the records
// published again and the wall clock rewritten.
void KvmBeforeSuspend();
void KvmAfterResume();

} // namespace Mon
