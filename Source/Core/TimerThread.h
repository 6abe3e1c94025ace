// The monitor's side of the host timer thread: the period at which the host
// kicks the VCPUs out of guest code so that the run loop looks at time.
// High resolution while a queued virtual timer is short, low resolution
// once none has been for a while.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u32 TIMER_THREAD_HIGH_RES_PERIOD = 976;   // microseconds

struct TimerThreadState {
    u32 uPeriod;                     // microseconds: 976 or uLowResPeriod
    u32 uLowResPeriod;               // "kernel.timer_thread.low_res_period"
    u32 uThreshold;                  // "kernel.timer_thread.threshold": shorter periods need high resolution
    u64 LowResHold;                  // how long no short timer is queued before low resolution
    u64 LowResSince;                 // system time no short timer was first seen; 0 = not yet
    volatile u32 bWakePending[MAX_VCPUS];   // this VCPU must wake the host thread
};

// Time start-up: high resolution, and the two settings.
void TimerThreadInit();

// Follows the shortest queued period with the timer-thread period; with
// recompute, finds that period in the timer list first. Caller holds
// TimersLock.
void UpdateTimerResolution(u32 recompute);

// Sends the wake-up a change to high resolution left for VCPU vcpu, so that
// the host takes the shorter period at once.
void TimerThreadSendPendingWake(u32 vcpu);

} // namespace Mon
