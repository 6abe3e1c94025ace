// The types of Tsc.h, by value in monitor state: the prototypes stay
// in Tsc.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "Core/HostLink/DpcState.h"

namespace Mon {

struct TscRateInfo {
    u64 uFrequency;      // ticks per second
    u64 uTicksPerUsec;   // floor(frequency / 10^6)
    u64 uReciprocal;     // floor(2^64 * 10^6 / frequency)
};

struct TSC_VCPU {
    volatile u64 u64AsyncGuestTSC;   // native RDTSC: the guest TSC at the last guest exit
    u64 u64SwitchGuestSysTimeTicks;  // host TSC at the last guest entry
    u64 u64GuestSysTimeTicks;        // guest work done, in TSC ticks; read by others atomically
    volatile u64 EmTscOffset;        // the VCPU's emulated guest TSC less EmGuestTsc
};

// Adds guest work to a VCPU's count: only the VCPU itself writes it, and
// others read it atomically, so the store is atomic too.
inline void TscAddGuestWork(TSC_VCPU* t, u64 ticks)
{
    __atomic_store_n(&t->u64GuestSysTimeTicks, t->u64GuestSysTimeTicks + ticks, __ATOMIC_RELAXED);
}

// MonState.Tsc.
struct TscState {
    volatile u64 EmGuestTsc;         // emulated guest TSC base; moves with virtual time
    DpcRecord NativeRdtscOnDpc;
    DpcRecord VcpuRdtscOffDpc[MAX_VCPUS];
    DpcRecord NativeRdtscOffDpc;
    DpcRecord VcpuRdtscOnDpc[MAX_VCPUS];
    DpcRecord TscRebaseDpc;
    volatile u32 bNativeRdtscEnabled;
    TSC_VCPU Vcpu[MAX_VCPUS];
    volatile u64 u64MaxGuestTSC;     // no VCPU hands out a guest TSC below this
    u32 uRdtscMode;                  // "kernel.rdtsc_mode"; 0: never native
    u32 bInvariantTsc;               // offsets are computed from an invariant host TSC
    u64 InvTscMaxDiffTicks;          // a larger host TSC step re-bases the offsets
    u32 uTscWriteVcpu;               // the VCPU whose guest TSC write is pending
    u64 TscWriteValue;
    DpcRecord TscWriteDpc;
    DpcRecord VcpuTscOffsetDpc[MAX_VCPUS];
    u64 aEmTsc[MAX_VCPUS];           // the last value RDTSC gave each VCPU, or its last TSC write
    volatile u64 u64LastRdtsc;       // synchronised mode: the last value RDTSC gave any VCPU
};

} // namespace Mon
