#include "Core/VirtTime.h"
#include "Core/MonitorState.h"
#include "AtomicOps.h"

namespace Mon {

// Least form: disarms and forgets a fired watchdog; the watchdog timers
// come with the virtual-time timers.
void WatchdogVcpuStop(u32 vcpu)
{
    SystemTimersState& t = MonState.SystemTimers;
    t.Vcpu[vcpu].bWatchdogArmed = 0;
    u32 bit = 1u << vcpu;
    if (AtomicRead32(&t.uWatchdogMask) & bit)
        AtomicAnd32(&t.uWatchdogMask, ~bit);
}

// Least form: the time state comes with the virtual-time timers.
void VirtTimeInit() {}

} // namespace Mon
