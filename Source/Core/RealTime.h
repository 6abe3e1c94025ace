// Real-time timers: timers in system time, which keeps running while the
// guest's clock is held back. They fire from the asynchronous-work check
// before each guest entry.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Std/List.h"

namespace Mon {

using RTimerFunc = void (*)(u64 argument);

// Bits of RTimer::Flags.
constexpr u32 RTIMER_STARTED = 0x1;
constexpr u32 RTIMER_PERIODIC = 0x8;
constexpr u32 RTIMER_LINKED = 0x10;

constexpr u32 RTIMER_NAME_CHARS = 32;

struct RTimer {
    volatile u64 uExpiry;    // absolute system time while started
    u32 uPeriod;             // microseconds, set by each start
    u32 Flags;
    RTimerFunc pfnCallback;
    u64 uArgument;
    char name[RTIMER_NAME_CHARS + 1];
    ListLink Link;           // in MonState.RTimers.List, by ascending expiry
};

struct RTimersState {
    u64 uStartTime;          // system time at the first start of time
    SpinLock Lock;
    ListLink List;
    RTimer ServiceTimer;     // "ServiceRTimer", once a second
};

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
