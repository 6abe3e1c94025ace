// The TSC rate, the conversions between ticks and microseconds, and the
// system time the monitor extrapolates from the host's time base.
#pragma once

#include "MonTypes.h"
#include "Core/Dpc.h"

namespace Mon {

struct TscRateInfo {
    u64 uFrequency;      // ticks per second
    u64 uTicksPerUsec;   // floor(frequency / 10^6)
    u64 uReciprocal;     // floor(2^64 * 10^6 / frequency)
};

// Least form of the per-VCPU time record: the guest progress and the
// guest TSC at the VCPU's transitions.
struct TSC_VCPU {
    u64 u64AsyncGuestTSC;            // native RDTSC: the guest TSC at the last guest exit
    u64 u64SwitchGuestSysTimeTicks;  // host TSC at the last guest entry
    u64 u64GuestSysTimeTicks;        // guest work done, in TSC ticks
};

// Least form of MonState.Tsc: what the host return, the requests and the
// transition timing read.
struct TscState {
    u32 bNativeRdtscEnabled;
    TSC_VCPU Vcpu[MAX_VCPUS];
    volatile u64 u64MaxGuestTSC;     // no VCPU hands out a guest TSC below this
    u32 bInvariantTsc;
    // Blocking DPCs of the time subsystem: native RDTSC off, and the
    // rebase of the guest TSC offsets after the VCPUs slept.
    DpcRecord NativeRdtscOffDpc;
    DpcRecord TscRebaseDpc;
};

void SetTscFrequency(u64 hz);
u64 GetTscFrequency();
u64 TscToUsec(u64 ticks);
u64 UsecToTsc(u64 usec);

// The current VCPU's system time in microseconds, and the TSC value it was
// computed from through tsc (may be null). 0 when the TSC is not past the
// host's base, and tsc is then left alone.
u64 GetSystemTime(u64* tsc);

// The same, answering false on a TSC error with both outputs left alone:
// 0 is a valid time, so a failed read must never be taken for one.
bool GetSystemTime(u64* now, u64* tsc);

// Raises u64MaxGuestTSC to guestTsc unless it is already higher, and
// returns the value it holds afterwards: the guest TSC a VCPU may hand out
// without going below what another VCPU already handed out.
u64 RaiseMaxGuestTsc(u64 guestTsc);

// After a stay at the host: resynchronises the guest TSC offsets when the
// host TSC went backwards or jumped.
void CheckHostTscJump(u64 after, u64 before);

// Loads the VCPU's TscGuestOffset into the back end's TSC offset.
void HvtSetTscOffset(u32 vcpu);

// The time subsystem's blocking DPC routines.
void NativeRdtscOff(u64 argument);
void RebaseTscOffsets(u64 argument);

} // namespace Mon
