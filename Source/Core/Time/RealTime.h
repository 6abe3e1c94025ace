// Real-time timers: timers in system time, which keeps running while the
// guest's clock is held back. They fire from the asynchronous-work check
// before each guest entry.
#pragma once

#include "Core/Time/RealTimeState.h"

namespace Mon {

void RTimersInit();
void RTimerInit(RTimer* t, RTimerFunc callback, u64 argument, u32 flags, const char* name);
// period must not be 0: a caller that takes it from the guest checks it.
void RTimerStart(RTimer* t, u32 period);
void RTimerStop(RTimer* t);
// Microseconds left; 0 when not started or due.
u32 RTimerRemaining(RTimer* t);
// System time since the first start of time; 0 while time has not passed it.
u64 RTimeSinceStart();
// Runs the expired timers; skips the pass when another VCPU holds the lock.
void ServiceRTimers();
// The expiry loop of ServiceRTimers for a caller that holds the lock.
void RTimersExpireLocked(u64 now);
void DumpRTimers();
// First start of time on VCPU 0.
void ServiceRTimerStart();

} // namespace Mon
