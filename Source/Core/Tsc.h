// The TSC rate, the conversions between ticks and microseconds, and the
// system time the monitor extrapolates from the host's time base.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct TscRateInfo {
    u64 uFrequency;      // ticks per second
    u64 uTicksPerUsec;   // floor(frequency / 10^6)
    u64 uReciprocal;     // floor(2^64 * 10^6 / frequency)
};

// Least form of the per-VCPU time record: the guest progress only.
struct TSC_VCPU {
    u64 u64GuestSysTimeTicks;   // guest work done, in TSC ticks
};

// Least form of MonState.Tsc: what the host return and the requests read.
struct TscState {
    u32 bNativeRdtscEnabled;
    u32 bInvariantTsc;
    TSC_VCPU Vcpu[MAX_VCPUS];
};

void SetTscFrequency(u64 hz);
u64 GetTscFrequency();
u64 TscToUsec(u64 ticks);
u64 UsecToTsc(u64 usec);

// The current VCPU's system time in microseconds, and the TSC value it was
// computed from through tsc (may be null). 0 when the TSC is not past the
// host's base, and tsc is then left alone.
u64 GetSystemTime(u64* tsc);

// After a stay at the host: resynchronises the guest TSC offsets when the
// host TSC went backwards or jumped.
void CheckHostTscJump(u64 after, u64 before);

} // namespace Mon
