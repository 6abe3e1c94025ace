// The monitor's side of the host timer thread, and the VCPU watchdog.
//
// The host's timer thread kicks the VCPUs out of guest code so that their
// run loops look at time; the monitor chooses its period: high resolution
// while a queued virtual timer is short, low resolution once none has been
// for a while.
//
// The watchdog: with more than one VCPU, a VCPU that was sent an IPI must
// show signs of life within a timeout; while it does not, the other VCPUs
// wait for it, so that none runs far ahead of one the host does not
// schedule.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct TimerThreadState {
    u32 uPeriod;                     // microseconds: 976 or uLowResPeriod
    u32 uLowResPeriod;               // "kernel.timer_thread.low_res_period"
    u32 uThreshold;                  // "kernel.timer_thread.threshold": shorter periods need high resolution
    u64 LowResHold;                  // how long no short timer is queued before low resolution
    u64 LowResSince;                 // system time no short timer was first seen; 0 = not yet
    volatile u32 bWakePending[MAX_VCPUS];   // this VCPU's next time update must wake the host thread
};

extern TimerThreadState g_TimerThread;

// Follows the shortest queued period with the timer-thread period; with
// recompute, finds that period in the timer list first. Caller holds
// TimersLock.
void UpdateTimerResolution(u32 recompute);

// An IPI went to VCPU target: arm its watchdog.
void WatchdogStartOnIpi(u32 target);
// Callbacks of WatchdogStartTimer and of each VCPU's WatchdogTimer
// (argument: the VCPU); they interrupt no VCPU.
u32 WatchdogStartTimerHandler(u64 virtTime, u64 argument);
u32 WatchdogTimerHandler(u64 virtTime, u64 vcpu);
// VCPU vcpu shows that it runs: its watchdog stands down.
void WatchdogVcpuStop(u32 vcpu);
// Waits at the host while another running VCPU's watchdog has fired.
void WatchdogWaitForStalledVcpus(u32 vcpu);
void WatchdogTimersStop();
void WatchdogEnableFromConfig();

} // namespace Mon
