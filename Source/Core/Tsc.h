// The TSC rate, the conversions between ticks and microseconds, the system
// time the monitor extrapolates from the host's time base, and the guest
// TSC modes: emulated (RDTSC intercepted, the guest TSC follows virtual
// time) and native (the guest reads the host TSC plus a per-VCPU offset).
#pragma once

#include "MonTypes.h"
#include "Core/Dpc.h"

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

void SetTscFrequency(u64 hz);
u64 GetTscFrequency();
u64 TscToUsec(u64 ticks);
u64 UsecToTsc(u64 usec);
u64 NsecToTsc(u64 nsec);

// The current VCPU's system time in microseconds, and the TSC value it was
// computed from through tsc (may be null). 0 when the TSC is not past the
// host's base, and tsc is then left alone.
u64 GetSystemTime(u64* tsc);

// The same, answering false on a TSC error with both outputs left alone:
// 0 is a valid time, so a failed read must never be taken for one. Every
// caller that stores the time it reads uses this form.
bool GetSystemTime(u64* now, u64* tsc);

// Raises u64MaxGuestTSC to guestTsc unless it is already higher, and
// returns the value it holds afterwards: the guest TSC a VCPU may hand out
// without going below what another VCPU already handed out.
u64 RaiseMaxGuestTsc(u64 guestTsc);

// After a stay at the host: re-bases the guest TSC offsets when the host
// TSC went backwards or jumped.
void CheckHostTscJump(u64 after, u64 before);

// Guest TSC mode tracking: a VCPU seen at CPL 3, and a guest PAT write that
// starts the tracking over for the guests that need it.
void NoteVcpuInRing3(u32 vcpu);
void ResetRing3Tracking();

// The deferred steps of the mode switches. The global ones run on the
// blocking queue (argument unused), the per-VCPU ones on the VCPU itself.
void NativeRdtscOn(u64 unused);
void NativeRdtscOff(u64 unused);
void RebaseTscOffsets(u64 unused);
void ApplyGuestTscWrite(u64 unused);
void VcpuRdtscExitingOn(u64 vcpu);
void VcpuRdtscExitingOff(u64 vcpu);
void VcpuApplyTscOffset(u64 vcpu);
// The guest OS families 9 and 15: small time steps until the guest first
// reaches CPL 3, and native RDTSC in long mode only with a paravirtual
// clock.
bool GuestOsNeedsSmallTimeSteps();
// 1 when the guard of NativeRdtscOn applies to the current guest.
u32 NativeRdtscGuardApplies();

// Loads the VCPU's TscGuestOffset into the back end's TSC offset.
void HvtSetTscOffset(u32 vcpu);

} // namespace Mon
