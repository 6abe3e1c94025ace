// The CMOS clock: what the time code relies on of it, its periodic
// one-second alarm timer, which keeps the timer list from ever being empty
// while guest code runs.
#pragma once

#include "MonTypes.h"
#include "Core/VirtTime.h"

namespace Mon {

struct CmosState {
    SysTimer CmosAlarmTimer;
    u32 uScheme;                // "kernel.time.default_scheme"
    u64 uSecondsCounted;        // scheme 0: the clock counts one second a tick
};
extern CmosState g_Cmos;

// Starts the alarm timer (device start).
void CmosInit();
// The alarm timer's callback; it interrupts no VCPU.
u32 CmosAlarmTick(u64 now, u64 argument);

} // namespace Mon
