// Virtual-time timers, the host timer thread and the VCPU watchdog.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Least form of the per-VCPU timer record: the watchdog's armed flag.
struct SYSTIMERLIST_VCPU {
    u32 bWatchdogArmed;
};

// Least form of MonState.SystemTimers: the members the requests to the host use.
struct SystemTimersState {
    volatile u32 DisableTimeUpdate;   // VCPUs with a timer interrupt not yet taken into the guest
    volatile u32 uWatchdogMask;       // VCPUs whose watchdog fired
    u32 bWatchdogEnabled;
    u32 MinTimerIntDelayUsec;         // guest work owed after a timer interrupt
    SYSTIMERLIST_VCPU Vcpu[MAX_VCPUS];
};

// Prepares all time state and reads the time settings (monitor
// initialisation).
void VirtTimeInit();

// VCPU vcpu shows that it runs: its watchdog stands down.
void WatchdogVcpuStop(u32 vcpu);

} // namespace Mon
