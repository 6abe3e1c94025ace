// The types of RealTime.h, by value in monitor state: the prototypes stay
// in RealTime.h, so that a change to them rebuilds only their users.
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

} // namespace Mon
