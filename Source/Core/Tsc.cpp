#include "Core/Tsc.h"
#include "Core/MonitorState.h"
#include "Std/Runtime.h"

namespace Mon {

u64 EmulatedCycles[MAX_VCPUS];

void SetTscFrequency(u64 hz)
{
    TscRateInfo& r = MonState.TscRate;
    r.uFrequency = hz;
    r.uTicksPerUsec = hz / 1000000;
    // 2^64 * 10^6 / hz; a rate of 1 MHz or less would not fit and is no TSC.
    r.uReciprocal = hz > 1000000 ? Div128By64(0, 1000000, hz) : 0;
}

u64 GetTscFrequency() { return MonState.TscRate.uFrequency; }

u64 TscToUsec(u64 ticks) { return MulHigh64(ticks, MonState.TscRate.uReciprocal); }

u64 UsecToTsc(u64 usec) { return usec * MonState.TscRate.uTicksPerUsec; }

} // namespace Mon
