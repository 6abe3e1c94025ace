// The TSC rate and the conversions between ticks and microseconds.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct TscRateInfo {
    u64 uFrequency;      // ticks per second
    u64 uTicksPerUsec;   // floor(frequency / 10^6)
    u64 uReciprocal;     // floor(2^64 * 10^6 / frequency)
};

void SetTscFrequency(u64 hz);
u64 GetTscFrequency();
u64 TscToUsec(u64 ticks);
u64 UsecToTsc(u64 usec);

// Per VCPU: the cycles charged for emulated guest instructions.
extern u64 EmulatedCycles[MAX_VCPUS];

} // namespace Mon
