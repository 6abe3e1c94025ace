// Real-time timers: timers that count host time.
#pragma once

#include "MonTypes.h"
#include "Std/List.h"

namespace Mon {

using RTimerCallback = void (*)(u64 argument);

// RTimer flags
constexpr u32 RTIMER_STARTED = 0x1;
constexpr u32 RTIMER_PERIODIC = 0x8;
constexpr u32 RTIMER_LINKED = 0x10;

struct RTimer {
    u64 uExpiry;            // system time in microseconds while started
    u32 uPeriod;            // microseconds
    u32 uFlags;
    RTimerCallback pfnCallback;
    u64 uArgument;
    char szName[33];
    ListLink Link;
};

// Least forms until the real-time timers exist: the list (monitor
// initialisation), a timer's set-up, and the service timer's start (first
// start of VCPU 0).
void RTimersInit();
void RTimerInit(RTimer* timer, RTimerCallback callback, u64 argument, u32 flags, const char* name);
void ServiceRTimerStart();

} // namespace Mon
