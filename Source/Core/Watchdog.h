// The VCPU watchdog: with more than one VCPU, a VCPU that was sent an IPI
// must show signs of life within a timeout; while it does not, the other
// VCPUs wait for it, so that none runs far ahead of one the host does not
// schedule.
#pragma once

#include "MonTypes.h"

namespace Mon {

// An IPI went to VCPU target: arm its watchdog.
void WatchdogStartOnIpi(u32 target);
// Callbacks of WatchdogStartTimer and of each VCPU's WatchdogTimer
// (argument: the VCPU); they interrupt no VCPU.
u32 WatchdogStartTimerHandler(u64 now, u64 argument);
u32 WatchdogTimerHandler(u64 now, u64 vcpu);
// VCPU vcpu shows that it runs: its watchdog stands down.
void WatchdogVcpuStop(u32 vcpu);
// Waits at the host while another running VCPU's watchdog has fired.
void WatchdogWaitForStalledVcpus(u32 vcpu);
void WatchdogTimersStop();
void WatchdogEnableFromConfig();

} // namespace Mon
